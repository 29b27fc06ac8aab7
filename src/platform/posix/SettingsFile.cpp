// The settings file's bytes on POSIX. What they say is the settings layer's business
// (settings/RegistryFormat.h); here is only where the file is and how it is read. The file may
// be anything, so only a regular file of sane size is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/platform.h"

namespace zindle::platform {
namespace {

constexpr long long kMaxFileSize = 16 * 1024 * 1024;

std::string UserSettingsFilePath() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config) {
        return std::string(config) + "/zindle/registry.reg";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.config/zindle/registry.reg";
    }
    return {};
}

// Anything but a regular file counts as no file: it is opened without blocking (a FIFO
// without a writer would hold the load up for good) and its type checked on the descriptor.
bool ReadFile(const std::string& path, std::string* content) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kMaxFileSize;
    if (ok) {
        content->resize(static_cast<std::size_t>(status.st_size));
        std::size_t got = 0;
        while (got < content->size()) {
            const ssize_t part = read(fd, content->data() + got, content->size() - got);
            if (part < 0 && errno == EINTR)
                continue;
            if (part <= 0) {
                ok = part == 0;
                break;
            }
            got += static_cast<std::size_t>(part);
        }
        content->resize(got);
    }
    close(fd);
    return ok;
}

}  // namespace

bool ReadSettingsFile(const char* path, std::string* bytes) {
    try {
        const std::string file = path != nullptr ? std::string(path) : UserSettingsFilePath();
        return !file.empty() && ReadFile(file, bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace zindle::platform
