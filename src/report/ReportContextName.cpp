#include "report/ReportContextName.h"

#include "log/ContextNames.h"

namespace zindle {

static_assert(kReportNameBufferSize > kLongContextNameMax);

void GetReportContextName(std::uint32_t contextId, char* buffer) {
    buffer[0] = '\0';
    if (contextId >= kFirstNamedContext)
        GetLongContextName(contextId, buffer);
}

}  // namespace zindle
