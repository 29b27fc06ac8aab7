// zindle_bench [--allocator=custom|private|crt|system] [--logging] [--max-live=N]
//              [--max-pair-size=N] [benchmark flags]
//
// One allocator per process: the library reads its settings once, at load, and a preloaded
// allocator replaces malloc/free for the whole process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchAllocator.h"
#include "LibraryHost.h"
#include "Workloads.h"

namespace {

// Matches `flag` only when '=' follows it directly, and leaves `*value` alone otherwise. For
// --max-live=500 the flag is 10 characters long, so the value starts at index 11 and is "500"; an
// empty value is accepted.
bool TakeValue(const char* argument, const char* flag, std::string* value) {
    const std::size_t length = std::strlen(flag);
    if (std::strncmp(argument, flag, length) != 0 || argument[length] != '=')
        return false;
    *value = argument + length + 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string allocator = "system";
    bool logging = false;
    zindle::bench::WorkloadLimits limits;
    // Arguments not handled below are passed on to the benchmark library, which expects the
    // program name first.
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string value;
        if (TakeValue(argv[i], "--allocator", &value)) {
            allocator = value;
        } else if (std::strcmp(argv[i], "--logging") == 0) {
            logging = true;
        } else if (TakeValue(argv[i], "--max-live", &value)) {
            limits.maxLiveBlocks = std::strtoull(value.c_str(), nullptr, 10);
        } else if (TakeValue(argv[i], "--max-pair-size", &value)) {
            limits.maxPairSize = std::strtoull(value.c_str(), nullptr, 10);
        } else {
            rest.push_back(argv[i]);
        }
    }
    // Must come before the library is loaded: on success main starts again in the copy with the
    // same arguments, and there this call returns at once.
    if (logging)
        zindle::bench::MoveHostForLogging(argc, argv);

    std::string error;
    if (!zindle::bench::SelectAllocator(allocator, logging, &error)) {
        std::fprintf(stderr, "zindle_bench: %s\n", error.c_str());
        return 2;
    }
    benchmark::AddCustomContext("allocator", allocator);
    benchmark::AddCustomContext("logging", logging ? "on" : "off");
    zindle::bench::RegisterWorkloads(limits);

    int restCount = static_cast<int>(rest.size());
    // The count is taken before this null is added, so the list ends as argv does, with a null
    // that is not counted.
    rest.push_back(nullptr);
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The unload comes before the log is measured because shut-down still writes to it, and the
    // folder goes only after its size was read.
    zindle::bench::CloseAllocator();
    if (logging) {
        std::fprintf(stderr, "zindle_bench: the log took %llu bytes\n",
                     zindle::bench::LogBytesWritten());
        zindle::bench::RemoveTemporaryHost();
    }
    return 0;
}
