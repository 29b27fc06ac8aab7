// A forked child's log starts with the blocks it inherited from its parent: an ALLOCATE line
// for each block still live at the fork, so that the child's releases of them match lines of
// its own log, and its leaks are its own and the parent's blocks it kept.
//
// The blocks are found by walking the regions the core holds blocks in and reading the block
// headers there, which only the custom method's pools can list; in the other methods the
// child's log says that it inherited blocks it cannot list.
#pragma once

namespace zindle::preload {

struct Runtime;

// Writes the listing into the child's new log; called once, inside the core, right after
// the log was opened and before the child's own first line.
void ListInheritedBlocks(Runtime& runtime, int parent);

}  // namespace zindle::preload
