// The allocator every workload runs against, chosen once per process on the command line:
// the three methods of the loaded library through its exports, or malloc/free called
// directly ("system", which is also what a preloaded allocator replaces).
#pragma once

#include <cstdint>
#include <string>

namespace zindle::bench {

struct BenchAllocator {
    const char* name;
    void* (*allocate)(std::uint32_t size);
    void (*release)(void* block);
};

// Names the command line accepts, in the order the comparison lists them.
inline constexpr const char* kAllocatorNames[] = {"custom", "private", "crt", "system"};

// Makes `name` the current allocator; for the library's methods this loads it with a
// settings file that selects the method and, with `logging`, turns its log on. False, with
// the reason in `*error`, when the name is unknown or the library cannot be loaded.
bool SelectAllocator(const std::string& name, bool logging, std::string* error);
const BenchAllocator& CurrentAllocator();
// Unloads the library when one was loaded (its shut-down writes the log's last line).
void CloseAllocator();

}  // namespace zindle::bench
