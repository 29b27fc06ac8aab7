/*
 * Puts a seeded load from several threads on a StressTarget and returns exact tallies of what they
 * did. Each worker allocates blocks, fills them with a pattern, and either keeps them or leaves
 * them in another worker's mailbox; size and contents are checked before each release. The workers
 * share the target and the mailboxes, each mailbox under its own lock, but count into outcomes of
 * their own, which RunStress adds up after the joins. Every Work must have ended before the first
 * Finish, or a block could reach a mailbox after its last drain.
 */
#include "stress/StressWorkload.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace zindle::testing {
namespace {

struct Block {
    unsigned char* data = nullptr;
    std::uint32_t size = 0;
    std::int32_t context = 0;
    unsigned char pattern = 0;
};

struct Mailbox {
    std::mutex lock;
    std::vector<Block> blocks;
};

// Out-of-range contexts the requests use now and then; all count as unknown memory.
constexpr std::int32_t kOddContexts[] = {-1, 130, 0x7FFFFFFF, -2147483647 - 1, 4096};

// Sizes by band: fixed-size classes, variable-size runs, and the extra-large bands.
std::uint32_t PickSize(std::mt19937& random, int extraLargePercent) {
    // With extraLargePercent at 2, bands 0 and 1 are extra-large, 2 to 69 give up to 512 bytes, 70
    // to 91 up to 5104, and 92 to 99 up to 49151. A higher percentage takes its share from the
    // small sizes first.
    const int band = static_cast<int>(random() % 100);
    if (band < extraLargePercent) {
        constexpr std::uint32_t kBands[][2] = {
            {48 * 1024, 64 * 1024 - 1}, {104 * 1024, 128 * 1024 - 1}, {256 * 1024, 300 * 1024}};
        const auto& range = kBands[random() % 3];
        // Both ends are included: the first band gives 49152 + (0 to 16383), so 65535 at most.
        return range[0] + random() % (range[1] - range[0] + 1);
    }
    if (band < 70)
        return 1 + random() % 512;
    if (band < 92)
        return 513 + random() % (5104 - 512);
    return 5105 + random() % (48 * 1024 - 5105);
}

// Every byte of a small block, and a spread of bytes and both ends of a large one.
bool PatternIntact(const Block& block) {
    const std::uint32_t step = block.size <= 8192 ? 1 : 61;
    for (std::uint32_t i = 0; i < block.size; i += step) {
        // The pattern wraps at 256: with pattern 250, byte 10 must hold 4.
        if (block.data[i] != static_cast<unsigned char>(block.pattern + i))
            return false;
    }
    // Steps of 61 seldom land on the last byte, so it is checked by itself. The size must be at
    // least 1, which PickSize ensures, or size - 1 would wrap.
    return block.data[block.size - 1] == static_cast<unsigned char>(block.pattern + block.size - 1);
}

void Fill(const Block& block) {
    for (std::uint32_t i = 0; i < block.size; ++i)
        block.data[i] = static_cast<unsigned char>(block.pattern + i);
}

class Worker {
  public:
    // Seed and index together give each worker its own sequence of draws, which repeats from run
    // to run while allocations succeed; how the threads interleave does not.
    Worker(int index, StressTarget& target, const StressOptions& options,
           std::vector<Mailbox>& mailboxes)
        : index_(index),
          target_(target),
          options_(options),
          mailboxes_(mailboxes),
          random_(options.seed * 7919u + static_cast<std::uint32_t>(index)) {}

    void Work() {
        // For 800 operations and 50 lines this is 16. The lower bound of 1 keeps the remainder
        // below from dividing by zero when there are more lines than operations.
        const int logEvery =
            options_.logLinesPerThread > 0
                ? std::max(1, options_.operationsPerThread / options_.logLinesPerThread)
                : 0;
        int logged = 0;
        for (int op = 0; op < options_.operationsPerThread; ++op) {
            AllocateOne(op);
            // Keep a working set of a few dozen blocks, released in random order.
            while (live_.size() > 48 || (random_() % 3 == 0 && !live_.empty())) {
                const std::size_t at = random_() % live_.size();
                Block block = live_[at];
                // Filling the gap with the last block avoids shifting the rest, as order does not
                // matter here.
                live_[at] = live_.back();
                live_.pop_back();
                ReleaseOne(block, false);
            }
            if (op % 16 == 0)
                DrainMailbox();
            if (logEvery != 0 && op % logEvery == 0 && logged < options_.logLinesPerThread) {
                char text[64];
                std::snprintf(text, sizeof text, "thread %d line %d", index_, logged++);
                target_.Log(text);
            }
        }
        // Writes what the loop had no room for: 10 operations with 50 lines leave 40 for here.
        while (logged < options_.logLinesPerThread) {
            char text[64];
            std::snprintf(text, sizeof text, "thread %d line %d", index_, logged++);
            target_.Log(text);
        }
    }

    // After every worker has stopped handing blocks on.
    void Finish() {
        // RunStress calls this on a new thread, yet these releases are not counted as foreign: the
        // count goes by worker, not by system thread.
        for (const Block& block : live_)
            ReleaseOne(block, false);
        live_.clear();
        DrainMailbox();
    }

    StressOutcome outcome;

