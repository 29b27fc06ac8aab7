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

// A host that names the contexts itself (the preload names them after modules) installs a
// source for the long names; it answers false for a context it leaves to the table. Null
// restores the table alone. Installed before the report is first composed.
using LongContextNameSource = bool (*)(std::uint32_t contextId, char* buffer);
void SetLongContextNameSource(LongContextNameSource source);

}  // namespace zindle
