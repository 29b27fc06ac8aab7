// The system allocator behind the interposed names. glibc exports its allocator under these
// second names as well, so memory Zindle did not hand out can go back to it without dlsym
// (which itself allocates) and before anything is set up.
#pragma once

#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace zindle::preload {

// The system's usable size of one of its own blocks (0 for null).
std::size_t SystemUsableSize(void* block);

}  // namespace zindle::preload
