/*
 * Walks the application's address range region by region and prints what it found. Each region is
 * added to the running totals by state, and free ones are also sorted by size into two counters or
 * a wrapped list. The walk must finish before those figures are printed, since they all come from
 * the same totals. Sizes stay in bytes until they are printed.
 */
#include "report/SystemMemorySurvey.h"

#include <cstdint>
#include <limits>

#include "platform/platform.h"
#include "support/Text.h"

namespace zindle {
namespace {

// The survey's units are decimal: one MB is a million bytes.
constexpr std::uint64_t kSurveyMegabyte = 1000000;
constexpr std::uint64_t kSmallBlockLimit = 1000000;   // below: "under one meg"
constexpr std::uint64_t kListedBlockLimit = 4000000;  // from here on: listed by size
static_assert(kSmallBlockLimit < kListedBlockLimit);

// A line of the block list ends once it has grown past this many characters.
constexpr int kBlockListLineLimit = 100;

constexpr const char* kLineEnd = "\r\n";

// What one walk gathers. listLineLength counts the characters on the list's current line, without
// line ends, and has to be reset whenever a break is added.
struct SurveyTotals {
    std::uint64_t freeBytes = 0;
    std::uint64_t reservedBytes = 0;
    std::uint64_t committedBytes = 0;
    std::uint64_t smallBlocks = 0;
    std::uint64_t mediumBlocks = 0;
    std::string blockList;
    int listLineLength = 0;
};

void AddListEntry(SurveyTotals& totals, std::uint64_t size) {
    // The length is tested before an entry is added, so a line may run past the limit by part of
    // an entry. With entries of five characters such as "[12] ", the 21st brings the line to 105
    // and the 22nd starts a new one.
    if (totals.listLineLength > kBlockListLineLimit) {
        totals.blockList += kLineEnd;
        totals.listLineLength = 0;
    }
    const std::string entry = Format("[%" PRIu64 "] ", size / kSurveyMegabyte);
    totals.blockList += entry;
    totals.listLineLength += static_cast<int>(entry.size());
}

void CountRegion(SurveyTotals& totals, const platform::RegionInfo& region) {
    const std::uint64_t size = region.size;
    switch (static_cast<platform::RegionState>(region.state)) {
        case platform::RegionState::Free:
            totals.freeBytes += size;
            // A free block of 999999 bytes is small, one of 1000000 is medium, and one of 4000000
            // is listed as "[4] ".
            if (size < kSmallBlockLimit) {
                ++totals.smallBlocks;
            } else if (size < kListedBlockLimit) {
                ++totals.mediumBlocks;
            } else {
                AddListEntry(totals, size);
            }
            break;
        case platform::RegionState::Commit:
            totals.committedBytes += size;
            break;
        case platform::RegionState::Reserve:
            totals.reservedBytes += size;
            break;
        // A region in another state is stepped over and appears in none of the totals.
        default:
            break;
    }
}

// One region after another from `lowest`; the region that runs past `highest` counts whole.
void Walk(std::uintptr_t lowest, std::uintptr_t highest, SurveyTotals& totals) {
    std::uintptr_t address = lowest;
    if (address >= highest)
        return;
    do {
        platform::RegionInfo region{};
        // A failed query ends the survey with the totals gathered so far. A size of zero must end
        // it too, since the address would never advance.
        if (!platform::QueryRegion(address, &region) || region.size == 0)
            return;
        CountRegion(totals, region);
        // A region that reaches the top of the address space ends the walk instead of
        // wrapping back to its bottom.
        if (region.size > std::numeric_limits<std::uintptr_t>::max() - address)
            return;
        address += region.size;
    } while (address < highest);
}

}  // namespace

void AppendAddressSpaceSurvey(std::string& text) {
    const platform::AddressRange range = platform::ApplicationAddressRange();
    // The width of the range itself, independent of what the walk finds in it.
    const std::uint64_t quota = static_cast<std::uint64_t>(range.highest - range.lowest);
    AppendFormat(text, "Total Memory Quota: %" PRIu64 " MB", quota / kSurveyMegabyte);
    text += kLineEnd;

    SurveyTotals totals;
    Walk(range.lowest, range.highest, totals);

    text += kLineEnd;
    text += "Available continguous blocks in MB:";
    text += kLineEnd;
    text += totals.blockList;
    text += kLineEnd;
    text += kLineEnd;
    AppendFormat(text, "Available continguous blocks under one meg: %" PRIu64, totals.smallBlocks);
    text += kLineEnd;
    AppendFormat(text, "Available continguous blocks between one meg and four meg: %" PRIu64,
                 totals.mediumBlocks);
    text += kLineEnd;
    text += kLineEnd;
    AppendFormat(text, "Available total memory: %" PRIu64 " MB",
                 totals.freeBytes / kSurveyMegabyte);
    text += kLineEnd;
    AppendFormat(text, "Reserved total memory: %" PRIu64 " MB",
                 totals.reservedBytes / kSurveyMegabyte);
    text += kLineEnd;
    AppendFormat(text, "Commited total memory: %" PRIu64 " MB",
                 totals.committedBytes / kSurveyMegabyte);
    text += kLineEnd;
    // Added in bytes before dividing, so it can exceed the sum of the three printed lines: 600000
    // bytes in each state print as 0, 0 and 0 MB, but as 1 MB accounted.
    const std::uint64_t accounted = totals.reservedBytes + totals.committedBytes + totals.freeBytes;
    AppendFormat(text, "Accounted total memory: %" PRIu64 " MB", accounted / kSurveyMegabyte);
    text += kLineEnd;
}

}  // namespace zindle
