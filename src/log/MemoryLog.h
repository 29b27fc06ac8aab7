// The library's settings-and-names object and its daily log file.
//
// One static instance lives from load to unload; its address is the interface object that
// clients see through ZindleGetInterface(), so the field order and widths below are binary
// interface (checked against ZindleInterface in MemoryLog.cpp). The operations that write the
// log hold Lock from their LogFile test to their last write, so lines never interleave.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "log/ContextNames.h"
#include "log/HostSettings.h"
#include "platform/platform.h"
#include "support/Text.h"

namespace zindle {

inline constexpr int kContextNameSize = 50;
inline constexpr int kMaxPath = 260;
// The characters of a line held at once; a longer line is written in parts of this size.
inline constexpr std::size_t kLineCapacity = 1024;

class LineWriter;

class MemoryLog {
  public:
    MemoryLog();
    ~MemoryLog();
    MemoryLog(const MemoryLog&) = delete;
    MemoryLog& operator=(const MemoryLog&) = delete;

    // Start-up: read the settings, open the day's log (when logging is on), fill the short
    // context names 7 to 129.
    void Initialize();
    // The same start-up for a host that brings its own settings: `host`'s values over the
    // settings file's, the log placed where it says, the names from its source.
    void InitializeForHost(const HostSettings& host);
    void ReadSettings();
    // In a forked child that shares its parent's log file: the descriptor let go without a
    // closing banner or the lines still held, and a file of the child's own opened under
    // `nameTag` (see LogPlacement.h) when the parent's log was open.
    void ReopenInChild(const char* folder, const char* nameTag);

    bool OpenLogFile();
    void CloseLogFile();
    // Each writes one line, formatted under Lock straight into LineText; a caller's text (a
    // "%s" argument) never breaks it (see LineWriter). Nothing is written for a null or empty
    // format or a context outside 0..129.
    void WriteContextLine(std::uint32_t contextId, const char* format, ...) ZINDLE_PRINTF(3, 4);
    void WriteInfoLine(const char* text);
    void WriteInfoLineV(const char* format, std::va_list arguments);
    void WriteErrorLine(const char* text);

    // The short name of a context, at most 23 characters, into a buffer of at least 24.
    static void GetShortContextName(std::uint32_t contextId, char* buffer);

    // Fields, in interface order. Clients may read them; ZeroFillAllocations is theirs to set.
    char ContextNames[kContextCount][kContextNameSize];
    platform::RecursiveLock Lock;
    char LogFilePath[kMaxPath];
    platform::FileHandle LogFile;
    char* LineText;  // kLineCapacity characters for the line being written; owned by this object
    platform::SystemTime LogDate;
    std::int32_t AllocationMode;
    bool IgnoreEmptyContexts;
    bool SuppressZeroedContexts;
    bool AutoGenerateReportOnExit;
    bool ZeroFillAllocations;
    bool EnableLogging;

  private:
    void WriteLevelLine(const char* level, const char* format, ...) ZINDLE_PRINTF(3, 4);
    void WriteLevelLineV(const char* level, const char* format, std::va_list arguments);
    // A writer for the next line: into LineText, or after the lines the batch holds.
    LineWriter StartLine();
    // Ends the line and flushes it when every part went through, or keeps it in the batch.
    // Lock is held.
    void FinishLine(LineWriter& line, const platform::SystemTime& local);
    void KeepLine(LineWriter& line, const platform::SystemTime& local);
    // The start or stop banner for `event` ("STARTUP" or "SHUTDOWN") at the given local time;
    // false when it could not be written whole.
    bool WriteBanner(const char* event, const platform::SystemTime& local);
};

}  // namespace zindle
