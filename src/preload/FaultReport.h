// What a fault on memory the pools gave back, or on a guarded block's closed pages, hit, told from
// inside the signal handler: the address, the block whose memory it was (found from the block
// headers the retired region still holds), the module that allocated it and both of its sites, on
// standard error; and, for the launcher, the record of the faults with their stacks (see
// LeakRecord.h), so that it lists them symbolised once the program has died. Everything here is
// async-signal-safe: system calls, static buffers, no lock.
#pragma once

#include "preload/RetiredRegions.h"

namespace zindle::preload {

// `context` is the handler's third argument: the interrupted thread's registers, where the
// stack that faulted starts. The region is one FindReleasedRegion or FindGivenBackRegion found;
// the message says which.
void ReportFaultInRetiredRegion(int signal, const void* address, const RetiredRegion& region,
                                const void* context);
// The same for a fault in the guarded blocks' region (see GuardedBlocks.h): a use of a
// released block, or an overrun of a live one into its guard page.
void ReportFaultOnGuardedBlock(int signal, const void* address, const void* context);

}  // namespace zindle::preload
