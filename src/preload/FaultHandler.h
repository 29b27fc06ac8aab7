// The handler of SIGSEGV and SIGBUS under the preload: a fault on memory the pools gave back
// and RetiredRegions still holds, or on a guarded block's closed pages (GuardedBlocks.h), is
// reported with the block it hit (see FaultReport.h); then, fault of Zindle's knowledge or
// not, the signal goes where it would have gone without the preload: to the program's own
// handler, whether it was put in place before the preload started or after (sigaction and
// signal are put in front of the C library's, and for these two signals keep the program's
// action here, to be called from this handler), else to the signal's default action, which
// ends the process as before: a core dump where one would be made, and the same status for
// its parent.
#pragma once

namespace zindle::preload {

// Once at start-up, after the log's own fatal-signal handler is in place (it is then the
// action this handler passes on to); the handler is put in place only where `install` (where
// regions are retired or blocks guarded), the C library's calls are found either way.
void PrepareFaultHandler(bool install);

}  // namespace zindle::preload
