// The names in a folder as Linux lists them: getdents64 into a buffer on the stack, since the
// log's sweep runs inside the allocator, where opendir's allocation would go to the system.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>

#include "platform/posix/NoCancellation.h"
#include "platform/posix/SystemReaders.h"

namespace zindle::platform {

bool VisitFolderNames(int folderFd, void (*visit)(const char* name, void* context), void* context) {
    posix::NoCancellation hold;
    // Room for a dozen entries of the longest name at least; the kernel fills what fits.
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t filled = getdents64(folderFd, buffer, sizeof buffer);
        if (filled < 0)
            return false;
        if (filled == 0)
            return true;
        for (ssize_t at = 0; at < filled;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            visit(entry->d_name, context);
        }
    }
}

}  // namespace zindle::platform
