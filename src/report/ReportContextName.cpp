/*
 * Puts a context's long name into a caller's buffer of kReportNameBufferSize bytes, emptying it
 * beforehand.
 */
#include "report/ReportContextName.h"

#include "log/ContextNames.h"

namespace zindle {

static_assert(kReportNameBufferSize > kLongContextNameMax);

void GetReportContextName(std::uint32_t contextId, char* buffer, const char* logName) {
    // Leaves a terminated string even when the lookup writes nothing.
    buffer[0] = '\0';
    GetReportLongName(contextId, logName, buffer);
}

}  // namespace zindle
