// Readable names of the memory contexts: a short form for the log, a long form for the report.
#pragma once

#include <cstdint>

#include "zindle/zindle.h"

namespace zindle {

// The numbers clients see in zindle.h, defined there once.
inline constexpr std::uint32_t kContextCount = ZINDLE_CONTEXT_COUNT;
inline constexpr std::uint32_t kUnknownContextId = ZINDLE_CONTEXT_UNKNOWN;
// The library shows names from this ID up; the rows below it stay unnamed in log and report.
inline constexpr std::uint32_t kFirstNamedContext = 7;
inline constexpr int kShortContextNameMax = 23;
inline constexpr int kLongContextNameMax = 32;

// The long name of a context, at most 32 characters, into a buffer of at least 33.
void GetLongContextName(std::uint32_t contextId, char* buffer);

// Contexts a client may name: all but the library's own two (unknown memory and the sum).
inline constexpr std::uint32_t kClientNamedContexts = kUnknownContextId;

// The names clients give their contexts in the settings, read at start-up from two keys
// below the settings key: "ContextNames" for the log (and the report, unless given there)
// and "ReportContextNames" for the report, each a string value named by the decimal ID
// ("40"="CFontFace"). Names are cut to the short and long lengths; one with a control
// character, or under any other value name, is skipped. Each reading forgets the last.
void ReadContextNameSettings();
// Writes the settings' log names over the built-in ones in `logNames`, the table of
// kContextCount entries of `entrySize` bytes the log's context lines read.
void ApplyContextNameSettings(char* logNames, std::uint32_t entrySize);
// The report's name of a context whose log name is `logName`: the settings' report name,
// else `logName` when a client changed it (through the settings or at run time), else the
// built-in long name. Answers false for a context that has none of these (IDs below 7 that
// nobody named), leaving `buffer` alone.
bool GetReportLongName(std::uint32_t contextId, const char* logName, char* buffer);

// A host that names the contexts itself (the preload names them after modules) installs a
// source for the long names; it answers false for a context it leaves to the table. Null
// restores the table alone. Installed before the report is first composed.
using LongContextNameSource = bool (*)(std::uint32_t contextId, char* buffer);
void SetLongContextNameSource(LongContextNameSource source);

}  // namespace zindle
