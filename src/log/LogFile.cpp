// The daily log file: opening (with the sweep), rollover, the three kinds of line, closing.
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string>

#include "log/ContextNames.h"
#include "log/LineWriter.h"
#include "log/LogPlacement.h"
#include "log/LogSweep.h"
#include "log/MemoryLog.h"

namespace zindle {
namespace {

constexpr char kLogFolderName[] = "Log Files";
constexpr char kLogFilePrefix[] = "ZindleLog_";

// Available physical memory in millions of bytes (not multiples of 2^20); 0 when unknown.
std::int64_t AvailableMegabytes() {
    std::uint64_t bytes = 0;
    if (!platform::AvailablePhysicalMemory(&bytes))
        return 0;
    return static_cast<std::int64_t>(bytes / 1000000u);
}

// Every path the log builds goes into a buffer of kMaxPath characters with its NUL; one that
// does not fit is refused rather than cut into a different path.
bool FitsPath(const std::string& path) {
    return path.size() < static_cast<std::size_t>(kMaxPath);
}

bool SameDate(const platform::SystemTime& a, const platform::SystemTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// The folder of the host executable with "Log Files" and a separator appended, or "" when
// the executable's path cannot be had.
std::string LogFolder() {
    char executable[kMaxPath];
    const std::size_t length = platform::HostExecutablePath(executable, sizeof executable);
    if (length == 0 || length >= static_cast<std::size_t>(kMaxPath))
        return {};
    std::string folder(executable, length);
    const std::size_t separator = folder.find_last_of(platform::kPathSeparator);
    folder.erase(separator == std::string::npos ? 0 : separator + 1);
    folder += kLogFolderName;
    folder += platform::kPathSeparator;
    return folder;
}

// Set by SetLogPlacement; empty strings keep the usual place and name.
char placementFolder[kMaxPath] = {};
char placementTag[kMaxPath] = {};

bool CopyPlacement(const char* text, char* target) {
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    if (length + 2 > static_cast<std::size_t>(kMaxPath))
        return false;
    std::memcpy(target, text != nullptr ? text : "", length + 1);
    return true;
}

// The folder the log goes into, with its separator.
std::string PlacedLogFolder() {
    if (placementFolder[0] == '\0')
        return LogFolder();
    std::string folder(placementFolder);
    if (folder.back() != platform::kPathSeparator)
        folder += platform::kPathSeparator;
    return folder;
}

}  // namespace

bool SetLogPlacement(const char* folder, const char* nameTag) {
    char folderCopy[kMaxPath];
    char tagCopy[kMaxPath];
    if (!CopyPlacement(folder, folderCopy) || !CopyPlacement(nameTag, tagCopy))
        return false;
    std::memcpy(placementFolder, folderCopy, sizeof folderCopy);
    std::memcpy(placementTag, tagCopy, sizeof tagCopy);
    return true;
}

bool MemoryLog::WriteBanner(const char* event, const platform::SystemTime& local) {
    if (LineText == nullptr)
        return false;
    LineWriter line(LineText, kLineCapacity, LogFile);
    line.Format(
        "********** Zindle Memory Log %02d/%02d/%04d %02d:%02d:%02d %s: System "
        "Memory=%" PRId64 "M\r\n",
        local.month, local.day, local.year, local.hour, local.minute, local.second, event,
        AvailableMegabytes());
    const bool written = line.Finish();
    platform::FlushFile(LogFile);
    return written;
}

bool MemoryLog::OpenLogFile() {
    if (!EnableLogging)
        return false;

    const std::string folder = PlacedLogFolder();
    // The sweep's pattern ("*.txt" after the folder) is the longest path of the folder itself.
    if (folder.empty() || !FitsPath(folder + "*.txt"))
        return false;

    const platform::SystemTime utc = platform::UtcTime();

    // Only the last level is created; the executable's own folder exists.
    const std::string folderPath = folder.substr(0, folder.size() - 1);
    if (!platform::PathExists(folderPath.c_str()) && !platform::CreateFolder(folderPath.c_str())) {
        return false;
    }

    // A folder the host chose may hold other text files; only the log's own are swept there.
    if (placementFolder[0] != '\0')
        SweepOldFiles(folder, utc, kLogFilePrefix);
    else
        SweepOldFiles(folder, utc);

    const platform::SystemTime local = platform::LocalTime();
    const std::string path = folder + kLogFilePrefix +
                             Format("%02d_%02d_%04d", local.month, local.day, local.year) +
                             placementTag + ".txt";
    if (!FitsPath(path))
        return false;
    std::memcpy(LogFilePath, path.c_str(), path.size() + 1);

    LogDate = utc;

    LogFile = platform::OpenSharedAppend(LogFilePath);
    if (LogFile == platform::kInvalidFile)
        return false;

    // From here on the file stays open whatever becomes of the banner.
    return WriteBanner("STARTUP", local);
}

void MemoryLog::CloseLogFile() {
    platform::ScopedLock hold(Lock);
    if (LogFile == platform::kInvalidFile)
        return;
    WriteBanner("SHUTDOWN", platform::LocalTime());
    platform::CloseFile(LogFile);
    LogFile = platform::kInvalidFile;
}

void MemoryLog::WriteContextLine(std::uint32_t contextId, const char* format, ...) {
    if (format == nullptr || format[0] == '\0' || contextId >= kContextCount)
        return;

    platform::ScopedLock hold(Lock);
    if (LogFile == platform::kInvalidFile || LineText == nullptr)
        return;

    // The day changes by the UTC date; the new file is named by the local date.
    if (!SameDate(platform::UtcTime(), LogDate)) {
        platform::CloseFile(LogFile);
        LogFile = platform::kInvalidFile;
        OpenLogFile();
        if (LogFile == platform::kInvalidFile)
            return;
    }

    const platform::SystemTime local = platform::LocalTime();
    // A client may overwrite the names; the bound keeps a name without its NUL in its entry.
    const char* name = ContextNames[contextId];
    const void* end = std::memchr(name, '\0', kContextNameSize);
    const int nameLength =
        end != nullptr ? static_cast<int>(static_cast<const char*>(end) - name) : kContextNameSize;
    LineWriter line(LineText, kLineCapacity, LogFile);
    line.Format("%02d/%02d/%04d %02u:%02u:%02u.%03u  System Memory=%" PRId64 "M  C=%-20.*s ",
                local.month, local.day, local.year, unsigned{local.hour}, unsigned{local.minute},
                unsigned{local.second}, unsigned{local.milliseconds}, AvailableMegabytes(),
                nameLength, name);
    std::va_list arguments;
    va_start(arguments, format);
    line.FormatV(format, arguments);
    va_end(arguments);
    FinishLine(line);
}

void MemoryLog::WriteInfoLine(const char* text) {
    WriteLevelLine("INFO", "%s", text != nullptr ? text : "");
}

void MemoryLog::WriteInfoLineV(const char* format, std::va_list arguments) {
    WriteLevelLineV("INFO", format, arguments);
}

void MemoryLog::WriteErrorLine(const char* text) {
    WriteLevelLine("ERROR", "%s", text != nullptr ? text : "");
}

void MemoryLog::WriteLevelLine(const char* level, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    WriteLevelLineV(level, format, arguments);
    va_end(arguments);
}

void MemoryLog::WriteLevelLineV(const char* level, const char* format, std::va_list arguments) {
    platform::ScopedLock hold(Lock);
    if (LogFile == platform::kInvalidFile || LineText == nullptr)
        return;
    const platform::SystemTime local = platform::LocalTime();
    LineWriter line(LineText, kLineCapacity, LogFile);
    line.Format("%02d/%02d/%04d %02u:%02u:%02u.%03u  System Memory=%" PRId64 "M  %-22s %-8s ",
                local.month, local.day, local.year, unsigned{local.hour}, unsigned{local.minute},
                unsigned{local.second}, unsigned{local.milliseconds}, AvailableMegabytes(), " ",
                level);
    line.FormatV(format, arguments);
    FinishLine(line);
}

void MemoryLog::FinishLine(LineWriter& line) {
    line.Format("\r\n");
    if (line.Finish())
        platform::FlushFile(LogFile);
}

}  // namespace zindle
