// Files and folders for the log: the executable's path, the folder, the sweep, the log file.
#include <cstring>
#include <string>
#include <vector>

#include "platform/native.h"
#include "platform/win32/Win32.h"

namespace zindle::platform {
namespace {

HANDLE Handle(FileHandle file) {
    return reinterpret_cast<HANDLE>(file);
}

bool EndsWithIgnoringCase(const char* name, const char* suffix) {
    const std::size_t nameLength = std::strlen(name);
    const std::size_t suffixLength = std::strlen(suffix);
    return nameLength >= suffixLength && lstrcmpiA(name + nameLength - suffixLength, suffix) == 0;
}

}  // namespace

bool PathExists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool DeleteFileAt(const char* path) {
    return DeleteFileA(path) != FALSE;
}

bool FlushFile(FileHandle file) {
    return FlushFileBuffers(Handle(file)) != FALSE;
}

void CloseFile(FileHandle file) {
    if (file != kInvalidFile)
        CloseHandle(Handle(file));
}

bool SweepFilesWithSuffix(const char* folder, const char* suffix,
                          bool (*doomed)(const FolderEntry& entry, void* context), void* context) {
    std::string pattern(folder);
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/')
        pattern += '\\';
    const std::string prefix = pattern;
    pattern += '*';
    pattern += suffix;
    if (pattern.size() >= MAX_PATH)
        return false;

    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        // An empty folder is listed, just with nothing in it.
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    }
    do {
        // The pattern also matches through 8.3 short names ("x.txtold" is X~1.TXT), so the
        // long name is checked again.
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
            !EndsWithIgnoringCase(found.cFileName, suffix)) {
            continue;
        }
        SYSTEMTIME written;
        if (!FileTimeToSystemTime(&found.ftLastWriteTime, &written))
            continue;
        FolderEntry entry;
        entry.name = found.cFileName;
        entry.year = written.wYear;
        entry.month = written.wMonth;
        entry.day = written.wDay;
        if (doomed(entry, context))
            names.push_back(found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    // Deleting only after the listing is done keeps the folder stable while it is read.
    for (const std::string& name : names)
        DeleteFileA((prefix + name).c_str());
    return true;
}

namespace native {

std::size_t HostExecutablePath(char* buffer, std::size_t capacity) {
    if (capacity == 0)
        return 0;
    const DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(capacity));
    if (length >= capacity) {
        // Truncated; older systems leave the buffer without its NUL.
        buffer[capacity - 1] = '\0';
        return capacity;
    }
    return length;
}

bool CreateFolder(const char* path) {
    return CreateDirectoryA(path, nullptr) != FALSE;
}

FileHandle OpenSharedAppend(const char* path) {
    const HANDLE file =
        CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return kInvalidFile;
    SetFilePointer(file, 0, nullptr, FILE_END);
    return reinterpret_cast<FileHandle>(file);
}

long long WriteToFile(FileHandle file, const void* data, std::size_t length) {
    DWORD written = 0;
    if (!WriteFile(Handle(file), data, static_cast<DWORD>(length), &written, nullptr))
        return -1;
    return static_cast<long long>(written);
}

}  // namespace native
}  // namespace zindle::platform
