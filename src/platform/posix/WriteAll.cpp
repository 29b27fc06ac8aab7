/*
 * Loops over write, sorting each result into progress, retry, wait or give up.
 */
#include "platform/posix/WriteAll.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace zindle::platform::posix {

std::size_t WriteAll(int fd, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write(fd, bytes + done, length - done);
        if (written > 0) {
            // A short write is normal: 300 of 1000 bytes taken leaves 700 to send from offset 300.
            done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready = {fd, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                break;
        } else {
            // A return of 0 stops too, as retrying could spin forever.
            break;
        }
    }
    return done;
}

}  // namespace zindle::platform::posix
