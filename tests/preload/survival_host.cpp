// A host for the preload's survival cases: one hostile or unlucky use of the allocator per
// run, the same program with and without the preload, printing what it saw on standard
// output so that the answers can be set side by side.
//
//   zindle_preload_survival_host SCENARIO [ARGUMENTS]
//
//   fork-dlopen-malloc MODULE   one thread loads and unloads MODULE, one forks, one allocates
//   constructor-forks MODULE    MODULE forks in its constructor while a thread allocates
//   underrun-realloc            a write two bytes before one of 64 blocks, then realloc and a
//                               fill of the new size; counts the neighbours overwritten
//   underrun BYTES              BYTES bytes written just before a block, then free
//   byte-before OFFSET          one zero byte written OFFSET bytes before a block, then free
//   overrun-neighbour           a block's overrun up into the front of the next block's header
//   realloc-freed               realloc of a block already freed
//   double-free-churn           a second free of a block after many others came and went
//   memalign-odd                the aligned allocators with alignments that are no powers of two
//   calloc-sparse MEGABYTES     calloc of that size, one byte touched; how much became resident
//   calloc-reused               calloc of sizes whose memory was used and freed before
//   oom-xl                      large requests once the address space is exhausted
//   modules-reload A B ROUNDS   two threads load, use and unload A and B, ROUNDS times each
//
// A run that does not end within its bound is ended by SIGALRM.
#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

// Every exception made in the process, the allocator's own included: the executable's
// definition comes before the C++ run-time's.
std::atomic<int> exceptionsMade{0};

extern "C" __attribute__((visibility("default"))) void* __cxa_allocate_exception(
    std::size_t size) noexcept {
    using Make = void* (*)(std::size_t);
    static const Make make = reinterpret_cast<Make>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
    exceptionsMade.fetch_add(1);
    return make(size);
}

namespace {

constexpr unsigned kBoundSeconds = 20;
constexpr int kNeighbourCount = 64;
constexpr std::size_t kNeighbourSize = 24;
constexpr int kVictim = kNeighbourCount / 2;

using MakeBlock = void* (*)(std::size_t);

// 64 small blocks, each filled with a byte of its own, so that a write into any of them shows.
struct Neighbours {
    unsigned char* blocks[kNeighbourCount];

    Neighbours() {
        for (int i = 0; i < kNeighbourCount; ++i) {
            blocks[i] = static_cast<unsigned char*>(std::malloc(kNeighbourSize));
            std::memset(blocks[i], Fill(i), kNeighbourSize);
        }
    }
    static unsigned char Fill(int index) { return static_cast<unsigned char>(0x40 + index); }

    int Overwritten(int except) const {
        int count = 0;
        for (int i = 0; i < kNeighbourCount; ++i) {
            if (i == except)
                continue;
            for (std::size_t byte = 0; byte < kNeighbourSize; ++byte) {
                if (blocks[i][byte] != Fill(i)) {
                    count += 1;
                    break;
                }
            }
        }
        return count;
    }

    // Blocks `a` and `b` change places, each then filled as its new place is.
    void Swap(int a, int b) {
        std::swap(blocks[a], blocks[b]);
        std::memset(blocks[a], Fill(a), kNeighbourSize);
        std::memset(blocks[b], Fill(b), kNeighbourSize);
    }

    void FreeAllBut(int except) {
        for (int i = 0; i < kNeighbourCount; ++i) {
            if (i != except)
                std::free(blocks[i]);
        }
    }
};

// Writes the caller's bytes where no program should; the compiler may not drop the stores as
// dead because the block is freed right after.
void Scribble(unsigned char* at, unsigned char value, std::size_t count) {
    std::memset(at, value, count);
    asm volatile("" ::: "memory");
}

void* Open(const char* path) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(2);
    }
    return module;
}

// Runs `work` on a thread until `stop`, as often as it can.
template <typename Work>
std::thread Repeat(std::atomic<bool>& stop, Work work) {
    return std::thread([&stop, work] {
        while (!stop.load(std::memory_order_relaxed))
            work();
    });
}

int ForkDlopenMalloc(const char* module) {
    std::atomic<bool> stop{false};
    std::thread loader = Repeat(stop, [module] { dlclose(Open(module)); });
    const auto forkAndWait = [] {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        if (child > 0)
            waitpid(child, nullptr, 0);
    };
    std::thread forkers[] = {Repeat(stop, forkAndWait), Repeat(stop, forkAndWait)};
    const auto churn = [] { std::free(std::malloc(64)); };
    std::thread allocators[] = {Repeat(stop, churn), Repeat(stop, churn), Repeat(stop, churn)};
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    loader.join();
    for (std::thread& forker : forkers)
        forker.join();
    for (std::thread& allocator : allocators)
        allocator.join();
    std::puts("finished");
    return 0;
}

int ConstructorForks(const char* module) {
    std::atomic<bool> stop{false};
    std::thread allocator = Repeat(stop, [] { std::free(std::malloc(64)); });
    for (int round = 0; round < 50; ++round)
        dlclose(Open(module));
    stop = true;
    allocator.join();
    std::puts("finished");
    return 0;
}

