// A host for the hostile-environment cases: loads the library and runs one scenario of a
// careless client or a hostile environment, printing what it saw on standard output.
//
//   zindle-survival-host LIBRARY SCENARIO
//
//   load            loads, allocates, releases and logs once; "done" (the settings file or the
//                   day's log may be a FIFO or a link: the load must neither hang nor follow it)
//   umask0          like load with umask 0, so the folder's mode is the library's own choice
//   exit-report     one report during the run, one more at exit (AutoGenerateReportOnExit)
//   exhaust         the address space capped and the heap filled, then every export; then
//                   the memory given back and an allocation again
//   fork            100 forks while 8 threads allocate, release, query and log; each child
//                   allocates, releases, logs and reports, and must exit 0 in time
//   closed-stderr   descriptor 2 closed before the load; prints the log's descriptor
//   forged          a log text and a file name holding CR, LF and other control characters
//   foreign         release and query of pointers the library never handed out
//
// Every scenario ends within a bound: a hang is ended by SIGALRM (exit code 142).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ZindleExports.h"

namespace {

constexpr unsigned kScenarioBoundSeconds = 60;

using Exports = zindle::client::ZindleExports;
using zindle::client::LoadZindleExportsOrExit;

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

int RunLoad(const Exports& zindle) {
    void* block = zindle.allocate(100, 9, 0, "host.cpp", 1);
    zindle.log("loaded");
    Say("allocated %d\nreleased %d\ndone\n", block != nullptr ? 1 : 0,
        zindle.release(block, 9, 0, "host.cpp", 2) ? 1 : 0);
    return 0;
}

int RunExitReport(const Exports& zindle) {
    void* block = zindle.allocate(100, 9, 0, "host.cpp", 1);
    zindle.report();
    zindle.release(block, 9, 0, "host.cpp", 2);
    Say("done\n");
    return 0;  // the second report runs at the library's end, after main
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's run-time ends the process when its own mappings fail, so under a sanitizer
// the exhaustion is the heap's answer to C++: every operator new throws (the system's
// allocator and mappings still answer).
std::atomic<bool> gNewThrows{false};

struct Exhaustion {
    void Begin() { gNewThrows = true; }
    void End() { gNewThrows = false; }
};

}  // namespace

void* operator new(std::size_t size) {
    void* block = gNewThrows ? nullptr : std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return gNewThrows ? nullptr : std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept {
    return operator new(size, nothrow);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {
#else
// Caps the address space a little above what is mapped now and takes all that is left, so
// that every further request of the heap or the system fails.
struct Exhaustion {
    std::vector<void*> taken;
    rlimit saved{};

    void Begin() {
        getrlimit(RLIMIT_AS, &saved);
        rlimit capped = saved;
        capped.rlim_cur = MappedBytes() + (64u << 20);
        setrlimit(RLIMIT_AS, &capped);
        taken.reserve(1u << 20);
        for (std::size_t size = 1u << 24; size >= 16; size /= 2) {
            while (taken.size() < taken.capacity()) {
                void* block = std::malloc(size);
                if (block == nullptr)
                    break;
                taken.push_back(block);
            }
        }
    }
    void End() {
        for (void* block : taken)
            std::free(block);
        taken.clear();
        setrlimit(RLIMIT_AS, &saved);
    }
    static std::size_t MappedBytes() {
        std::size_t total = 0;
        FILE* maps = std::fopen("/proc/self/maps", "r");
        char line[512];
        while (maps != nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
            unsigned long long start = 0;
            unsigned long long end = 0;
            if (std::sscanf(line, "%llx-%llx", &start, &end) == 2)
                total += static_cast<std::size_t>(end - start);
        }
        if (maps != nullptr)
            std::fclose(maps);
        return total;
    }
};
#endif

int RunExhaust(const Exports& zindle) {
    // A block of the 100-byte class from before, so that a release has a pool to look in.
    void* before = zindle.allocate(100, 9, 0, "host.cpp", 1);
    Exhaustion exhaustion;
    exhaustion.Begin();
    void* const failed = zindle.allocate(200, 9, 0, "exhausted.cpp", 2);
    void* const large = zindle.allocate(1u << 20, 9, 0, "exhausted.cpp", 3);
    const bool foreign = zindle.release(&exhaustion, 9, 0, "exhausted.cpp", 4);
    std::uint32_t size = 0;
    const bool queried = zindle.query(before, &size);
    zindle.log("under exhaustion");
    zindle.report();
    const bool releasedBefore = zindle.release(before, 9, 0, "exhausted.cpp", 5);
    exhaustion.End();
    Say("exhausted-allocate %d\nexhausted-large %d\nexhausted-foreign %d\n",
        failed != nullptr ? 1 : 0, large != nullptr ? 1 : 0, foreign ? 1 : 0);
    Say("exhausted-query %d %u\nexhausted-release %d\n", queried ? 1 : 0, size,
        releasedBefore ? 1 : 0);
    void* again = zindle.allocate(100, 9, 0, "host.cpp", 6);
    Say("again-allocate %d\n", again != nullptr ? 1 : 0);
    Say("again-release %d\n", zindle.release(again, 9, 0, "host.cpp", 7) ? 1 : 0);
    zindle.release(failed, 9, 0, "host.cpp", 8);
    zindle.release(large, 9, 0, "host.cpp", 9);
    return 0;
}

constexpr int kForkThreads = 8;
constexpr int kForks = 100;
constexpr int kChildBoundMilliseconds = 20000;

// Blocks the churning threads hold for a while: a child releases those it finds.
constexpr int kHeldPerThread = 16;
std::atomic<void*> theHeldBlocks[kForkThreads][kHeldPerThread];

void Churn(const Exports& zindle, const std::atomic<bool>& stop, int seed) {
    constexpr std::uint32_t kSizes[] = {16, 100, 3000, 6000, 70000};
    std::uint32_t round = static_cast<std::uint32_t>(seed);
    while (!stop.load(std::memory_order_relaxed)) {
        const std::uint32_t size = kSizes[round++ % std::size(kSizes)];
        void* block = zindle.allocate(size, 9 + seed, 0, "churn.cpp", seed);
        std::uint32_t known = 0;
        zindle.query(block, &known);
        if (round % 16 == 0)
            zindle.log("churn");
        void* old = theHeldBlocks[seed][round % kHeldPerThread].exchange(block);
        if (old != nullptr)
            zindle.release(old, 9 + seed, 0, "churn.cpp", seed);
    }
}

// Threads of the child's own, on the pools of the parent's threads it does not have. The
// thread sanitizer's run-time cannot start threads in a child of a threaded process.
#if defined(__SANITIZE_THREAD__)
constexpr bool kChildMayStartThreads = false;
#else
constexpr bool kChildMayStartThreads = true;
#endif

bool ChildThreadsWork(const Exports& zindle) {
    if (!kChildMayStartThreads)
        return true;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) {
        workers.emplace_back([&zindle, &failures, i] {
            for (std::uint32_t round = 0; round < 16; ++round) {
                void* block = zindle.allocate(16 + round % 3000, 21 + i, 0, nullptr, 0);
                if (block == nullptr || !zindle.release(block, 21 + i, 0, nullptr, 0))
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    return failures.load() == 0;
}

[[noreturn]] void Child(const Exports& zindle) {
    bool ok = true;
    for (auto& held : theHeldBlocks) {
        for (std::atomic<void*>& block : held) {
            if (void* live = block.exchange(nullptr))
                ok = zindle.release(live, 20, 0, "child.cpp", 3) && ok;
        }
    }
    ok = ChildThreadsWork(zindle) && ok;
    void* block = zindle.allocate(200, 20, 0, "child.cpp", 1);
    std::uint32_t size = 0;
    ok = ok && block != nullptr && zindle.query(block, &size) && size == 200 &&
         zindle.release(block, 20, 0, "child.cpp", 2);
    zindle.log("child");
    zindle.report();
    _exit(ok ? 0 : 1);
}

// Waits for one child within the bound; kills it when it hangs.
int Reap(pid_t child) {
    for (int waited = 0; waited < kChildBoundMilliseconds; ++waited) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(1000);
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
}

int RunFork(const Exports& zindle) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kForkThreads; ++i)
        threads.emplace_back([&zindle, &stop, i] { Churn(zindle, stop, i); });
    int exited = 0;
    int failed = 0;
    int hung = 0;
    for (int i = 0; i < kForks && hung == 0; ++i) {
        const pid_t child = fork();
        if (child == 0)
            Child(zindle);
        if (child < 0) {
            failed += 1;
            continue;
        }
        const int code = Reap(child);
        if (code == 0)
            exited += 1;
        else if (code < 0)
            hung += 1;
        else
            failed += 1;
    }
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    for (auto& held : theHeldBlocks) {
        for (std::atomic<void*>& block : held) {
            if (void* live = block.exchange(nullptr))
                zindle.release(live, 20, 0, "host.cpp", 10);
        }
    }
    Say("children-exited %d\nchildren-failed %d\nchildren-hung %d\n", exited, failed, hung);
    return 0;
}

int RunClosedStandardError(const char* library) {
    close(2);
    const Exports zindle = LoadZindleExportsOrExit(library);
    zindle.release(reinterpret_cast<void*>(0x10000), 9, 0, "closed.cpp", 1);
    Say("logfd %lld\n", static_cast<long long>(zindle.getInterface()->LogFile));
    return 0;
}

int RunForged(const Exports& zindle) {
    zindle.log(
        "one\r\n01/01/2026 00:00:00.000  System Memory=1M                        ERROR   "
        "  forged");
    zindle.log("tab\there bell\x07 end\x7f");
    void* block = zindle.allocate(100, 9, 0, "name.cpp\nERROR forged", 3);
    zindle.release(block, 9, 0, "name.cpp\rERROR forged", 4);
    Say("done\n");
    return 0;
}

int RunForeign(const Exports& zindle) {
    void* live = zindle.allocate(64, 9, 0, "host.cpp", 1);
    void* twice = zindle.allocate(64, 9, 0, "host.cpp", 2);
    zindle.release(twice, 9, 0, "host.cpp", 3);
    void* system = std::malloc(64);
    std::memset(system, 0x5A, 64);
    unsigned char stack[64] = {};
    struct Case {
        const char* name;
        void* pointer;
    };
    const Case cases[] = {
        {"system", system},
        {"interior", static_cast<unsigned char*>(live) + 8},
        {"odd", static_cast<unsigned char*>(live) + 1},
        {"stack", stack + 16},
        {"one", reinterpret_cast<void*>(1)},
        {"null-page", reinterpret_cast<void*>(0x10)},
        {"released", twice},
    };
    for (const Case& c : cases) {
        std::uint32_t size = 12345;
        const bool queried = zindle.query(c.pointer, &size);
        Say("query %s %d %u\n", c.name, queried ? 1 : 0, size);
        Say("release %s %d\n", c.name, zindle.release(c.pointer, 9, 0, "foreign.cpp", 5) ? 1 : 0);
    }
    std::uint32_t size = 0;
    const bool known = zindle.query(live, &size);
    Say("live %d %u\n", known ? 1 : 0, size);
    Say("release live %d\n", zindle.release(live, 9, 0, "host.cpp", 6) ? 1 : 0);
    std::free(system);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zindle-survival-host LIBRARY SCENARIO\n");
        return 2;
    }
    alarm(kScenarioBoundSeconds);
    const std::string scenario = argv[2];
    if (scenario == "closed-stderr")
        return RunClosedStandardError(argv[1]);
    if (scenario == "umask0")
        umask(0);
    const Exports zindle = LoadZindleExportsOrExit(argv[1]);
    if (scenario == "load" || scenario == "umask0")
        return RunLoad(zindle);
    if (scenario == "exit-report")
        return RunExitReport(zindle);
    if (scenario == "exhaust")
        return RunExhaust(zindle);
    if (scenario == "fork")
        return RunFork(zindle);
    if (scenario == "forged")
        return RunForged(zindle);
    if (scenario == "foreign")
        return RunForeign(zindle);
    std::fprintf(stderr, "unknown scenario %s\n", argv[2]);
    return 2;
}
