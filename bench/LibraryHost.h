// Loads the built library as a client does (dlopen) with settings of the benchmark's own.
//
// The library reads its settings from the file that ZINDLE_REGISTRY names, once, when it is
// loaded, and writes its log beside the host executable. So a run with logging first moves
// the host: it copies this executable into a temporary folder and runs the copy, whose
// "Log Files" folder is then that temporary folder's and goes away with it.
#pragma once

#include <string>

#include "ZindleExports.h"

namespace zindle::bench {

using LibraryExports = client::ZindleExports;

// When logging is asked for and this process is not yet the temporary host, re-executes a
// copy of this program from a temporary folder and does not return on success. Call before
// anything else has started (no threads, no benchmarks).
void MoveHostForLogging(int argc, char** argv);

// Loads the library with `method` (ZINDLE_METHOD_...) and `logging`. False with a reason.
bool LoadLibrary(int method, bool logging, LibraryExports* exports, std::string* error);
// Unloads what LoadLibrary loaded into `exports`.
void UnloadLibrary(LibraryExports* exports);
// Bytes in the temporary host's log folder (0 without logging).
unsigned long long LogBytesWritten();
// Removes the temporary host folder, when this process is the temporary host.
void RemoveTemporaryHost();

}  // namespace zindle::bench
