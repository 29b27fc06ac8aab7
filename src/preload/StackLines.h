// The call stacks in the log: the first ALLOCATE line of a site is preceded or followed by a
// stack line listing its frames as module and offset, and every ALLOCATE line names its site
// (" stack=N" after its bracket), so that a reader of the log sees each block's stack as the
// launcher shows it at exit:
//   ... INFO     stack N [MODULE, 0xOFFSET] [MODULE, 0xOFFSET] ...
// The offset is the return address as the module's file numbers it. Numbers are those of the
// process's table of sites, so they hold within one run of one process; a forked child lists
// again the stacks its own lines name.
#pragma once

#include <cstdint>

namespace zindle::preload {

struct Runtime;

// Writes the stack line of `site` unless this process's log has it already. Outside the core:
// describing a frame of a module not seen before asks the loader.
void LogStackOnce(Runtime& runtime, std::uint32_t site);
// In a forked child: its log is a new file, without the parent's stack lines.
void ForgetLoggedStacks();

}  // namespace zindle::preload
