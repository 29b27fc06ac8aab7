// The survey of the process's address space that opens the memory report: the size of the
// application range, the free, reserved and committed totals, and how fragmented the free
// space is. It reads no state of the library; every call walks the whole range afresh.
#pragma once

#include <string>

namespace zindle {

// Appends the survey to `text` (CR LF line ends); what `text` holds already is kept.
void AppendAddressSpaceSurvey(std::string& text);

}  // namespace zindle
