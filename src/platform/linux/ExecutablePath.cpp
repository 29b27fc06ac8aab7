// The host executable's path as Linux names it: the link /proc/self/exe.
#include <unistd.h>

#include "platform/native.h"

namespace zindle::platform::native {

std::size_t HostExecutablePath(char* buffer, std::size_t capacity) {
    if (capacity == 0)
        return 0;
    const ssize_t length = readlink("/proc/self/exe", buffer, capacity);
    if (length <= 0)
        return 0;
    if (static_cast<std::size_t>(length) >= capacity) {
        buffer[capacity - 1] = '\0';
        return capacity;
    }
    buffer[length] = '\0';
    return static_cast<std::size_t>(length);
}

}  // namespace zindle::platform::native
