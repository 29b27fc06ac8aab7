// Placeholder until the viewer lands: the report goes to standard error.
#include <unistd.h>

#include "platform/native.h"

namespace zindle::platform::native {

void ShowReportWindow(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (written <= 0) return;
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace zindle::platform::native
