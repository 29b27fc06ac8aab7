#include "ParallelLogReader.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "LogInput.h"

namespace zindle::logtool {
namespace {

// A parser takes some 450 MB/s apart and the single replaying thread some 2 GB/s: past this
// many parsers more would only compete with the replay for the cores and the memory bus.
constexpr unsigned kMaxDefaultWorkers = 8;
// Pieces in flight for each worker: one being parsed, one parsed and waiting for the replay.
constexpr size_t kPiecesPerWorker = 2;
// A line numbers its events within its piece in 32 bits.
constexpr size_t kMaxChunkBytes = size_t{1} << 30;

struct Piece {
    std::vector<char> bytes;  // only grows; size says how much of it holds the piece
    size_t size = 0;
    bool last = false;   // the end of the input: no piece follows
    bool ready = false;  // parsed and not yet handed over
    ParsedChunk chunk;
};

struct Pipeline {
    Pipeline(std::FILE* input, size_t chunk, size_t pieceCount)
        : stream(input), chunkBytes(chunk), pieces(pieceCount) {}

    std::FILE* stream;
    const size_t chunkBytes;
    std::vector<Piece> pieces;  // a ring: piece n of the file lives at n % size

    // Reading, which must go in file order, under readMutex.
    std::mutex readMutex;
    std::vector<char> carry;  // the start of a line the previous piece cut off
    uint64_t nextSequence = 0;
    bool inputDone = false;
    int readError = 0;  // errno of a failed read

    // Handing pieces over, under mutex.
    std::mutex mutex;
    std::condition_variable pieceReady;
    std::condition_variable pieceFree;
    uint64_t handed = 0;  // pieces the caller is done with
    bool stopping = false;
};

const char* FindLastNewline(const char* begin, const char* end) {
    while (end > begin) {
        --end;
        if (*end == '\n')
            return end;
    }
    return nullptr;
}

// Reads the next piece: the carried start of a line, then blocks until a line end was read
// (a line may be longer than a block) or the input ends.
void FillPiece(Pipeline& pipeline, Piece& piece) {
    const size_t carried = pipeline.carry.size();
    if (piece.bytes.size() < carried + pipeline.chunkBytes)
        piece.bytes.resize(carried + pipeline.chunkBytes);
    std::copy(pipeline.carry.begin(), pipeline.carry.end(), piece.bytes.begin());
    pipeline.carry.clear();
    piece.size = carried;
    piece.last = false;
    for (;;) {
        if (piece.bytes.size() < piece.size + pipeline.chunkBytes)
            piece.bytes.resize(piece.size + pipeline.chunkBytes);
        char* const block = piece.bytes.data() + piece.size;
        const size_t count = std::fread(block, 1, pipeline.chunkBytes, pipeline.stream);
        piece.size += count;
        if (count < pipeline.chunkBytes) {
            if (std::ferror(pipeline.stream) != 0)
                pipeline.readError = errno != 0 ? errno : EIO;
            piece.last = true;
            pipeline.inputDone = true;
            return;
        }
        const char* const end = block + count;
        if (const char* newline = FindLastNewline(block, end)) {
            pipeline.carry.assign(newline + 1, end);
            piece.size -= static_cast<size_t>(end - (newline + 1));
            return;
        }
    }
}

void Work(Pipeline& pipeline) {
    for (;;) {
        Piece* piece = nullptr;
        {
            const std::lock_guard<std::mutex> reading(pipeline.readMutex);
            if (pipeline.inputDone)
                return;
            const uint64_t sequence = pipeline.nextSequence++;
            {
                std::unique_lock<std::mutex> lock(pipeline.mutex);
                pipeline.pieceFree.wait(lock, [&] {
                    return pipeline.stopping || sequence < pipeline.handed + pipeline.pieces.size();
                });
                if (pipeline.stopping) {
                    pipeline.inputDone = true;
                    return;
                }
            }
            piece = &pipeline.pieces[sequence % pipeline.pieces.size()];
            FillPiece(pipeline, *piece);
        }
        piece->chunk.Parse(std::string_view(piece->bytes.data(), piece->size), piece->last);
        {
            const std::lock_guard<std::mutex> lock(pipeline.mutex);
            piece->ready = true;
        }
        pipeline.pieceReady.notify_all();
    }
}

// Stops and joins the workers however the caller leaves, an exception of the handler included.
class WorkerGroup {
  public:
    WorkerGroup(Pipeline& pipeline, unsigned count) : pipeline_(pipeline) {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back(Work, std::ref(pipeline));
    }
    ~WorkerGroup() {
        {
            const std::lock_guard<std::mutex> lock(pipeline_.mutex);
            pipeline_.stopping = true;
        }
        pipeline_.pieceFree.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    WorkerGroup(const WorkerGroup&) = delete;
    WorkerGroup& operator=(const WorkerGroup&) = delete;

  private:
    Pipeline& pipeline_;
    std::vector<std::thread> threads_;
};

}  // namespace

ParallelLogReader::ParallelLogReader(unsigned workers, size_t chunkBytes)
    : workers_(std::max(workers, 1u)),
      chunkBytes_(std::clamp<size_t>(chunkBytes, 1, kMaxChunkBytes)) {}

unsigned ParallelLogReader::DefaultWorkers() {
    const unsigned hardware = std::thread::hardware_concurrency();
    return std::clamp(hardware > 1 ? hardware - 1 : 1u, 1u, kMaxDefaultWorkers);
}

bool ParallelLogReader::Read(const std::string& path, const ChunkHandler& handler,
                             std::string& error) {
    bytesRead_ = 0;
    LogInput input(path, error);
    if (input.Stream() == nullptr)
        return false;
    Pipeline pipeline(input.Stream(), chunkBytes_, size_t{workers_} * kPiecesPerWorker);
    {
        WorkerGroup workers(pipeline, workers_);
        for (uint64_t sequence = 0;; ++sequence) {
            Piece& piece = pipeline.pieces[sequence % pipeline.pieces.size()];
            {
                std::unique_lock<std::mutex> lock(pipeline.mutex);
                pipeline.pieceReady.wait(lock, [&] { return piece.ready; });
            }
            handler(piece.chunk);
            bytesRead_ += piece.size;
            const bool last = piece.last;
            {
                const std::lock_guard<std::mutex> lock(pipeline.mutex);
                piece.ready = false;
                ++pipeline.handed;
            }
            pipeline.pieceFree.notify_all();
            if (last)
                break;
        }
    }
    if (pipeline.readError != 0)
        error = input.ReadFailure(pipeline.readError);
    return pipeline.readError == 0;
}

}  // namespace zindle::logtool
