/*
 * Connects the tests to the real registry, the built DLL and the debugger output of their own
 * process. Each helper class acquires its resource in the constructor and gives it back in the
 * destructor, so the order of the objects in a test sets the order of setup and cleanup. Captured
 * texts go through one list for the whole process, because a vectored handler is given no context
 * of its own; a second DebugMessages would therefore share it with the first.
 */
#include "Win32TestSupport.h"

#include <mutex>

namespace zindle::win32test {
namespace {

std::mutex gMessagesLock;
std::vector<std::string> gMessages;

LONG CALLBACK CollectDebugText(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C && record->NumberParameters >= 2) {
        const auto length = static_cast<std::size_t>(record->ExceptionInformation[0]);
        const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
        // The length counts the terminating NUL.
        std::lock_guard<std::mutex> hold(gMessagesLock);
        // "abc" arrives with length 4 and is stored as 3 characters; a length of 0 is kept from
        // wrapping round.
        gMessages.emplace_back(text, length > 0 ? length - 1 : 0);
    }
    // The handler only listens: passing the exception on lets OutputDebugStringA handle it as
    // usual.
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

std::filesystem::path ProgramFolder() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::string(path, length)).parent_path();
}

ScopedSettings::ScopedSettings() {
    // Removes what an interrupted run may have left, so the key created next has no values.
    RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKey);
    RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                    nullptr);
}

ScopedSettings::~ScopedSettings() {
    if (key_ != nullptr)
        RegCloseKey(key_);
    RegDeleteKeyA(HKEY_CURRENT_USER, kSettingsKey);
}

void ScopedSettings::SetDword(const char* name, std::uint32_t value) {
    RegSetValueExA(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

void ScopedSettings::SetQword(const char* name, std::uint64_t value) {
    RegSetValueExA(key_, name, 0, REG_QWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LoadedLibrary::LoadedLibrary() {
    const std::string path = (ProgramFolder() / client::kZindleLibraryFile).string();
    // No error text is requested; after a failure the object is simply empty and Loaded() answers
    // false.
    client::LoadZindleExports(path, *this, nullptr, client::ZindleBinding::kByOrdinal);
}

LoadedLibrary::~LoadedLibrary() {
    Unload();
}

void LoadedLibrary::Unload() {
    client::UnloadZindleExports(*this);
}

FARPROC LoadedLibrary::ByOrdinal(int ordinal) const {
    return GetProcAddress(Module(), MAKEINTRESOURCEA(ordinal));
}

DebugMessages::DebugMessages() {
    // Drops texts left over from an earlier collector before the new handler can add any.
    Take();
    handler_ = AddVectoredExceptionHandler(1, CollectDebugText);
}

DebugMessages::~DebugMessages() {
    if (handler_ != nullptr)
        RemoveVectoredExceptionHandler(handler_);
}

std::vector<std::string> DebugMessages::Take() {
    std::lock_guard<std::mutex> hold(gMessagesLock);
    std::vector<std::string> taken;
    taken.swap(gMessages);
    return taken;
}

}  // namespace zindle::win32test
