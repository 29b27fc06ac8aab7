// A PoolLog that keeps every line, prefixed "INFO " or "ERROR ", in order.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "pools/PoolLog.h"

namespace zindle::testing {

class RecordingPoolLog final : public PoolLog {
  public:
    void WriteInfoLineV(const char* format, std::va_list arguments) override {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        lines.push_back(std::string("INFO ") + text);
    }
    void WriteErrorLine(const char* text) override {
        lines.push_back(std::string("ERROR ") + text);
    }

    std::vector<std::string> lines;
};

}  // namespace zindle::testing
