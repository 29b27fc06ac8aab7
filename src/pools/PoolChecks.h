// Invariant checks of the pools' bookkeeping. In a build with ZINDLE_DEBUG_CHECKS on, the
// pool manager runs them after every pool operation and stops the process at the first
// breach; elsewhere kDebugChecks is false and the calls compile away.
#pragma once

#include <cstdint>

#include "platform/Check.h"
#include "pools/FixedSizePool.h"
#include "pools/VariableSizePool.h"
#include "pools/XLSizePool.h"

namespace zindle {

// Each answers null for sound bookkeeping, else what is wrong with it.
//
// slotsUsed and bytesUsed agree with the slot table, and the free-slot bitmap with both.
const char* FixedPoolProblem(const FixedSizePool& pool);
// Runs tile the slots, prevRunLength links them, no two free runs touch, the counts agree
// with the runs, and the first-fit index answers as the walk of runs does.
const char* VariablePoolProblem(const VariableSizePool& pool);

// The sums agree with the items, and every item is found at its own address.
const char* XLPoolProblem(const XLSizePool& pool);

}  // namespace zindle
