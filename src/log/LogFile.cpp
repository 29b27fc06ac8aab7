// The daily log file: opening (with the sweep), rollover, the three kinds of line, closing.
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string>

#include "log/ContextNames.h"
#include "log/LineWriter.h"
#include "log/LogBatching.h"
#include "log/LogPlacement.h"
#include "log/LogSweep.h"
#include "log/MemoryLog.h"

namespace zindle {
namespace {

constexpr char kLogFolderName[] = "Log Files";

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

// Logging was asked for and gets no file: said with where the log was to go, for a log that is
// on and silently missing looks like a program that never allocates. Said once: after a failed
// opening nothing opens the log again.
void TellLogNotOpened(const char* why) {
    platform::DebugOutput(
        (std::string("Zindle: logging is on, but the memory log cannot be opened: ") + why + "\n")
            .c_str());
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

// The batch of lines not yet written (see LogBatching.h); guarded by the log's Lock, except
// for the last write from a signal handler.
constexpr std::size_t kBatchCapacity = 64 * 1024;
struct Batch {
    bool on = false;
    std::size_t used = 0;
    // The time of the batch's first line, in milliseconds of its day; -1 while empty.
    std::int64_t firstLine = -1;
    char text[kBatchCapacity];
};
Batch batch;

std::int64_t MillisecondOfDay(const platform::SystemTime& time) {
    return ((std::int64_t{time.hour} * 60 + time.minute) * 60 + time.second) * 1000 +
           time.milliseconds;
}

void WriteBatchTo(platform::FileHandle file) {
    if (batch.used > 0 && file != platform::kInvalidFile)
        platform::WriteToFile(file, batch.text, batch.used);
    batch.used = 0;
    batch.firstLine = -1;
}

}  // namespace

void WriteLogInBatches(bool batched) {
    batch.on = batched;
}

bool LogWrittenInBatches() {
    return batch.on;
}

void WriteLogBatch(MemoryLog& log) {
    platform::ScopedLock hold(log.Lock);
    WriteBatchTo(log.LogFile);
}

void WriteLogBatchFromSignal(MemoryLog& log) {
    const std::size_t used = batch.used;
    batch.used = 0;
    if (used > 0 && log.LogFile != platform::kInvalidFile)
        platform::WriteToFile(log.LogFile, batch.text, used);
}

void DiscardLogBatch() {
    batch.used = 0;
    batch.firstLine = -1;
}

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
    if (batch.on) {
        // Goes out with the batch; the file is written and flushed before it is closed.
        LineWriter line(batch.text, kBatchCapacity, LogFile, batch.used);
        line.Format(
            "********** Zindle Memory Log %02d/%02d/%04d %02d:%02d:%02d %s: System "
            "Memory=%" PRId64 "M\r\n",
            local.month, local.day, local.year, local.hour, local.minute, local.second, event,
            AvailableMegabytes());
        KeepLine(line, local);
        return true;
    }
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
    if (folder.empty()) {
        TellLogNotOpened("the program's own folder is not known");
        return false;
    }
    // The sweep's pattern ("*.txt" after the folder) is the longest path of the folder itself.
    if (!FitsPath(folder + "*.txt")) {
        TellLogNotOpened((folder + " is too long a path").c_str());
        return false;
    }

    const platform::SystemTime utc = platform::UtcTime();

    // Only the last level is created; the executable's own folder exists.
    const std::string folderPath = folder.substr(0, folder.size() - 1);
    if (!platform::PathExists(folderPath.c_str()) && !platform::CreateFolder(folderPath.c_str())) {
        TellLogNotOpened(("the folder " + folderPath + " cannot be created").c_str());
        return false;
    }

    SweepOldFiles(folder.c_str(), utc);

    const platform::SystemTime local = platform::LocalTime();
    const std::string path = folder + kLogFilePrefix +
                             Format("%02d_%02d_%04d", local.month, local.day, local.year) +
                             placementTag + ".txt";
    if (!FitsPath(path)) {
        TellLogNotOpened((path + " is too long a path").c_str());
        return false;
    }
    std::memcpy(LogFilePath, path.c_str(), path.size() + 1);

    LogDate = utc;

    LogFile = platform::OpenSharedAppend(LogFilePath);
    if (LogFile == platform::kInvalidFile) {
        TellLogNotOpened(
            (path + " cannot be opened for writing (no right to, not a plain file, or another "
                    "process writes it)")
                .c_str());
        return false;
    }

    // From here on the file stays open whatever becomes of the banner.
    return WriteBanner("STARTUP", local);
}

void MemoryLog::CloseLogFile() {
    platform::ScopedLock hold(Lock);
    if (LogFile == platform::kInvalidFile)
        return;
    WriteBanner("SHUTDOWN", platform::LocalTime());
    if (batch.on) {
        WriteBatchTo(LogFile);
        platform::FlushFile(LogFile);
    }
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
        WriteBatchTo(LogFile);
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
    LineWriter line = StartLine();
    line.Format("%02d/%02d/%04d %02u:%02u:%02u.%03u  System Memory=%" PRId64 "M  C=%-20.*s ",
                local.month, local.day, local.year, unsigned{local.hour}, unsigned{local.minute},
                unsigned{local.second}, unsigned{local.milliseconds}, AvailableMegabytes(),
                nameLength, name);
    std::va_list arguments;
    va_start(arguments, format);
    line.FormatV(format, arguments);
    va_end(arguments);
    FinishLine(line, local);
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
    LineWriter line = StartLine();
    line.Format("%02d/%02d/%04d %02u:%02u:%02u.%03u  System Memory=%" PRId64 "M  %-22s %-8s ",
                local.month, local.day, local.year, unsigned{local.hour}, unsigned{local.minute},
                unsigned{local.second}, unsigned{local.milliseconds}, AvailableMegabytes(), " ",
                level);
    line.FormatV(format, arguments);
    FinishLine(line, local);
}

LineWriter MemoryLog::StartLine() {
    if (batch.on)
        return LineWriter(batch.text, kBatchCapacity, LogFile, batch.used);
    return LineWriter(LineText, kLineCapacity, LogFile);
}

void MemoryLog::FinishLine(LineWriter& line, const platform::SystemTime& local) {
    line.Format("\r\n");
    if (batch.on) {
        KeepLine(line, local);
        return;
    }
    if (line.Finish())
        platform::FlushFile(LogFile);
}

// A batch goes to the file at the first line of a new second after its first line, and so
// waits at most about a second while lines come.
void MemoryLog::KeepLine(LineWriter& line, const platform::SystemTime& local) {
    batch.used = line.Keep();
    const std::int64_t now = MillisecondOfDay(local);
    if (batch.firstLine < 0) {
        batch.firstLine = now;
    } else if (now - batch.firstLine >= 1000 || now < batch.firstLine) {
        WriteBatchTo(LogFile);
    }
}

}  // namespace zindle
