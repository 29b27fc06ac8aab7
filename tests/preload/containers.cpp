// A threaded program on the standard containers, written for no allocator in particular:
// every thread builds maps, hash maps, vectors, strings and lists, hands blocks to the
// others through a shared queue (so blocks are released on other threads than their own),
// and the program prints a checksum that must not depend on the allocator.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 20000;

std::mutex queueLock;
std::deque<std::unique_ptr<std::string>> handedOver;

std::uint64_t Work(int seed) {
    std::uint64_t sum = 0;
    std::map<int, std::string> ordered;
    std::unordered_map<std::string, std::vector<int>> hashed;
    std::list<std::vector<double>> listed;
    for (int round = 0; round < kRounds; ++round) {
        const int key = (round * 7919 + seed * 104729) % 5000;
        ordered[key] =
            std::string(static_cast<std::size_t>(key % 300), static_cast<char>('a' + key % 26));
        hashed[std::to_string(key)].push_back(round);
        listed.emplace_back(static_cast<std::size_t>(round % 64), static_cast<double>(round));
        if (listed.size() > 100)
            listed.pop_front();
        if (round % 3 == 0) {
            std::lock_guard<std::mutex> hold(queueLock);
            handedOver.push_back(
                std::make_unique<std::string>(static_cast<std::size_t>(round % 5000), 'z'));
        } else {
            std::unique_ptr<std::string> taken;
            {
                std::lock_guard<std::mutex> hold(queueLock);
                if (!handedOver.empty()) {
                    taken = std::move(handedOver.front());
                    handedOver.pop_front();
                }
            }
            // Which string a thread takes depends on the interleaving: it is released
            // here, on another thread than its own, and left out of the checksum.
            taken.reset();
        }
        if (round % 1000 == 999)
            ordered.erase(ordered.begin(), ordered.lower_bound(key));
    }
    for (const auto& [key, text] : ordered)
        sum += static_cast<std::uint64_t>(key) * text.size();
    for (const auto& [text, rounds] : hashed)
        sum += text.size() + rounds.size();
    return sum;
}

}  // namespace

int main() {
    std::vector<std::uint64_t> sums(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &sums] { sums[static_cast<std::size_t>(t)] = Work(t); });
    for (std::thread& thread : threads)
        thread.join();
    std::uint64_t total = 0;
    for (std::uint64_t sum : sums)
        total += sum;
    // What is left in the queue depends on the threads' interleaving; only its emptying is
    // checked, not its length.
    handedOver.clear();
    std::printf("containers: %d threads, checksum %llu\n", kThreads,
                static_cast<unsigned long long>(total));
    return 0;
}
