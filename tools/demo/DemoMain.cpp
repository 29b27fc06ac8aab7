// zindle-demo: a host program that loads the library at run time as a client suite does,
// runs a mixed workload over many contexts and threads, damages one block on purpose so the
// log shows the detection, and tells the user where the log went.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DemoSettings.h"
#include "ZindleExports.h"

namespace {

using zindle::client::ZindleExports;

// Request sizes of a desktop application: mostly small, some mid-size, a few large.
uint32_t PickSize(std::mt19937& random) {
    const unsigned roll = random() % 1000;
    if (roll < 850)
        return 1 + random() % 512;
    if (roll < 980)
        return 513 + random() % 40000;
    return 50000 + random() % 400000;
}

struct Totals {
    std::atomic<unsigned long> allocations{0};
    std::atomic<unsigned long> releases{0};
};

void Worker(const ZindleExports& library, unsigned seed, int operations, Totals& totals) {
    std::mt19937 random(seed);
    struct Live {
        void* block;
        int32_t context;
    };
    std::vector<Live> live;
    for (int i = 0; i < operations; ++i) {
        if (live.empty() || random() % 100 < 55) {
            const int32_t context = 7 + static_cast<int32_t>(random() % 60);
            const uint32_t size = PickSize(random);
            void* block = library.allocate(size, context, 0, __FILE__, __LINE__);
            if (block != nullptr) {
                std::memset(block, 0x5A, size);
                live.push_back({block, context});
                totals.allocations++;
            }
        } else {
            const std::size_t index = random() % live.size();
            library.release(live[index].block, live[index].context, 0, __FILE__, __LINE__);
            live[index] = live.back();
            live.pop_back();
            totals.releases++;
        }
    }
    // A few blocks stay live on purpose, so the report and the log show memory in use.
    for (std::size_t i = 3; i < live.size(); ++i) {
        library.release(live[i].block, live[i].context, 0, __FILE__, __LINE__);
        totals.releases++;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool showReport = true;
    int threads = 4;
    int operations = 5000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-report") == 0) {
            showReport = false;
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--operations") == 0 && i + 1 < argc) {
            operations = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: zindle-demo [--threads N] [--operations N] [--no-report]\n");
            return 2;
        }
    }

    const std::filesystem::path folder = zindle::demo::ExecutableFolder();
    const bool toldHowToLog = zindle::demo::PrepareSettings(folder);
    ZindleExports library;
    if (!zindle::demo::LoadZindleBeside(folder, library))
        return 1;

    ZindleInterface* settings = library.getInterface();
    std::printf("Zindle loaded: method %d, logging %s\n", settings->AllocationMode,
                settings->EnableLogging ? "on" : "off");
    library.log("zindle-demo: workload starts");

    Totals totals;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back(Worker, std::cref(library), 1234u + static_cast<unsigned>(t), operations,
                          std::ref(totals));
    }
    for (auto& thread : pool)
        thread.join();
    library.log("zindle-demo: workload done");

    // One overrun on purpose: the byte after the block lands on its tail guard.
    char* damaged = static_cast<char*>(library.allocate(100, 42, 0, __FILE__, __LINE__));
    if (damaged != nullptr) {
        damaged[100] = 0;
        std::printf("Releasing a block with a damaged guard (the library reports it):\n");
        std::fflush(stdout);
        const bool released = library.release(damaged, 42, 0, __FILE__, __LINE__);
        std::printf("An overrun of one byte was %s on release.\n",
                    released ? "NOT detected" : "detected");
    }

    std::printf("%d %s made %lu allocations and %lu releases.\n", threads,
                threads == 1 ? "thread" : "threads", totals.allocations.load(),
                totals.releases.load());
    if (settings->EnableLogging && settings->LogFilePath[0] != '\0') {
        std::printf("The memory log is %s\n", settings->LogFilePath);
    } else if (!toldHowToLog) {
        zindle::demo::PrintHowToEnableLogging();
    }
    if (showReport)
        library.report();
    zindle::client::UnloadZindleExports(library);
    return 0;
}
