// Debugger output: one write to standard error per message, so that messages of several
// threads never interleave within a line.
#include <unistd.h>

#include <cstring>

#include "platform/native.h"
#include "platform/posix/NoCancellation.h"

namespace zindle::platform::native {

void DebugOutput(const char* text) {
    if (text == nullptr)
        return;
    // Reports are written from inside the allocator, which is never a cancellation point.
    posix::NoCancellation hold;
    std::size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace zindle::platform::native
