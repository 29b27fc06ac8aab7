// The MemoryLog object: construction, start-up and its pinned layout. The log-file operations
// live in LogFile.cpp, the settings reader in Settings.cpp, the names (built-in and the
// settings' own) in ContextNames.cpp.
#include "log/MemoryLog.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "log/BlockLines.h"
#include "log/ContextNames.h"
#include "log/LogBatching.h"
#include "log/LogPlacement.h"
#include "settings/SettingsTable.h"
#include "zindle/zindle.h"

namespace zindle {

// The object is the client's ZindleInterface seen from inside: every field at its twin's
// offset and with its twin's width.
static_assert(std::is_standard_layout_v<MemoryLog>, "MemoryLog is handed out by address");
static_assert(sizeof(MemoryLog) == sizeof(ZindleInterface));
static_assert(alignof(MemoryLog) == alignof(ZindleInterface));

#define ZINDLE_SAME_FIELD(field)                                                  \
    static_assert(offsetof(MemoryLog, field) == offsetof(ZindleInterface, field), \
                  #field " is not where clients expect it");                      \
    static_assert(sizeof(MemoryLog::field) == sizeof(ZindleInterface::field),     \
                  #field " does not have the width clients expect")

ZINDLE_SAME_FIELD(ContextNames);
ZINDLE_SAME_FIELD(Lock);
ZINDLE_SAME_FIELD(LogFilePath);
ZINDLE_SAME_FIELD(LogFile);
ZINDLE_SAME_FIELD(LineText);
ZINDLE_SAME_FIELD(LogDate);
ZINDLE_SAME_FIELD(AllocationMode);
ZINDLE_SAME_FIELD(IgnoreEmptyContexts);
ZINDLE_SAME_FIELD(SuppressZeroedContexts);
ZINDLE_SAME_FIELD(AutoGenerateReportOnExit);
ZINDLE_SAME_FIELD(ZeroFillAllocations);
ZINDLE_SAME_FIELD(EnableLogging);

#undef ZINDLE_SAME_FIELD

constexpr std::size_t kEndOfLastField = offsetof(MemoryLog, EnableLogging) + sizeof(bool);
static_assert((kEndOfLastField + alignof(MemoryLog) - 1) / alignof(MemoryLog) *
                      alignof(MemoryLog) ==
                  sizeof(MemoryLog),
              "EnableLogging must be the last field");
static_assert(sizeof(ZindleSystemTime) == sizeof(platform::SystemTime));
static_assert(ZINDLE_CONTEXT_NAME_SIZE == kContextNameSize && ZINDLE_MAX_PATH == kMaxPath);

MemoryLog::MemoryLog()
    : LogFile(platform::kInvalidFile),
      LineText(static_cast<char*>(std::malloc(kLineCapacity))),
      LogDate(),
      AllocationMode(settings::DefaultMethod(settings::kAllocationMode)),
      IgnoreEmptyContexts(settings::DefaultFlag(settings::kIgnoreEmptyContexts)),
      SuppressZeroedContexts(settings::DefaultFlag(settings::kSuppressZeroedContexts)),
      AutoGenerateReportOnExit(settings::DefaultFlag(settings::kAutoGenerateReportOnExit)),
      ZeroFillAllocations(false),
      EnableLogging(settings::DefaultFlag(settings::kEnableLogging)) {
    // The static instance gets these zeros from its storage already; instances of tests and
    // tools do not.
    std::memset(ContextNames, 0, sizeof ContextNames);
    std::memset(LogFilePath, 0, sizeof LogFilePath);
    if (LineText != nullptr)
        LineText[0] = '\0';
}

MemoryLog::~MemoryLog() {
    // CloseLogFile has normally run by now; a file still open is closed without a banner so
    // that neither the descriptor nor its writer's lock outlives the object.
    if (LogFile != platform::kInvalidFile) {
        platform::CloseFile(LogFile);
        LogFile = platform::kInvalidFile;
    }
    std::free(LineText);
    LineText = nullptr;
}

void MemoryLog::Initialize() {
    InitializeForHost(HostSettings{});
}

void MemoryLog::InitializeForHost(const HostSettings& host) {
    ReadSettings();
    if (host.allocationMode)
        AllocationMode = *host.allocationMode;
    if (host.enableLogging)
        EnableLogging = *host.enableLogging;
    WriteCallersAsOffsets(host.callersAreOffsets);
    if (host.logFolder != nullptr || host.logNameTag != nullptr)
        SetLogPlacement(host.logFolder, host.logNameTag);
    OpenLogFile();
    // IDs 0 to 6 keep empty names on purpose: their log lines show a blank name column.
    for (std::uint32_t id = kFirstNamedContext; id < kContextCount; ++id) {
        GetShortContextName(id, ContextNames[id]);
    }
    if (host.nameContexts != nullptr)
        host.nameContexts(ContextNames[0], kContextNameSize);
    else
        ApplyContextNameSettings(ContextNames[0], kContextNameSize);
}

void MemoryLog::ReopenInChild(const char* folder, const char* nameTag) {
    if (LogFile == platform::kInvalidFile)
        return;
    DiscardLogBatch();
    platform::CloseFile(LogFile);
    LogFile = platform::kInvalidFile;
    SetLogPlacement(folder, nameTag);
    OpenLogFile();
}

}  // namespace zindle
