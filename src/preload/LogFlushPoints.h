// The moments besides exit at which a log written in batches must reach its file, because the
// process is about to lose what its batch holds: an exec (the image is replaced without its
// destructors) and a fatal signal. Fork writes the batch in the runtime's fork handler.
#pragma once

namespace zindle {
class MemoryLog;
}

namespace zindle::preload {

// Once at start-up, where the loader may be called: finds the C library's exec calls, and
// when the log is written in batches puts a handler on every fatal signal that the program
// left at its default action (the handler writes the batch, then the signal kills as before).
void PrepareLogFlushPoints(MemoryLog& log);

// Around an exec: the log's run ends with its closing banner, so that the new image (the same
// process, so the same file) starts a run of its own and the old image's blocks are not taken
// for the new one's. Answers whether the run was ended; a failed exec then opens the log again.
// Nothing is ended where the log is not this process's own (a vfork child, a forked child that
// has not logged yet and still holds its parent's descriptor).
bool EndLogRunBeforeExec();
void RestartLogRunAfterFailedExec();

}  // namespace zindle::preload
