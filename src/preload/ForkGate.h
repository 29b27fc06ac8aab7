// The gate that fork closes, so that no thread is inside the core (holding one of its locks,
// or halfway through a pool's update) at the moment the child is made: the core's own
// PassGate, whose passing side makes no locked instruction.
//
// A thread passes on a pass of its own, taken from a table at its first call and given
// back when it ends; past the table's size threads share counted passes, with a locked add
// each way. Passing nests: only a thread's outermost Enter and Leave touch its pass.
#pragma once

namespace zindle::preload {

class ForkGate {
  public:
    // Once, at start-up, while one thread runs.
    static void Prepare();
    static void Enter();
    static void Leave();
    // Before fork, or work that must have the core to itself (from outside it): returns with
    // no other thread inside and all held at the gate; false when the system could not show
    // every thread outside (a thread may then have been inside).
    static bool Close();
    // After Close (in the parent, after fork): lets the held threads in.
    static void Open();
    // After fork, in the child: only the forking thread exists, outside the core.
    static void ResetInChild();
};

}  // namespace zindle::preload
