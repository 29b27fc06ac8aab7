#include "report/ReportContextName.h"

#include "log/ContextNames.h"

namespace zindle {

namespace {

// The contexts below this id are the library's own; the table leaves their names empty.
constexpr std::uint32_t kFirstLongNamedContext = 7;

}  // namespace

static_assert(kReportNameBufferSize > kLongContextNameMax);

void GetReportContextName(std::uint32_t contextId, char* buffer) {
    buffer[0] = '\0';
    if (contextId >= kFirstLongNamedContext)
        GetLongContextName(contextId, buffer);
}

}  // namespace zindle
