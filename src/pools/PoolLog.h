// Where the pool manager's INFO and ERROR lines go. The library connects it to the memory
// log; tests connect it to a recorder.
#pragma once

namespace zindle {

class PoolLog {
  public:
    virtual void WriteInfoLine(const char* text) = 0;
    virtual void WriteErrorLine(const char* text) = 0;

  protected:
    ~PoolLog() = default;
};

}  // namespace zindle
