// Runs the stress workload through the exports of the loaded library, then shows the report
// (on standard error, with no display) and unloads the library.
//
//   zindle-stress-host LIBRARY THREADS OPERATIONS XL_PERCENT LOG_LINES
//
// Standard output: "tally CONTEXT ALLOCS BYTES RELEASES BYTES" per context, then
// "summary ALLOCATIONS RELEASES QUERIES CROSS_THREAD FAILURES" and "problem TEXT" lines.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "ZindleExports.h"
#include "stress/StressWorkload.h"

namespace {

class ExportTarget final : public zindle::testing::StressTarget {
  public:
    explicit ExportTarget(const zindle::client::ZindleExports& library)
        : allocate_(library.allocate),
          release_(library.release),
          query_(library.query),
          log_(library.log) {}
    void* Allocate(std::uint32_t size, std::int32_t context, const char* file,
                   std::int32_t line) override {
        return allocate_(size, context, 0, file, line);
    }
    bool Release(void* block, std::int32_t context, const char* file, std::int32_t line) override {
        return release_(block, context, 0, file, line);
    }
    bool Query(void* block, std::uint32_t* size) override { return query_(block, size); }
    void Log(const char* text) override { log_(text); }

  private:
    ZindleAllocateFunction* allocate_ = nullptr;
    ZindleReleaseFunction* release_ = nullptr;
    ZindleQueryFunction* query_ = nullptr;
    ZindleLogFunction* log_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: zindle-stress-host LIBRARY THREADS OPERATIONS XL LOGS\n");
        return 2;
    }
    zindle::client::ZindleExports library = zindle::client::LoadZindleExportsOrExit(argv[1]);
    zindle::testing::StressOptions options;
    options.threads = std::atoi(argv[2]);
    options.operationsPerThread = std::atoi(argv[3]);
    options.extraLargePercent = std::atoi(argv[4]);
    options.logLinesPerThread = std::atoi(argv[5]);
    const zindle::testing::StressOutcome outcome = [&] {
        ExportTarget target(library);
        return zindle::testing::RunStress(target, options);
    }();

    for (int c = 0; c < zindle::testing::kStressContexts; ++c) {
        const auto& tally = outcome.tallies[c];
        std::printf("tally %d %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", c,
                    tally.allocationCount, tally.bytesAllocated, tally.releaseCount,
                    tally.bytesReleased);
    }
    std::printf("summary %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                outcome.allocations, outcome.releases, outcome.queries, outcome.crossThreadReleases,
                outcome.failures);
    for (const auto& problem : outcome.problems)
        std::printf("problem %s\n", problem.c_str());
    std::fflush(stdout);

    library.report();
    zindle::client::UnloadZindleExports(library);
    return 0;
}
