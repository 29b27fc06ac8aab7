// Reading speed of zindle-log: writes a memory log of at least 1 GB (by default) into a
// temporary file, reads it plainly from the page cache, then runs the whole analysis over it,
// each --repeat times, and prints the median rates and their ratio. --threads sets the
// parsing threads (0: line by line on one thread; by default one per core but the reader's).
//
//   zindle_log_bench [--megabytes N] [--keep PATH] [--repeat N] [--threads N]
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "LogAnalyzer.h"
#include "LogReader.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kContexts = 120;
constexpr int kSites = 300;
// At this many live blocks, a roll that would allocate releases instead.
constexpr size_t kMaxLive = 60'000;

// A workload like a desktop application's: many contexts, a live set of some thousands of
// blocks on reused addresses, now and then a pool line.
bool WriteLog(const fs::path& path, uint64_t targetBytes) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        return false;
    std::vector<std::string> names;
    for (int i = 0; i < kContexts; ++i) {
        // The first seven contexts have no name, so their lines carry an empty C= field padded to
        // 20 characters.
        names.push_back(i < 7 ? std::string() : "CContextType" + std::to_string(i));
    }
    // The fixed seed and plain `%` instead of a distribution, whose results may differ between
    // standard libraries, give the same log for the same target size.
    std::mt19937_64 random(42);
    struct Live {
        uint64_t address;
        uint32_t length;
        int context;
    };
    std::vector<Live> live;
    // Used as a stack: the address released last is the first to be handed out again.
    std::vector<uint64_t> freeAddresses;
    uint64_t nextAddress = 0x7F12AB340008ULL;
    std::string chunk;
    chunk.reserve(8 << 20);
    uint64_t written = 0;
    int64_t millis = 0;
    char line[512];
    chunk += "********** Zindle Memory Log 03/07/2015 09:00:00 STARTUP: System Memory=1834M\r\n";
    // Counts flushed and pending bytes together, so writing stops at the first line that reaches
    // the target. The closing line comes on top.
    while (written + chunk.size() < targetBytes) {
        millis += static_cast<int64_t>(random() % 3);
        // Splits the running time into clock fields: millis = 3723004 gives ms 4, s 3, m 2 and h
        // 10. The hour stays within 9 to 22, before the closing line's 23:00.
        const int64_t ms = millis % 1000, s = millis / 1000 % 60, m = millis / 60000 % 60,
                      h = 9 + millis / 3600000 % 14;
        // Of 1000 rolls, 2 give a pool line, 518 (2 to 519) an allocation and 480 a release. The
        // live set therefore grows by about 38 blocks per 1000 lines and reaches kMaxLive after
        // some 1.6 million lines. An empty set forces an allocation, which also keeps the release
        // branch from taking a remainder by zero.
        const uint64_t roll = random() % 1000;
        int length = 0;
        if (roll < 2) {
            length =
                std::snprintf(line, sizeof line,
                              "03/07/2015 %02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64
                              "  System Memory=1834M  %-22s %-8s Allocated FixedSize Pool at "
                              "address: 7f12ab340000, pool size: 1048576, and slot size=512\r\n",
                              h, m, s, ms, " ", "INFO");
        } else if (live.empty() || (roll < 520 && live.size() < kMaxLive)) {
            Live block;
            block.context = static_cast<int>(random() % kContexts);
            // Lengths run from 1 to 4096 and new addresses lie 0x1000 (4096) apart, so live blocks
            // never overlap.
            block.length = 1 + static_cast<uint32_t>(random() % 4096);
            if (!freeAddresses.empty()) {
                block.address = freeAddresses.back();
                freeAddresses.pop_back();
            } else {
                block.address = nextAddress;
                nextAddress += 0x1000;
            }
            const int site = static_cast<int>(random() % kSites);
            length = std::snprintf(
                line, sizeof line,
                "03/07/2015 %02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64
                "  System Memory=1834M  C=%-20s ALLOCATE  addr=0x%08" PRIX64
                ", length=%-8u Pool=FS [/home/build/suite/src/module%d/Source%d.cpp, %d]\r\n",
                h, m, s, ms, names[block.context].c_str(), block.address, block.length, site % 17,
                site, 100 + site);
            live.push_back(block);
        } else {
            const size_t index = random() % live.size();
            const Live block = live[index];
            // The last block fills the gap, so a removal costs the same for any number of live
            // blocks. Their order does not matter, as the pick is random.
            live[index] = live.back();
            live.pop_back();
            freeAddresses.push_back(block.address);
            // The release site is drawn anew and need not match the allocation's; address, length
            // and context are what tie the two lines together.
            const int site = static_cast<int>(random() % kSites);
            length = std::snprintf(
                line, sizeof line,
                "03/07/2015 %02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64
                "  System Memory=1834M  C=%-20s RELEASE   addr=0x%08" PRIX64
                ", length=%-8u %7s [/home/build/suite/src/module%d/Source%d.cpp, %d]\r\n",
                h, m, s, ms, names[block.context].c_str(), block.address, block.length, " ",
                site % 17, site, 200 + site);
        }
        chunk.append(line, static_cast<size_t>(length));
        // Flushes while a whole line buffer is still free: below this limit, a line of at most 511
        // characters cannot outgrow the 8 MiB reserved.
        if (chunk.size() >= (8u << 20) - 512) {
            if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size())
                break;
            written += chunk.size();
            chunk.clear();
        }
    }
    chunk += "********** Zindle Memory Log 03/07/2015 23:00:00 SHUTDOWN: System Memory=1834M\r\n";
    const bool ok = std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size();
    // fclose stands first so that the file is closed even after a failed write. Its result counts
    // because buffered bytes may be written only then.
    return std::fclose(out) == 0 && ok;
}

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// A plain read of the file in the blocks the tool uses, touching every byte once.
double PlainRead(const fs::path& path, uint64_t& checksum) {
    std::vector<char> block(zindle::logtool::LogReader::kDefaultBlockSize);
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        return 0;
    // Reads go without a stdio buffer, so the baseline does not pay for a second copy. This must
    // be set before the first read.
    std::setvbuf(in, nullptr, _IONBF, 0);
    const auto start = Clock::now();
    size_t count;
    while ((count = std::fread(block.data(), 1, block.size(), in)) > 0) {
        const char* newline = block.data();
        const char* end = block.data() + count;
        // Finding the line ends is part of any reading of lines.
        while ((newline = static_cast<const char*>(
                    std::memchr(newline, '\n', static_cast<size_t>(end - newline)))) != nullptr) {
            // Despite its name this is the number of newlines, added to the caller's value; main
            // therefore resets it each round and prints it as the line count.
            ++checksum;
            ++newline;
        }
    }
    const double seconds = Seconds(start);
    std::fclose(in);
    return seconds;
}

