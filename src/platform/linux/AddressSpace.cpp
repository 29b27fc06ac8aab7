// The application address range and its regions, read from /proc.
//
// A gap between mappings is free, a mapping without any access is reserved (address space
// held but unusable, like a guard area), every other mapping is committed. Neighbours of one
// state form one region, as the survey expects of the system.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/native.h"

namespace zindle::platform::native {
namespace {

constexpr std::uintptr_t kMaxAddress = std::numeric_limits<std::uintptr_t>::max();
// The kernel's default when its setting cannot be read.
constexpr std::uintptr_t kDefaultLowest = 65536;
// Where the user address space ends when the mappings cannot tell: 47 bits on 64-bit
// targets, the whole 32-bit space otherwise.
constexpr std::uintptr_t kDefaultHighest =
    sizeof(std::uintptr_t) == 8 ? static_cast<std::uintptr_t>((std::uint64_t{1} << 47) - 1)
                                : kMaxAddress;
// On 64-bit targets the upper half belongs to the kernel; its one visible mapping there
// ([vsyscall]) is no part of the application's range.
constexpr std::uintptr_t kKernelHalf =
    sizeof(std::uintptr_t) == 8 ? (kMaxAddress >> 1) + 1 : kMaxAddress;

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;  // one past the last byte
    bool accessible = false;
};

// A run of one state; `last` is inclusive so that a run can reach the top of the space.
struct Run {
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    std::uint32_t state = 0;
};

bool ReadProcFile(const char* path, std::string& out) {
    out.clear();
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return false;
    char chunk[4096];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(file, chunk, sizeof chunk);
        if (got == 0)
            break;
        if (got < 0) {
            ok = false;
            break;
        }
        out.append(chunk, static_cast<std::size_t>(got));
    }
    close(file);
    return ok;
}

bool ParseNumber(const char*& cursor, const char* end, int base, std::uintptr_t& value) {
    value = 0;
    const char* const begin = cursor;
    for (; cursor < end; ++cursor) {
        const char c = *cursor;
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        if (value > (kMaxAddress - digit) / static_cast<unsigned>(base))
            return false;
        value = value * static_cast<unsigned>(base) + digit;
    }
    return cursor != begin;
}

// One line of /proc/self/maps: "start-end perms offset device inode [path]".
bool ParseMapping(const char* line, const char* end, Mapping& mapping) {
    const char* cursor = line;
    if (!ParseNumber(cursor, end, 16, mapping.start))
        return false;
    if (cursor == end || *cursor++ != '-')
        return false;
    if (!ParseNumber(cursor, end, 16, mapping.end))
        return false;
    if (end - cursor < 4 || *cursor++ != ' ')
        return false;
    mapping.accessible = cursor[0] != '-' || cursor[1] != '-' || cursor[2] != '-';
    return mapping.end > mapping.start;
}

bool ReadMappings(std::vector<Mapping>& mappings) {
    std::string text;
    if (!ReadProcFile("/proc/self/maps", text))
        return false;
    mappings.clear();
    const char* cursor = text.data();
    const char* const end = cursor + text.size();
    while (cursor < end) {
        const char* lineEnd = std::find(cursor, end, '\n');
        Mapping mapping;
        if (ParseMapping(cursor, lineEnd, mapping))
            mappings.push_back(mapping);
        cursor = lineEnd == end ? end : lineEnd + 1;
    }
    return true;
}

// The last byte of the user address space: the top of the highest user mapping (the stack)
// rounded up to a power of two, which is where the architecture's user half ends.
std::uintptr_t UserSpaceLastByte() {
    std::vector<Mapping> mappings;
    if (!ReadMappings(mappings))
        return kDefaultHighest;
    std::uintptr_t top = 0;
    for (const Mapping& mapping : mappings) {
        if (mapping.start < kKernelHalf)
            top = std::max(top, mapping.end);
    }
    if (top == 0)
        return kDefaultHighest;
    if (top > (kMaxAddress >> 1) + 1)
        return kMaxAddress;
    return std::bit_ceil(top) - 1;
}

