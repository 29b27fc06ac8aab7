// Reads a log file in pieces of whole lines and has worker threads take the pieces apart,
// while the calling thread is handed the parsed pieces one by one in file order. A piece ends
// at the last line end inside it; the rest of its last line starts the next piece. Only a few
// pieces per worker are in memory at once, so logs of any size can be read, and standard
// input as well as files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ParsedChunk.h"

namespace zindle::logtool {

class ParallelLogReader {
  public:
    using ChunkHandler = std::function<void(const ParsedChunk& chunk)>;

    // Large enough that handing pieces over costs little, small enough to stay in the cache
    // between its read and its parse.
    static constexpr size_t kDefaultChunkBytes = size_t{1} << 20;

    // workers: threads that parse (at least one); chunkBytes: bytes read for each piece.
    ParallelLogReader(unsigned workers, size_t chunkBytes = kDefaultChunkBytes);

    // Reads path ("-" is standard input) to its end. Answers false, with a message in error,
    // when the file cannot be opened or a read fails; the pieces read until then were handed.
    bool Read(const std::string& path, const ChunkHandler& handler, std::string& error);

    uint64_t BytesRead() const { return bytesRead_; }

    // One worker for each hardware thread but the caller's.
    static unsigned DefaultWorkers();

  private:
    unsigned workers_;
    size_t chunkBytes_;
    uint64_t bytesRead_ = 0;
};

}  // namespace zindle::logtool
