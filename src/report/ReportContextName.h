// The name the report's context table shows for a context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle {

// Every long name fits with room to spare.
inline constexpr std::size_t kReportNameBufferSize = 100;

// The long name of `contextId` into `buffer` (kReportNameBufferSize bytes). `logName` is the
// context's entry in the log's names, or null: a name a client gave there shows here too.
// Contexts below the first named one that nobody named get an empty name.
void GetReportContextName(std::uint32_t contextId, char* buffer, const char* logName = nullptr);

}  // namespace zindle
