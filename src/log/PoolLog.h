// Where the pool manager's INFO and ERROR lines go. The library connects it to the memory
// log (MemoryPoolLog); tests connect it to a recorder. An INFO line comes as its format and
// arguments, so that it is formatted once, by the log.
#pragma once

#include <cstdarg>

namespace zindle {

class PoolLog {
  public:
    virtual void WriteInfoLineV(const char* format, std::va_list arguments) = 0;
    virtual void WriteErrorLine(const char* text) = 0;

  protected:
    ~PoolLog() = default;
};

}  // namespace zindle
