// Where the pool manager's INFO and ERROR lines go: the pools' own interface, which the
// memory log meets (log/MemoryPoolLog.h) and tests meet with a recorder. An INFO line comes as its
// format and arguments, so that it is formatted once, by the log.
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