int UnderrunRealloc() {
    Neighbours neighbours;
    unsigned char* victim = neighbours.blocks[kVictim];
    Scribble(victim - 2, 1, 1);
    constexpr std::size_t kGrown = 20000;
    auto* grown = static_cast<unsigned char*>(std::realloc(victim, kGrown));
    if (grown != nullptr)
        std::memset(grown, 0x77, kGrown);
    std::printf("realloc answered %s\n", grown != nullptr ? "a block" : "null");
    std::printf("neighbours overwritten: %d\n", neighbours.Overwritten(kVictim));
    std::free(grown != nullptr ? grown : victim);
    neighbours.FreeAllBut(kVictim);
    std::puts("finished");
    return 0;
}

// The damage, then the release, then a fresh round of blocks of the same size: none of them
// may land on a live one.
int FinishAfterDamage(Neighbours& neighbours) {
    std::free(neighbours.blocks[kVictim]);
    std::printf("neighbours overwritten: %d\n", neighbours.Overwritten(kVictim));
    Neighbours more;
    std::printf("neighbours overwritten after more blocks: %d\n", neighbours.Overwritten(kVictim));
    more.FreeAllBut(-1);
    neighbours.FreeAllBut(kVictim);
    std::puts("finished");
    return 0;
}

int Underrun(std::size_t bytes) {
    Neighbours neighbours;
    Scribble(neighbours.blocks[kVictim] - bytes, 0xAB, bytes);
    return FinishAfterDamage(neighbours);
}

int ByteBefore(std::size_t offset) {
    Neighbours neighbours;
    // A zero where there is one already damages nothing, and a keyed header byte is zero one
    // time in 256: the victim is then a block whose byte is not (where every block has a zero
    // there, as in the C library's size word, the write is the fault it is).
    for (unsigned char*& other : neighbours.blocks) {
        if (neighbours.blocks[kVictim][-static_cast<std::ptrdiff_t>(offset)] != 0)
            break;
        if (other[-static_cast<std::ptrdiff_t>(offset)] != 0)
            neighbours.Swap(kVictim, static_cast<int>(&other - neighbours.blocks));
    }
    Scribble(neighbours.blocks[kVictim] - offset, 0, 1);
    return FinishAfterDamage(neighbours);
}

int OverrunNeighbour() {
    Neighbours neighbours;
    // The block that follows the victim most closely in memory.
    unsigned char* victim = neighbours.blocks[kVictim];
    unsigned char* next = nullptr;
    for (unsigned char* block : neighbours.blocks) {
        if (block > victim && (next == nullptr || block < next))
            next = block;
    }
    // From the victim's end up to 24 bytes short of the next block's start: the far end of a
    // header in front of it, not its near end.
    unsigned char* end = victim + kNeighbourSize;
    if (next != nullptr && next - 24 > end)
        Scribble(end, 0xAB, static_cast<std::size_t>(next - 24 - end));
    std::free(victim);
    std::printf("next block's bytes intact: %s\n",
                neighbours.Overwritten(kVictim) == 0 ? "yes" : "no");
    neighbours.FreeAllBut(kVictim);
    std::puts("finished");
    return 0;
}

int ReallocFreed() {
    void* block = std::malloc(100);
    std::free(block);
    void* again = std::realloc(block, 200);
    std::printf("realloc of a freed block answered %s\n", again != nullptr ? "a block" : "null");
    std::puts("finished");
    return 0;
}

int DoubleFreeChurn() {
    auto* block = static_cast<unsigned char*>(std::malloc(100));
    Scribble(block, 1, 100);
    std::free(block);
    void* kept[100];
    for (int round = 0; round < 100; ++round) {
        for (int i = 0; i < 100; ++i) {
            const std::size_t size = 16 + static_cast<std::size_t>(i) * 8;
            kept[i] = std::malloc(size);
            Scribble(static_cast<unsigned char*>(kept[i]), 2, size);
        }
        for (void* other : kept)
            std::free(other);
    }
    std::free(block);
    std::puts("finished");
    return 0;
}

std::size_t PowerOfTwoAtLeast(std::size_t value) {
    std::size_t power = 1;
    while (power < value)
        power *= 2;
    return power;
}

int MemalignOdd() {
    for (const std::size_t alignment : {0, 3, 12, 24, 48}) {
        const std::size_t rounded = PowerOfTwoAtLeast(alignment);
        const auto shape = [rounded](void* block) {
            if (block == nullptr)
                return errno == EINVAL ? "null, EINVAL" : "null";
            return reinterpret_cast<std::uintptr_t>(block) % rounded == 0 ? "aligned block"
                                                                          : "misaligned block";
        };
        errno = 0;
        void* block = memalign(alignment, 40);
        std::printf("memalign(%zu): %s\n", alignment, shape(block));
        std::free(block);
        errno = 0;
        block = aligned_alloc(alignment, 48);
        std::printf("aligned_alloc(%zu): %s\n", alignment, shape(block));
        std::free(block);
        block = nullptr;
        std::printf("posix_memalign(%zu): %d\n", alignment, posix_memalign(&block, alignment, 40));
        std::free(block);
    }
    return 0;
}

