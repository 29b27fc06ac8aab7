// Where the report goes at process exit.
//
// The launcher names a destination (ZINDLE_REPORT: "summary", "stderr", "window", "none" or a
// file) for the process it starts (ZINDLE_RUN_ROOT_PID) and a private folder for the tree
// (ZINDLE_REPORT_DIR). With "summary" the root writes its whole report into that folder and
// prints a few lines about it. Every other process of the tree writes its report there,
// <program>-<pid>.report, with a one-line <program>-<pid>.summary that the launcher shows, so
// that a child never prints a report in its parent's place nor into output its parent reads.
//
// Without the launcher the first process that starts the preload makes itself the root for
// its descendants; a descendant keeps the destination and, for a file, writes <file>.<pid>
// rather than the root's file. Without any variable the library's own setting decides, as
// for any client.
#pragma once

#include "settings/SettingsTable.h"

namespace zindle {
class MemoryLog;
class MemoryManager;
}  // namespace zindle

namespace zindle::preload {

// Reads the destination at start-up, while reading the environment is safe.
void PrepareExitReport();
// False in a child that shares its parent's memory (vfork, a bare clone): what it would
// report and close is its parent's.
bool ProcessOwnsItsState();
// Where the report goes: the launcher's word, else the library's own setting (the window, or
// no report).
settings::ReportWord ReportDestination(const MemoryLog& log);
// Composes the report for the current state and sends it where it belongs.
void WriteExitReport(const MemoryLog& log, MemoryManager* manager);

}  // namespace zindle::preload
