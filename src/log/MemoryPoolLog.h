// The pool manager's lines, sent to the memory log.
#pragma once

#include "log/MemoryLog.h"
#include "pools/PoolLog.h"

namespace zindle {

class MemoryPoolLog final : public PoolLog {
  public:
    explicit MemoryPoolLog(MemoryLog& log) : log_(log) {}
    void WriteInfoLineV(const char* format, std::va_list arguments) override {
        log_.WriteInfoLineV(format, arguments);
    }
    void WriteErrorLine(const char* text) override { log_.WriteErrorLine(text); }

  private:
    MemoryLog& log_;
};

}  // namespace zindle
