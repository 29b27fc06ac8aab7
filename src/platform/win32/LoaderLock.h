// Whether the calling thread is inside the library's detach notification, and so holds the
// loader lock. The report window asks before it shows the save dialog: the explorer-style
// dialog starts helper threads, and a thread cannot start while the lock is held, so the
// dialog would wait for them forever. The classic dialog runs on the calling thread alone.
#pragma once

namespace zindle::platform::native {

void SetInsideDetach(bool inside);
bool InsideDetach();

}  // namespace zindle::platform::native
