// A mixed allocation workload for many threads over any allocator with the exports' shape.
//
// Every block is filled with a pattern of its own when allocated and checked byte for byte
// (sampled for large blocks) when released, after its size has been asked; about half of the
// blocks are handed to another thread and released there. Each thread keeps a tally of what
// it asked for per context, so that the allocator's statistics can be reconciled exactly.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zindle::testing {

inline constexpr int kStressContexts = 130;
inline constexpr int kUnknownStressContext = 128;

// What the workload calls; `file` and `line` are passed through to the log.
class StressTarget {
  public:
    virtual void* Allocate(std::uint32_t size, std::int32_t context, const char* file,
                           std::int32_t line) = 0;
    virtual bool Release(void* block, std::int32_t context, const char* file,
                         std::int32_t line) = 0;
    virtual bool Query(void* block, std::uint32_t* size) = 0;
    virtual void Log(const char* text) = 0;

  protected:
    ~StressTarget() = default;
};

struct StressTally {
    std::uint64_t bytesAllocated = 0;
    std::uint64_t bytesReleased = 0;  // the sizes of the released blocks, all of them
    std::uint64_t allocationCount = 0;
    std::uint64_t releaseCount = 0;
};

struct StressOptions {
    int threads = 8;
    int operationsPerThread = 40000;  // allocations; each block is also queried and released
    int extraLargePercent = 1;        // share of allocations in the extra-large size bands
    int logLinesPerThread = 0;        // client lines through Log(), "thread T line N"
    std::uint32_t seed = 1;
};

struct StressOutcome {
    std::array<StressTally, kStressContexts> tallies{};  // by the context a request counts as
    std::uint64_t allocations = 0;
    std::uint64_t releases = 0;
    std::uint64_t queries = 0;
    std::uint64_t crossThreadReleases = 0;
    std::uint64_t failures = 0;  // any wrong answer; the first few are described below
    std::vector<std::string> problems;
};

// Runs the workload and returns once every block it allocated has been released.
StressOutcome RunStress(StressTarget& target, const StressOptions& options);

// The context a request is counted under: out-of-range ones go to unknown memory.
int CountedStressContext(std::int32_t context);

// The source file name the workload passes with a request made for `context`, so that a log
// line tells the caller's context even where its name column does not.
std::string StressFileName(std::int32_t context);

}  // namespace zindle::testing
