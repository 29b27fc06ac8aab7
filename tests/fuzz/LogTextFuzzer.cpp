// Texts handed to the log as a client's line, an error line or a context line: each must
// come out in the file exactly as given, framed by its stamp and columns, and nothing else.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/ContextNames.h"
#include "log/MemoryLog.h"
#include "platform/testing.h"
#include "support/Text.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "log text: %s\n", what.c_str());
    std::abort();
}

std::string& Folder() {
    static std::string folder;
    return folder;
}

zindle::platform::SystemTime FixedTime() {
    zindle::platform::SystemTime time;
    time.year = 2024;
    time.month = 3;
    time.day = 15;
    time.hour = 9;
    time.minute = 5;
    time.second = 7;
    time.milliseconds = 42;
    return time;
}

// The log with a fixed clock and memory figure, so every line's frame is known.
zindle::MemoryLog& Log() {
    static zindle::MemoryLog* log = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        Folder() = std::string(base) + "/zindle-fuzz-log-" + std::to_string(getpid());
        mkdir(Folder().c_str(), 0700);
        static zindle::platform::Overrides overrides;
        overrides.hostExecutablePath = [](char* buffer, std::size_t capacity) -> std::size_t {
            const std::string path = Folder() + "/host";
            if (path.size() >= capacity)
                return capacity;
            path.copy(buffer, path.size());
            buffer[path.size()] = '\0';
            return path.size();
        };
        overrides.localTime = FixedTime;
        overrides.utcTime = FixedTime;
        overrides.availablePhysicalMemory = [](std::uint64_t* bytes) {
            *bytes = 1234567890;
            return true;
        };
        zindle::platform::SetOverridesForTesting(&overrides);
        auto* made = new zindle::MemoryLog;
        made->EnableLogging = true;
        for (std::uint32_t id = zindle::kFirstNamedContext; id < zindle::kContextCount; ++id)
            zindle::MemoryLog::GetShortContextName(id, made->ContextNames[id]);
        if (!made->OpenLogFile())
            Fail("the log did not open");
        return made;
    }();
    return *log;
}

// A caller's text as a line shows it: control characters escaped, everything else as it is.
std::string Shown(const std::string& text) {
    std::string shown;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\r')
            shown += "\\r";
        else if (byte == '\n')
            shown += "\\n";
        else if (byte == '\t')
            shown += "\\t";
        else if (byte < 0x20 || byte == 0x7F)
            shown += zindle::Format("\\x%02x", byte);
        else
            shown += c;
    }
    return shown;
}

std::string ReadFrom(const char* path, long offset) {
    std::string content;
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return content;
    std::fseek(file, offset, SEEK_SET);
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, got);
    std::fclose(file);
    return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zindle::MemoryLog& log = Log();
    if (size == 0)
        return 0;
    const std::uint8_t selector = data[0];
    // The text up to its first NUL, as a C string reaches the log.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text = text.c_str();

    struct stat status;
    const long before = stat(log.LogFilePath, &status) == 0 ? static_cast<long>(status.st_size) : 0;
    const std::string stamp = "03/15/2024 09:05:07.042  System Memory=1234M  ";
    std::string expected;
    switch (selector % 3) {
        case 0:
            log.WriteInfoLine(text.c_str());
            expected = stamp + "                       INFO     " + Shown(text) + "\r\n";
            break;
        case 1:
            log.WriteErrorLine(text.c_str());
            expected = stamp + "                       ERROR    " + Shown(text) + "\r\n";
            break;
        default: {
            // Contexts past 129 write nothing.
            const std::uint32_t context = selector / 3 * 2;  // 0 to 168
            log.WriteContextLine(context, "%s", text.c_str());
            if (context < zindle::kContextCount)
                expected = stamp + zindle::Format("C=%-20s ", log.ContextNames[context]) +
                           Shown(text) + "\r\n";
            break;
        }
    }
    const std::string written = ReadFrom(log.LogFilePath, before);
    if (written != expected)
        Fail("wrote " + std::to_string(written.size()) + " bytes, expected " +
             std::to_string(expected.size()));
    // Keep the file small: start a new one now and then.
    if (before > (1 << 20)) {
        log.CloseLogFile();
        std::remove(log.LogFilePath);
        if (!log.OpenLogFile())
            Fail("the log did not reopen");
    }
    return 0;
}
