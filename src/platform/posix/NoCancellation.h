// Holds off thread cancellation for one scope. The allocator's entries must never be
// cancellation points, yet the log writes, flushes, opens and closes files on their path, and
// those calls are; a thread cancelled inside one would leave the allocator's state half done.
#pragma once

#include <pthread.h>

namespace zindle::platform::posix {

class NoCancellation {
  public:
    NoCancellation() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~NoCancellation() { pthread_setcancelstate(previous_, nullptr); }
    NoCancellation(const NoCancellation&) = delete;
    NoCancellation& operator=(const NoCancellation&) = delete;

  private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace zindle::platform::posix