std::size_t ResidentBytes() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int CallocSparse(std::size_t megabytes) {
    const std::size_t size = megabytes << 20;
    const std::size_t before = ResidentBytes();
    auto* block = static_cast<unsigned char*>(std::calloc(1, size));
    if (block == nullptr) {
        std::puts("calloc answered null");
        return 0;
    }
    const bool zero = block[0] == 0 && block[size / 2] == 0 && block[size - 1] == 0;
    block[size / 2] = 1;
    const std::size_t grown = ResidentBytes() - before;
    std::printf("zero: %s\nresident grew under 64 MB: %s\n", zero ? "yes" : "no",
                grown < (std::size_t{64} << 20) ? "yes" : "no");
    std::free(block);
    return 0;
}

int CallocReused() {
    bool zero = true;
    for (const std::size_t size : {100, 5000, 300000, 3 << 20}) {
        for (int round = 0; round < 3; ++round) {
            void* dirty = std::malloc(size);
            std::memset(dirty, 0xEE, size);
            std::free(dirty);
            auto* block = static_cast<unsigned char*>(std::calloc(size / 4, 4));
            for (std::size_t i = 0; i < size; ++i)
                zero = zero && block[i] == 0;
            std::free(block);
        }
    }
    std::printf("zero: %s\n", zero ? "yes" : "no");
    return 0;
}

std::size_t MappedBytes() {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

int OomExtraLargeOnThisThread() {
    // Enough large items that the next one needs more room in the allocator's own tables,
    // then an address space with no room left for anything.
    constexpr std::size_t kItem = 50000;
    std::vector<void*> items;
    items.reserve(8192);
    for (int i = 0; i < 4096; ++i)
        items.push_back(std::malloc(kItem));
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    const rlimit saved = limit;
    limit.rlim_cur = MappedBytes();
    setrlimit(RLIMIT_AS, &limit);
    // Until the memory left over is used up too.
    int refused = 0;
    for (int i = 0; i < 4096 && refused < 64; ++i) {
        void* block = std::malloc(kItem);
        if (block == nullptr)
            refused += 1;
        else if (items.size() < items.capacity())
            items.push_back(block);
        else
            std::free(block);
    }
    setrlimit(RLIMIT_AS, &saved);
    std::printf("refused: %s\n", refused > 0 ? "some" : "none");
    std::printf("exceptions thrown: %d\n", exceptionsMade.load());
    void* after = std::malloc(kItem);
    std::printf("allocates again: %s\n", after != nullptr ? "yes" : "no");
    std::free(after);
    for (void* item : items)
        std::free(item);
    return 0;
}

// On a thread of its own, whose per-thread data is still to be made when memory runs out.
int OomExtraLarge() {
    int result = 0;
    std::thread([&result] { result = OomExtraLargeOnThisThread(); }).join();
    return result;
}

int ModulesReload(const char* first, const char* second, int rounds) {
    const auto cycle = [rounds](const char* path) {
        for (int round = 0; round < rounds; ++round) {
            void* module = Open(path);
            auto make = reinterpret_cast<MakeBlock>(dlsym(module, "make_block"));
            std::free(make(1000));
            dlclose(module);
        }
    };
    std::thread one(cycle, first);
    std::thread two(cycle, second);
    one.join();
    two.join();
    std::puts("finished");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    alarm(kBoundSeconds);
    const char* scenario = argc > 1 ? argv[1] : "";
    const char* first = argc > 2 ? argv[2] : "";
    const char* second = argc > 3 ? argv[3] : "";
    const auto number = [](const char* text) { return std::strtoul(text, nullptr, 10); };
    if (std::strcmp(scenario, "fork-dlopen-malloc") == 0)
        return ForkDlopenMalloc(first);
    if (std::strcmp(scenario, "constructor-forks") == 0)
        return ConstructorForks(first);
    if (std::strcmp(scenario, "underrun-realloc") == 0)
        return UnderrunRealloc();
    if (std::strcmp(scenario, "underrun") == 0)
        return Underrun(number(first));
    if (std::strcmp(scenario, "byte-before") == 0)
        return ByteBefore(number(first));
    if (std::strcmp(scenario, "overrun-neighbour") == 0)
        return OverrunNeighbour();
    if (std::strcmp(scenario, "realloc-freed") == 0)
        return ReallocFreed();
    if (std::strcmp(scenario, "double-free-churn") == 0)
        return DoubleFreeChurn();
    if (std::strcmp(scenario, "memalign-odd") == 0)
        return MemalignOdd();
    if (std::strcmp(scenario, "calloc-sparse") == 0)
        return CallocSparse(number(first));
    if (std::strcmp(scenario, "calloc-reused") == 0)
        return CallocReused();
    if (std::strcmp(scenario, "oom-xl") == 0)
        return OomExtraLarge();
    if (std::strcmp(scenario, "modules-reload") == 0)
        return ModulesReload(first, second, static_cast<int>(number(argv[argc > 4 ? 4 : 0])));
    std::fprintf(stderr, "unknown scenario: %s\n", scenario);
    return 2;
}
