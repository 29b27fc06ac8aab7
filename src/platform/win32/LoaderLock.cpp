#include "platform/win32/LoaderLock.h"

#include <atomic>

namespace zindle::platform::native {
namespace {

// Detach runs on one thread while every other is held off by the loader lock.
std::atomic<bool> gInsideDetach{false};

}  // namespace

void SetInsideDetach(bool inside) {
    gInsideDetach.store(inside, std::memory_order_relaxed);
}

bool InsideDetach() {
    return gInsideDetach.load(std::memory_order_relaxed);
}

}  // namespace zindle::platform::native
