/*
 * Passers that meet a closing gate sleep on `closer`, which Close takes and keeps until Open gives
 * it back.
 */
#include "support/PassGate.h"

namespace zindle {

void PassGate::Hold(Pass& pass) {
    do {
        // Stepping out first lets a closer that waits for this pass finish.
        Leave(pass);
        { platform::ScopedLock wait(closer); }
    } while (Enter(pass));
}

void PassGate::HoldShared(SharedPass& pass) {
    do {
        LeaveShared(pass);
        { platform::ScopedLock wait(closer); }
    } while (EnterShared(pass));
}

bool PassGate::Close() {
    closer.Enter();
    closing.store(1, std::memory_order_seq_cst);
    return SeeEveryPass();
}

void PassGate::Open() {
    closing.store(0, std::memory_order_seq_cst);
    closer.Leave();
}

}  // namespace zindle
