// What a host other than the library's own start-up (the preload) brings to the log's
// start-up: values it sets over the settings file's (from its own environment or command
// line), where the log goes, and where the contexts' names come from. Everything left unset
// is as the library's own start-up has it.
#pragma once

#include <cstdint>
#include <optional>

namespace zindle {

struct HostSettings {
    // Over the settings' AllocationMode and EnableLogging.
    std::optional<std::int32_t> allocationMode;
    std::optional<bool> enableLogging;
    // The log's folder and the tag after the date in its file's name (see LogPlacement.h);
    // both null: the log is where the library puts it.
    const char* logFolder = nullptr;
    const char* logNameTag = nullptr;
    // Called once, in place of the settings' names, with the table of context names
    // (kContextCount entries of `entrySize` bytes), which it may keep and fill in later.
    void (*nameContexts)(char* names, std::uint32_t entrySize) = nullptr;
    // The callers the host names are modules and offsets in them (see BlockLines.h).
    bool callersAreOffsets = false;
};

}  // namespace zindle
