// The gate that fork closes, so that no thread is inside the core (holding one of its locks,
// or halfway through a pool's update) at the moment the child is made.
//
// Threads pass it often and fork seldom, so passing costs one atomic add on a counter of a
// slot of the thread's own (64 slots on lines apart, threads spread over them) and a check of
// the closing flag; closing sets the flag and waits until every slot is empty.
#pragma once

namespace zindle::preload {

class ForkGate {
  public:
    static void Enter();
    static void Leave();
    // Before fork: returns with no thread inside and all others held at the gate.
    static void Close();
    // After fork, in the parent: lets the held threads in.
    static void OpenInParent();
    // After fork, in the child: only the forking thread exists, outside the core.
    static void ResetInChild();
};

}  // namespace zindle::preload
