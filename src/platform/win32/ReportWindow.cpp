// The Memory Report window: dialog template IDD_MEMORY_REPORT from this module's resources,
// run modally on the calling thread. Where no window can be shown (no template, no desktop),
// the text goes to standard error so that it is not lost.
#include <cstdlib>
#include <string>

#include "platform/native.h"
#include "platform/win32/ReportSaving.h"
#include "platform/win32/Win32.h"
#include "platform/win32/resource.h"

namespace zindle::platform::native {
namespace {

// What the window needs while it is open; lives on the stack of ShowReportWindow.
struct ReportWindowState {
    const std::string* text = nullptr;
    HFONT font = nullptr;
};

// The report box's font: Courier New 9 points at the screen's resolution (the height in
// logical units is points * pixels per inch / 72, truncated, and negative to ask for the
// character height rather than the cell height).
HFONT CreateReportFont() {
    constexpr int kTenthsOfPoint = 90;
    LOGFONTA face{};
    const HDC screen = GetDC(nullptr);
    if (screen == nullptr)
        return nullptr;
    POINT height{0, GetDeviceCaps(screen, LOGPIXELSY) * kTenthsOfPoint / 720};
    POINT origin{0, 0};
    DPtoLP(screen, &height, 1);
    DPtoLP(screen, &origin, 1);
    ReleaseDC(nullptr, screen);
    face.lfHeight = -std::abs(height.y - origin.y);
    // Where the face is missing, the system's nearest fixed-pitch face keeps the columns.
    face.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    lstrcpynA(face.lfFaceName, "Courier New", LF_FACESIZE);
    return CreateFontIndirectA(&face);
}

void InitializeWindow(HWND window, ReportWindowState* state) {
    SetWindowLongPtrA(window, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
    state->font = CreateReportFont();
    const HWND box = GetDlgItem(window, IDC_REPORT_TEXT);
    SendMessageA(box, WM_SETFONT, reinterpret_cast<WPARAM>(state->font), TRUE);
    SetWindowTextA(box, state->text->c_str());
}

INT_PTR CALLBACK ReportWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* state = reinterpret_cast<ReportWindowState*>(GetWindowLongPtrA(window, DWLP_USER));
    switch (message) {
        case WM_INITDIALOG:
            InitializeWindow(window, reinterpret_cast<ReportWindowState*>(lParam));
            // TRUE: the focus goes to the first control in the tab order, the Close button.
            return TRUE;
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDC_SAVE:
                    if (HIWORD(wParam) == BN_CLICKED && state != nullptr) {
                        SaveReportInteractively(window, *state->text);
                    }
                    return TRUE;
                // Enter with no push button focused arrives as IDOK; every way of closing
                // the window ends it the same way.
                case IDOK:
                case IDCANCEL:
                    EndDialog(window, IDCANCEL);
                    return TRUE;
                default:
                    return FALSE;
            }
        case WM_CLOSE:
            EndDialog(window, IDCANCEL);
            return TRUE;
        default:
            return FALSE;
    }
}

// The module that holds this code, and so the template: found from an address inside it, it
// is right whatever the file is called and whichever program loaded it.
HMODULE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExA(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCSTR>(&ReportWindowProcedure), &module);
    return module;
}

void WriteToStandardError(const std::string& text) {
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE)
        return;
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD written = 0;
        if (!WriteFile(error, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                       nullptr) ||
            written == 0) {
            return;
        }
        done += written;
    }
}

}  // namespace

void ShowReportWindow(const std::string& text) {
    ReportWindowState state;
    state.text = &text;
    const INT_PTR result =
        DialogBoxParamA(ThisModule(), MAKEINTRESOURCEA(IDD_MEMORY_REPORT), nullptr,
                        ReportWindowProcedure, reinterpret_cast<LPARAM>(&state));
    if (state.font != nullptr)
        DeleteObject(state.font);
    // -1: the window could not be made at all (no template in this module, or no desktop).
    if (result == -1)
        WriteToStandardError(text);
}

}  // namespace zindle::platform::native
