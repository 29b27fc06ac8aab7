// Where the report goes at process exit.
//
// The launcher names a destination (ZINDLE_REPORT: "stderr", "window", "none" or a file) for
// the process it starts (ZINDLE_RUN_ROOT_PID). Every other process of the tree writes its
// report into a file of its own, zindle-report-<pid>.txt in ZINDLE_REPORT_DIR, so that a
// child never prints a report in its parent's place nor into output its parent reads.
// Without the launcher's variables the library's own setting decides, as for any client.
#pragma once

namespace zindle {
class MemoryLog;
class MemoryManager;
}  // namespace zindle

namespace zindle::preload {

// Reads the destination at start-up, while reading the environment is safe.
void PrepareExitReport();
// Composes the report for the current state and sends it where it belongs.
void WriteExitReport(const MemoryLog& log, MemoryManager* manager);

}  // namespace zindle::preload
