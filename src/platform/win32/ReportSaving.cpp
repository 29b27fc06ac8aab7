#include "platform/win32/ReportSaving.h"

#include <commdlg.h>

#include <cstring>
#include <string>

#include "platform/win32/LoaderLock.h"

namespace zindle::platform::native {
namespace {

// One file type labelled "*.txt" whose pattern is every file.
constexpr char kFilter[] = "*.txt\0*.*\0";
// OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_LONGNAMES, and the host's current folder
// left as it was.
constexpr DWORD kSaveFlags =
    OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_LONGNAMES | OFN_NOCHANGEDIR;
static_assert((kSaveFlags & 0x200006) == 0x200006);

// A hook without OFN_EXPLORER selects the classic dialog; it changes nothing itself.
UINT_PTR CALLBACK ClassicDialogHook(HWND, UINT, WPARAM, LPARAM) {
    return 0;
}

// The explorer style normally; the classic one while the loader lock is held (LoaderLock.h).
void ChooseDialogStyle(OPENFILENAMEA& dialog) {
    if (InsideDetach()) {
        dialog.Flags |= OFN_ENABLEHOOK;
        dialog.lpfnHook = ClassicDialogHook;
    } else {
        dialog.Flags |= OFN_EXPLORER;
    }
}

// A name typed without an extension gets ".txt"; not every classic dialog adds it itself.
void AddDefaultExtension(char (&path)[MAX_PATH]) {
    const std::size_t length = std::strlen(path);
    const char* name = path;
    for (const char* at = path; *at != '\0'; ++at) {
        if (*at == '\\' || *at == '/' || *at == ':')
            name = at + 1;
    }
    if (*name == '\0' || std::strchr(name, '.') != nullptr)
        return;
    if (length + sizeof ".txt" <= MAX_PATH)
        std::memcpy(path + length, ".txt", sizeof ".txt");
}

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
    ChooseDialogStyle(dialog);
    if (!GetSaveFileNameA(&dialog))
        return false;
    AddDefaultExtension(path);
    return true;
}

// The message names the file after its text: "Unable to create file - <path>".
void ShowMessage(HWND owner, const char* text, const char* path) {
    const std::string message = std::string(text) + path;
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
            ShowMessage(owner, "Unable to create file - ", path);
            break;
        case SaveResult::NotWritten:
            // A write that fails once the file exists must not pass for a saved report.
            ShowMessage(owner, "Unable to write file - ", path);
            break;
    }
}

}  // namespace zindle::platform::native
