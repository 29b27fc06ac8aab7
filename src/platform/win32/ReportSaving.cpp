#include "platform/win32/ReportSaving.h"

#include <commdlg.h>

#include "support/Text.h"

namespace zindle::platform::native {
namespace {

// One file type labelled "*.txt" whose pattern is every file.
constexpr char kFilter[] = "*.txt\0*.*\0";
// OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_LONGNAMES, in the explorer style. The dialog
// leaves the host's current folder as it was.
constexpr DWORD kSaveFlags =
    OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_LONGNAMES | OFN_EXPLORER | OFN_NOCHANGEDIR;
static_assert((kSaveFlags & 0x200006) == 0x200006);

bool AskForPath(HWND owner, char (&path)[MAX_PATH]) {
    path[0] = '\0';
    OPENFILENAMEA dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = owner;
    dialog.lpstrFilter = kFilter;
    dialog.lpstrFile = path;
    dialog.nMaxFile = MAX_PATH;
    dialog.lpstrTitle = "Save Memory Report";
    dialog.Flags = kSaveFlags;
    dialog.lpstrDefExt = "txt";
    return GetSaveFileNameA(&dialog) != FALSE;
}

void ShowMessage(HWND owner, const char* format, const char* path) {
    const std::string message = Format(format, path);
    MessageBoxA(owner, message.c_str(), nullptr, MB_OK);
}

}  // namespace

SaveResult WriteReportFile(const char* path, const std::string& text) {
    const HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return SaveResult::NotCreated;
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        DWORD written = 0;
        ok = WriteFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                       nullptr) != FALSE &&
             written != 0;
        done += written;
    }
    ok = CloseHandle(file) != FALSE && ok;
    return ok ? SaveResult::Saved : SaveResult::NotWritten;
}

void SaveReportInteractively(HWND owner, const std::string& text) {
    char path[MAX_PATH];
    if (!AskForPath(owner, path))
        return;
    switch (WriteReportFile(path, text)) {
        case SaveResult::Saved:
            break;
        case SaveResult::NotCreated:
            ShowMessage(owner, "Unable to create file - %s", path);
            break;
        case SaveResult::NotWritten:
            // A write that fails once the file exists must not pass for a saved report.
            ShowMessage(owner, "Unable to write file - %s", path);
            break;
    }
}

}  // namespace zindle::platform::native
