#include "StandardInput.h"

#include <unistd.h>
#include <cerrno>

namespace zindle::viewer {

QByteArray ReadAllStandardInput() {
    QByteArray text;
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of input, or an error: show what arrived
        }
    }
    return text;
}

}  // namespace zindle::viewer
