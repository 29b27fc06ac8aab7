#include "methods/HeapCounters.h"

namespace zindle {

void HeapCounters::Sum(UsageCounters* out) {
    LockAll();
    ledger.Sum(out);
    UnlockAll();
}

void HeapCounters::LockAll() {
    for (Shard& shard : shards)
        shard.lock.Enter();
}

void HeapCounters::UnlockAll() {
    for (Shard& shard : shards)
        shard.lock.Leave();
}

}  // namespace zindle