std::uintptr_t LowestApplicationAddress() {
    std::string text;
    if (!ReadProcFile("/proc/sys/vm/mmap_min_addr", text))
        return kDefaultLowest;
    const char* cursor = text.data();
    std::uintptr_t value = 0;
    if (!ParseNumber(cursor, text.data() + text.size(), 10, value))
        return kDefaultLowest;
    return value;
}

void AppendRun(std::vector<Run>& runs, std::uintptr_t first, std::uintptr_t last,
               RegionState state) {
    const auto value = static_cast<std::uint32_t>(state);
    if (!runs.empty() && runs.back().state == value && runs.back().last + 1 == first) {
        runs.back().last = last;
        return;
    }
    runs.push_back({first, last, value});
}

// Runs covering 0 to `highest` without a hole. The kernel reads the maps a page at a time,
// so a mapping changed during the read may overlap its neighbour; the later line yields.
void BuildRuns(const std::vector<Mapping>& mappings, std::uintptr_t highest,
               std::vector<Run>& runs) {
    runs.clear();
    std::uintptr_t next = 0;  // first address not yet covered
    bool covered = false;     // the runs reach `highest`
    for (const Mapping& mapping : mappings) {
        if (covered)
            break;
        if (mapping.start > highest)
            break;
        const std::uintptr_t first = std::max(mapping.start, next);
        const std::uintptr_t last = std::min(mapping.end - 1, highest);
        if (mapping.end <= next || first > last)
            continue;
        if (first > next)
            AppendRun(runs, next, first - 1, RegionState::Free);
        AppendRun(runs, first, last,
                  mapping.accessible ? RegionState::Commit : RegionState::Reserve);
        covered = last == highest;
        next = last + 1;
    }
    if (!covered)
        AppendRun(runs, next, highest, RegionState::Free);
}

// A walk asks for one region after another, each at the end of the last answer; it is served
// from one reading of the maps. Any other question reads them afresh.
class RegionCache {
  public:
    bool Query(std::uintptr_t address, RegionInfo* info) {
        const std::uintptr_t page = address & ~(static_cast<std::uintptr_t>(PageSize()) - 1);
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!valid_ || page != continuation_) {
            valid_ = false;
            if (!ReadMappings(mappings_))
                return false;
            BuildRuns(mappings_, highest_, runs_);
            valid_ = true;
        }
        if (page > highest_)
            return false;
        // The run whose first address is the last one not above the page.
        auto run =
            std::upper_bound(runs_.begin(), runs_.end(), page,
                             [](std::uintptr_t value, const Run& r) { return value < r.first; });
        if (run == runs_.begin())
            return false;
        --run;
        info->size = run->last - page + 1;
        info->state = run->state;
        continuation_ = run->last + 1;
        // The run that reaches the top ends every walk; the next one starts from a new reading.
        if (run->last >= highest_)
            valid_ = false;
        return true;
    }

    std::uintptr_t Highest() const { return highest_; }

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }

  private:
    std::mutex mutex_;
    const std::uintptr_t highest_ = UserSpaceLastByte();
    bool valid_ = false;
    std::uintptr_t continuation_ = 0;
    std::vector<Mapping> mappings_;
    std::vector<Run> runs_;
};

// Built on first use, which the library's start makes (see MemoryApp::InitInstance): built
// inside the construction of the start-up object, the cache is destroyed only after that
// object's end, whose exit report still walks the address space. A namespace-scope object
// would not do: its order against the start-up object in another unit is not fixed.
RegionCache& Cache() {
    static RegionCache cache;
    return cache;
}

}  // namespace

AddressRange ApplicationAddressRange() {
    return {LowestApplicationAddress(), Cache().Highest()};
}

void LockAddressSpaceCache() {
    Cache().Lock();
}

void UnlockAddressSpaceCache() {
    Cache().Unlock();
}

bool QueryRegion(std::uintptr_t address, RegionInfo* info) {
    if (info == nullptr)
        return false;
    return Cache().Query(address, info);
}

}  // namespace zindle::platform::native