  private:
    void AllocateOne(int op) {
        Block block;
        block.size = PickSize(random_, options_.extraLargePercent);
        const bool odd = random_() % 20 == 0;
        block.context = odd ? kOddContexts[random_() % std::size(kOddContexts)]
                            : static_cast<std::int32_t>(random_() % kStressContexts);
        block.pattern = static_cast<unsigned char>(random_());
        const std::string file = StressFileName(block.context);
        // The line number tells requests apart while a worker makes fewer than a million: worker 3
        // at operation 17 passes 3000017.
        block.data = static_cast<unsigned char*>(
            target_.Allocate(block.size, block.context, file.c_str(), index_ * 1000000 + op));
        // Counted before the null check, so a failed allocation leaves allocations ahead of
        // releases.
        StressTally& tally = outcome.tallies[CountedStressContext(block.context)];
        tally.bytesAllocated += block.size;
        tally.allocationCount += 1;
        outcome.allocations += 1;
        if (block.data == nullptr) {
            Problem("allocation of " + std::to_string(block.size) + " bytes failed");
            return;
        }
        // The block must be filled before it is handed on, since its new holder may check and
        // release it at once.
        Fill(block);
        // A lone worker keeps everything, which also keeps the remainder by others below from
        // dividing by zero.
        if (options_.threads == 1 || random_() % 2 == 0) {
            live_.push_back(block);
            return;
        }
        const auto others = static_cast<std::uint32_t>(options_.threads - 1);
        // The offset runs from 1 to threads - 1, so a worker never picks itself: worker 3 of 8
        // with a draw of 6 gives 10 % 8 = 2.
        Mailbox& other = mailboxes_[(index_ + 1 + random_() % others) % options_.threads];
        std::lock_guard<std::mutex> hold(other.lock);
        other.blocks.push_back(block);
    }

    // Size and contents are checked first, because the memory is no longer the worker's after the
    // release. A refused release is recorded as a problem and left out of the tallies.
    void ReleaseOne(const Block& block, bool foreign) {
        std::uint32_t size = 0;
        outcome.queries += 1;
        if (!target_.Query(block.data, &size) || size != block.size)
            Problem("query of a " + std::to_string(block.size) + "-byte block answered " +
                    std::to_string(size));
        if (!PatternIntact(block))
            Problem("contents of a " + std::to_string(block.size) + "-byte block changed");
        const std::string file = StressFileName(block.context);
        if (!target_.Release(block.data, block.context, file.c_str(), index_)) {
            Problem("release of a " + std::to_string(block.size) + "-byte block failed");
            return;
        }
        StressTally& tally = outcome.tallies[CountedStressContext(block.context)];
        tally.bytesReleased += block.size;
        tally.releaseCount += 1;
        outcome.releases += 1;
        if (foreign)
            outcome.crossThreadReleases += 1;
    }

    void DrainMailbox() {
        std::vector<Block> taken;
        {
            std::lock_guard<std::mutex> hold(mailboxes_[index_].lock);
            // The lock is held only for the swap, so senders do not wait while the blocks are
            // checked and released.
            taken.swap(mailboxes_[index_].blocks);
        }
        for (const Block& block : taken)
            ReleaseOne(block, true);
    }

    void Problem(std::string text) {
        outcome.failures += 1;
        // Every failure is counted, but each worker keeps only its first five texts.
        if (outcome.problems.size() < 5)
            outcome.problems.push_back("thread " + std::to_string(index_) + ": " + text);
    }

    const int index_;
    StressTarget& target_;
    const StressOptions& options_;
    std::vector<Mailbox>& mailboxes_;
    std::mt19937 random_;
    std::vector<Block> live_;
};

}  // namespace

// Keeps every tally index in range: -1 and 4096 both map to kUnknownStressContext.
int CountedStressContext(std::int32_t context) {
    return context >= 0 && context < kStressContexts ? context : kUnknownStressContext;
}

std::string StressFileName(std::int32_t context) {
    return "context" + std::to_string(context) + ".cpp";
}

StressOutcome RunStress(StressTarget& target, const StressOptions& options) {
    // Built at full size at once, because a Mailbox holds a mutex and cannot be moved.
    std::vector<Mailbox> mailboxes(static_cast<std::size_t>(options.threads));
    std::vector<Worker> workers;
    workers.reserve(static_cast<std::size_t>(options.threads));
    for (int i = 0; i < options.threads; ++i)
        workers.emplace_back(i, target, options, mailboxes);

    // Start together, so that the threads really overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& worker : workers) {
        threads.emplace_back([&go, &worker] {
            while (!go.load(std::memory_order_acquire))
                std::this_thread::yield();
            worker.Work();
        });
    }
    go.store(true, std::memory_order_release);
    for (auto& thread : threads)
        thread.join();
    threads.clear();
    // Blocks still in mailboxes are released by their addressees, on threads of their own.
    for (auto& worker : workers)
        threads.emplace_back([&worker] { worker.Finish(); });
    for (auto& thread : threads)
        thread.join();

    StressOutcome total;
    for (const auto& worker : workers) {
        const StressOutcome& part = worker.outcome;
        for (int c = 0; c < kStressContexts; ++c) {
            total.tallies[c].bytesAllocated += part.tallies[c].bytesAllocated;
            total.tallies[c].bytesReleased += part.tallies[c].bytesReleased;
            total.tallies[c].allocationCount += part.tallies[c].allocationCount;
            total.tallies[c].releaseCount += part.tallies[c].releaseCount;
        }
        total.allocations += part.allocations;
        total.releases += part.releases;
        total.queries += part.queries;
        total.crossThreadReleases += part.crossThreadReleases;
        total.failures += part.failures;
        total.problems.insert(total.problems.end(), part.problems.begin(), part.problems.end());
    }
    return total;
}

}  // namespace zindle::testing
