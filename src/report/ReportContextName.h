// The name the report's context table shows for a context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle {

// Every long name fits with room to spare.
inline constexpr std::size_t kReportNameBufferSize = 100;

// The long name of `contextId` into `buffer` (kReportNameBufferSize bytes); the library's own
// contexts below the first named one get an empty name.
void GetReportContextName(std::uint32_t contextId, char* buffer);

}  // namespace zindle
