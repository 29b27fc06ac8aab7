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

}  // namespace zindle::preload
