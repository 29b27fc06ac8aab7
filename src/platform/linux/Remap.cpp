// Moving a region's pages without copying them: mremap, which Linux has beyond POSIX.
#include <sys/mman.h>

#include "platform/platform.h"
#include "platform/posix/SystemReaders.h"

namespace zindle::platform {

void* RemapRegion(void* base, std::size_t oldSize, std::size_t newSize) {
    if (base == nullptr || newSize == 0)
        return nullptr;
    void* moved = mremap(base, RoundUpToPage(oldSize), RoundUpToPage(newSize), MREMAP_MAYMOVE);
    return moved == MAP_FAILED ? nullptr : moved;
}

}  // namespace zindle::platform
