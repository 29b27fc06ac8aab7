// A forked child's log starts with the blocks it inherited from its parent: an ALLOCATE line
// for each block still live at the fork, so that the child's releases of them match lines of
// its own log, and its leaks are its own and the parent's blocks it kept.
//
// The blocks are found by reading the block headers where blocks may lie; a header's hashes
// cover its address and its state, so only a live block's own header matches. In the custom
// method the pools list the regions that hold blocks (blocks in the quarantine, which the core
// still holds, are listed too). The heaps of the other two methods cannot list theirs: there the
// writable anonymous mappings and the system heap's break area inside the range of everything
// the core handed out are read instead, the process's map taken with plain system calls.
#pragma once

namespace zindle::preload {

struct Runtime;

// Writes the listing into the child's new log; called once, inside the core, right after
// the log was opened and before the child's own first line, while no other thread is inside
// the core.
void ListInheritedBlocks(Runtime& runtime, int parent);

}  // namespace zindle::preload
