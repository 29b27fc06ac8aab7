// The machine's available memory as Linux reports it.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/NoCancellation.h"
#include "platform/posix/SystemReaders.h"

namespace zindle::platform {

// MemAvailable of /proc/meminfo, which the kernel gives in kB (units of 1024 bytes); read with
// plain system calls into a buffer on the stack.
std::uint64_t ReadAvailableMemory(std::uint64_t unknown) {
    posix::NoCancellation hold;
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return unknown;
    char text[1024];
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return unknown;
    text[length] = '\0';
    static constexpr char kKey[] = "MemAvailable:";
    const char* at = std::strstr(text, kKey);
    if (at == nullptr)
        return unknown;
    at += sizeof kKey - 1;
    while (*at == ' ')
        ++at;
    if (*at < '0' || *at > '9')
        return unknown;
    std::uint64_t kilobytes = 0;
    for (; *at >= '0' && *at <= '9'; ++at)
        kilobytes = kilobytes * 10 + static_cast<std::uint64_t>(*at - '0');
    return kilobytes * 1024u;
}

}  // namespace zindle::platform
