/*
 * Writes a text record of the blocks still live and the faults kept, with each stack frame given
 * as a module number and an offset. PrepareLeakRecord must run first: it copies the path and the
 * root process number from the environment into file-level state, which LeakRecordPath then
 * checks. WriteLeakRecord maps the loaded modules, builds the whole text in memory from the
 * allocation sites and the faults, and only then opens the file.
 */
#include "preload/LeakRecord.h"

#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/WriteAll.h"
#include "preload/AllocationSites.h"
#include "preload/FaultRecord.h"
#include "settings/SettingsTable.h"
#include "support/Text.h"

namespace zindle::preload {
namespace {

constexpr std::size_t kPathCapacity = 4096;
char recordPath[kPathCapacity] = {};
// Zero lets any process write the record.
long rootProcess = 0;

struct Segment {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uintptr_t bias;  // the module's load bias: address - bias is the file's number
    std::uint32_t module;
};

// A segment's module number is an index into paths, so paths must keep the order in which they
// were added; only segments may be sorted.
struct ModuleMap {
    std::vector<std::string> paths;
    std::vector<Segment> segments;  // sorted by start
};

int AddModule(dl_phdr_info* info, std::size_t, void* argument) {
    ModuleMap& map = *static_cast<ModuleMap*>(argument);
    std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // The dynamic linker reports the main program with an empty name. A path too long for the
    // buffer is kept as empty.
    if (path.empty()) {
        char executable[kPathCapacity];
        const std::size_t length = platform::HostExecutablePath(executable, sizeof executable);
        path.assign(executable, length < sizeof executable ? length : 0);
    }
    // The number this module will have if its path is added below; a module without executable
    // segments adds neither, so no number is skipped.
    const auto module = static_cast<std::uint32_t>(map.paths.size());
    bool any = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X))
            continue;
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        map.segments.push_back({start, start + segment.p_memsz, info->dlpi_addr, module});
        any = true;
    }
    if (any)
        map.paths.push_back(path);
    // Any other value would end the walk over the modules.
    return 0;
}

// Finds the last segment starting at or below the address, then checks its end. With segments
// 0x1000-0x2000 and 0x5000-0x6000, 0x2500 picks the first but lies past its end, so the result is
// null.
const Segment* SegmentOf(const ModuleMap& map, std::uintptr_t address) {
    auto after = std::upper_bound(
        map.segments.begin(), map.segments.end(), address,
        [](std::uintptr_t value, const Segment& segment) { return value < segment.start; });
    if (after == map.segments.begin())
        return nullptr;
    const Segment& segment = *(after - 1);
    return address < segment.end ? &segment : nullptr;
}

// The frames of `site` as the record writes them: MODULE:0xOFFSET or -:0xADDRESS each.
void AppendFrames(std::string& text, const ModuleMap& map, const SiteTable& sites,
                  std::uint32_t site) {
    std::uint32_t count = 0;
    const void* const* frames = sites.Frames(site, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        // With module 2 at bias 0x7f0000000000, address 0x7f0000001234 is written as 2:0x1234.
        if (const Segment* segment = SegmentOf(map, address))
            AppendFormat(text, " %u:0x%" PRIxPTR, segment->module, address - segment->bias);
        else
            AppendFormat(text, " -:0x%" PRIxPTR, address);
    }
}

}  // namespace

void PrepareLeakRecord() {
    const char* path = std::getenv(settings::kLeakRecord.environment);
    // An overlong path is ignored rather than cut, which leaves the record off.
    if (path == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof recordPath)
        return;
    std::strcpy(recordPath, path);
    if (const char* root = std::getenv(settings::kRunRootProcess.environment))
        rootProcess = std::strtol(root, nullptr, 10);
}

// Null when no path was set or this is not the root process, so a forked child, whose process
// number differs, does not overwrite its parent's record.
const char* LeakRecordPath() {
    if (recordPath[0] == '\0' || (rootProcess != 0 && rootProcess != static_cast<long>(getpid())))
        return nullptr;
    return recordPath;
}

void WriteLeakRecord() {
    const SiteTable* sites = AllocationSites();
    if (LeakRecordPath() == nullptr || sites == nullptr)
        return;
    ModuleMap map;
    dl_iterate_phdr(&AddModule, &map);
    // SegmentOf's binary search needs this order.
    std::sort(map.segments.begin(), map.segments.end(),
              [](const Segment& a, const Segment& b) { return a.start < b.start; });

    std::string text =
        Format("zindle-leaks 1\ndepth %u\ndropped %" PRIu64 "\n", StackDepth(), sites->Dropped());
    // Module lines carry no number: their position, from 0, is what the frames refer to.
    for (const std::string& path : map.paths)
        AppendFormat(text, "module %s\n", path.c_str());
    const std::uint32_t made = sites->SitesMade();
    for (std::uint32_t index = 0; index < made; ++index) {
        const std::uint32_t site = sites->SiteMadeAt(index);
        const SiteCounts live = sites->Live(site);
        if (live.blocks == 0)
            continue;
        AppendFormat(text, "site %" PRIu64 " %" PRIu64, live.blocks, live.bytes);
        AppendFrames(text, map, *sites, site);
        text += '\n';
    }
    // The faults, and the stacks they name.
    const std::uint32_t faults = KeptFaultCount();
    // Each site is listed once, however many faults share it, since fault lines refer to stacks by
    // site number.
    std::vector<std::uint32_t> named;
    for (std::uint32_t i = 0; i < faults; ++i) {
        const Fault& fault = FaultAt(i);
        for (const std::uint32_t site :
             {fault.allocationSite, fault.foundSite, fault.releaseSite}) {
            if (site != kNoSite && std::find(named.begin(), named.end(), site) == named.end())
                named.push_back(site);
        }
    }
    for (const std::uint32_t site : named) {
        AppendFormat(text, "stack %u", site);
        AppendFrames(text, map, *sites, site);
        text += '\n';
    }
    for (std::uint32_t i = 0; i < faults; ++i) {
        const Fault& fault = FaultAt(i);
        AppendFormat(text, "fault %u %u %u %s\n", fault.allocationSite, fault.foundSite,
                     fault.releaseSite, fault.message);
    }
    if (FaultsNotKept() > 0)
        AppendFormat(text, "faults-not-kept %" PRIu64 "\n", FaultsNotKept());
    // The launcher made the file; a link put in its place is not followed.
    const int fd = open(recordPath, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    // Without O_CREAT a missing file is not made, and the record is dropped silently.
    if (fd < 0)
        return;
    platform::posix::WriteAll(fd, text.data(), text.size());
    close(fd);
}

}  // namespace zindle::preload
