// Batched writing of the log, for a host that trades the log's completeness on disk at every
// moment for its speed (the preload under its launcher): lines gather in a buffer of the log's
// own and reach the file one write per batch, with no flush to the disk per line. A batch is
// written when it is full, at the first line of a new second after its first line, before the
// file is closed or rolled over, and when the host asks (exit, fork, exec, a fatal signal).
// The text is the same, byte for byte, as the log written line by line. Off unless asked for:
// the library's own log flushes every line as described.
#pragma once

namespace zindle {

class MemoryLog;

// Set before the log is opened; it applies to every later line.
void WriteLogInBatches(bool batched);
bool LogWrittenInBatches();

// Writes the batch gathered so far; takes the log's lock.
void WriteLogBatch(MemoryLog& log);
// The same from a signal handler: no lock is taken (its holder may be the interrupted code),
// only the lines finished so far are written, with one system call.
void WriteLogBatchFromSignal(MemoryLog& log);
// In the child of a fork: what the batch holds is the parent's to write.
void DiscardLogBatch();

}  // namespace zindle
