// The custom pool allocator: the pool kinds and the manager that routes among them.
#pragma once

#include "pools/FixedSizePool.h"
#include "pools/MemoryPool.h"
#include "pools/PoolLog.h"
#include "pools/PoolManager.h"
#include "pools/PoolRouting.h"
#include "pools/PoolStatistics.h"
#include "pools/VariableSizePool.h"
#include "pools/XLSizePool.h"
