// SIGINT, SIGTERM and SIGHUP under the preload: a process that one of them ends by its default
// action still writes its exit report, its leak record and the rest of its log, then dies of
// the signal as it would have (the same status for its parent).
//
// With a second thread, the handler makes only calls that are safe in a signal handler: it
// wakes the preload's reporting thread, which does the exit's work in an ordinary context,
// waits a bounded time for its word that it is done, and then lets the signal's default action
// end the process. The reporting thread runs only while the program has a second thread of its
// own, so that a single-threaded program stays so. There the handler does the exit's work
// itself when the signal came outside the preload, on the thread's own stack, with no viewer's
// window to show; otherwise it writes the log's batch alone.
//
// The program sees the default action where it asks (sigaction and signal, put in front of
// the C library's, report it), and an action it sets is put in place as it asked: its own
// handler runs with nothing of the preload's in between, an ignored signal stays ignored
// across exec, and setting the default again puts the preload's handler back.
#pragma once

#include <signal.h>

namespace zindle::preload {

// Once at start-up, after the log's own flush points: the handler goes on each of the three
// signals that is at its default action, and the program's threads are counted from then on.
void PrepareTerminationSignals();

// The reporting thread never keeps a process alive: the program's threads that called into the
// core are counted, and when the last of them ends (pthread_exit from every thread), the
// reporting thread ends before it, so that the process ends where it would have.
//
// In a forked child, which has no thread but the one that forked: a second thread's first call
// into the core starts a reporting thread of the child's own.
void NoteForkInChild();
// On each thread's outermost call into the core: counts a thread seen for the first time, and
// starts the reporting thread when it is the program's second.
void NoteThreadInCore();

// Whether `number` is one of the three signals.
bool IsTerminationSignal(int number);
// sigaction for one of the three signals, as the program sees it: 0, or -1 with errno set.
int TerminationSignalAction(int number, const struct sigaction* action, struct sigaction* previous);

}  // namespace zindle::preload