// Takes a copy to sort, and needs at least one value. With an even count it returns the upper of
// the middle two: four times give index 2, the third smallest.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t megabytes = 1100;
    std::string keep;
    int repeat = 5;
    unsigned threads = zindle::logtool::LogAnalyzer::Options{}.parseThreads;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--megabytes") == 0 && i + 1 < argc) {
            megabytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
            keep = argv[++i];
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            // At least one round, as Median needs a value; text that is not a number gives 0 from
            // atoi and so becomes 1.
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr,
                         "usage: zindle_log_bench [--megabytes N] [--keep PATH] [--repeat N] "
                         "[--threads N]\n");
            return 2;
        }
    }
    const fs::path path =
        keep.empty() ? fs::temp_directory_path() /
                           ("zindle-log-bench-" + std::to_string(std::random_device{}()) + ".txt")
                     : fs::path(keep);
    // An existing file is measured as it is, so --keep can write a log once and reuse it;
    // --megabytes then has no effect.
    if (!fs::exists(path)) {
        std::printf("writing %" PRIu64 " MB of log to %s\n", megabytes, path.c_str());
        // The shift counts in units of 1,048,576 bytes, while the size printed later counts in
        // millions: the default 1100 gives 1,153,433,600 bytes, shown as about 1153 MB.
        if (!WriteLog(path, megabytes << 20)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    const double size = static_cast<double>(fs::file_size(path)) / 1e6;

    uint64_t lines = 0;
    PlainRead(path, lines);  // into the page cache
    std::vector<double> plainTimes;
    std::vector<double> analysisTimes;
    uint64_t unparsable = 0;
    size_t leakSites = 0;
    for (int round = 0; round < repeat; ++round) {
        lines = 0;
        plainTimes.push_back(PlainRead(path, lines));

        zindle::logtool::LogAnalyzer::Options options;
        options.parseThreads = threads;
        // A fresh analyzer each round, so no round starts with the results of the one before. Its
        // construction stays outside the measured time.
        zindle::logtool::LogAnalyzer analyzer(options);
        std::string error;
        const auto start = Clock::now();
        const bool read = analyzer.ReadFile(path.string(), error);
        // Finish belongs to the measured time, and the problems and leaks are read after it.
        analyzer.Finish();
        analysisTimes.push_back(Seconds(start));
        if (!read) {
            std::fprintf(stderr, "%s\n", error.c_str());
            if (keep.empty())
                fs::remove(path);
            return 1;
        }
        // These are overwritten each round, so the report shows the last round's counts beside the
        // median times.
        unparsable = analyzer.Problems().unparsable;
        leakSites = analyzer.Leaks().size();
    }
    if (keep.empty())
        fs::remove(path);

    const double plain = Median(plainTimes);
    const double analysed = Median(analysisTimes);
    std::printf("file            %.0f MB, %" PRIu64 " lines; median of %d, %u parsing thread(s)\n",
                size, lines, repeat, threads);
    std::printf("plain read      %.3f s  %8.0f MB/s\n", plain, size / plain);
    std::printf("zindle-log      %.3f s  %8.0f MB/s  (%" PRIu64 " unparsable, %zu leak sites)\n",
                analysed, size / analysed, unparsable, leakSites);
    // A ratio of times, not of rates: 2.00 means the analysis took twice as long as the plain
    // read.
    std::printf("ratio           %.2f x the plain read\n", analysed / plain);
    return 0;
}
