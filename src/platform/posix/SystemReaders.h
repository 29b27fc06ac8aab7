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

// `size` rounded up to whole pages (posix/Regions.cpp).
std::size_t RoundUpToPage(std::size_t size);

}  // namespace zindle::platform
