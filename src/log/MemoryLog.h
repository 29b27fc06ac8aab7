// The library's settings-and-names object and its daily log file.
//
// One static instance lives from load to unload; its address is the interface object that
// clients see through ZindleGetInterface(), so the field order and widths below are binary
// interface (checked against ZindleInterface in MemoryLog.cpp). The operations that write the
// log hold Lock from their LogFile test to their last write, so lines never interleave.
#pragma once

#include <cstdint>
#include <string>

#include "log/ContextNames.h"
#include "platform/platform.h"
#include "support/Text.h"

namespace zindle {

inline constexpr int kContextNameSize = 50;
inline constexpr int kMaxPath = 260;

class MemoryLog {
  public:
    MemoryLog();
    ~MemoryLog();
    MemoryLog(const MemoryLog&) = delete;
    MemoryLog& operator=(const MemoryLog&) = delete;

    // Start-up: read the settings, open the day's log (when logging is on), fill the short
    // context names 7 to 129.
    void Initialize();
    void ReadSettings();

    bool OpenLogFile();
    void CloseLogFile();
    void WriteContextLine(const char* text, std::uint32_t contextId);
    void WriteInfoLine(const char* text);
    void WriteErrorLine(const char* text);

    // The short name of a context, at most 23 characters, into a buffer of at least 24.
    static void GetShortContextName(std::uint32_t contextId, char* buffer);

    // Fields, in interface order. Clients may read them; ZeroFillAllocations is theirs to set.
    char ContextNames[kContextCount][kContextNameSize];
    platform::RecursiveLock Lock;
    char LogFilePath[kMaxPath];
    platform::FileHandle LogFile;
    char* LineText;  // the line being written; owned by this object
    platform::SystemTime LogDate;
    std::int32_t AllocationMode;
    bool IgnoreEmptyContexts;
    bool SuppressZeroedContexts;
    bool AutoGenerateReportOnExit;
    bool ZeroFillAllocations;
    bool EnableLogging;

  private:
    // Formats into LineText; answers the line's length, or -1 when it could not be built.
    long long FormatLine(const char* format, ...) ZINDLE_PRINTF(2, 3);
    // Writes LineText and flushes it when the write went through. Lock is held.
    void WriteLine(long long length);
    void WriteLevelLine(const char* level, const char* text);
    // The start or stop banner for `event` ("STARTUP" or "SHUTDOWN") at the given local time.
    static std::string Banner(const char* event, const platform::SystemTime& local);
};

}  // namespace zindle
