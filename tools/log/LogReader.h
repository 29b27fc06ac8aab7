// Reads a log file in large blocks and hands out its lines one by one, never holding more
// than one block (plus the piece of a line that straddles two blocks) in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::logtool {

class LogReader {
  public:
    // The line without its LF; terminated is false only for a last line that has no LF.
    using LineHandler =
        std::function<void(std::string_view line, uint64_t lineNumber, bool terminated)>;

    // Small enough that a block is still in the cache when its lines are parsed.
    static constexpr size_t kDefaultBlockSize = size_t{512} << 10;

    explicit LogReader(size_t blockSize = kDefaultBlockSize);

    // Reads path ("-" is standard input) to its end. Answers false, with a message in error,
    // when the file cannot be opened or a read fails; lines read until then were delivered.
    bool Read(const std::string& path, const LineHandler& handler, std::string& error);

    uint64_t BytesRead() const { return bytesRead_; }

  private:
    bool ReadStream(std::FILE* stream, const LineHandler& handler);

    std::vector<char> block_;
    std::string carry_;
    uint64_t bytesRead_ = 0;
};

}  // namespace zindle::logtool
