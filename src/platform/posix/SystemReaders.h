// What the shared POSIX code asks of the particular system it runs on, each implemented in
// that system's folder (linux/): figures that POSIX leaves to the system, and its calls
// beyond POSIX.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zindle::platform {

// The available physical memory in bytes, or `unknown` when it cannot be read. Reads with
// plain system calls into a buffer on the stack: it runs inside a log line.
std::uint64_t ReadAvailableMemory(std::uint64_t unknown);

// Calls visit(name, context) for each entry of the folder open at `folderFd`, "." and ".."
// included, reading from where the descriptor stands. The name lives for the call only; the
// visit may remove that entry. Allocates nothing (it runs inside the allocator); false when
// the folder could not be read to its end.
bool VisitFolderNames(int folderFd, void (*visit)(const char* name, void* context), void* context);

// `size` rounded up to whole pages (posix/Regions.cpp).
std::size_t RoundUpToPage(std::size_t size);

}  // namespace zindle::platform
