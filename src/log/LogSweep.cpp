/*
 * Decides by month and day comparison, without counting days, which day files are old.
 * SweepOldFiles passes Doomed to the platform's folder listing, with today's date and the folder's
 * length as context.
 */
#include "log/LogSweep.h"

#include <cstring>

#include "log/MemoryLog.h"

namespace zindle {

bool SurvivesSweep(const platform::FolderEntry& entry, const platform::SystemTime& today) {
    const int Y = entry.year, M = entry.month, D = entry.day;
    const int y = today.year, m = today.month, d = today.day;
    if (Y >= y && M >= m)
        return true;
    // On 15 March, a file of 20 February stays and one of 10 February goes.
    if (Y >= y && M == m - 1 && D > d)
        return true;
    // In January `m - 1` is 0, which matches no month, so last December is tested here.
    return m == 1 && Y == y - 1 && M == 12 && D > d;
}

namespace {

struct Sweep {
    const platform::SystemTime* today;
    std::size_t folderLength;
};

bool Doomed(const platform::FolderEntry& entry, void* context) {
    const auto* sweep = static_cast<const Sweep*>(context);
    if (std::strncmp(entry.name, kLogFilePrefix, sizeof kLogFilePrefix - 1) != 0)
        return false;
    // A file whose full path would not fit a path buffer is left alone.
    return sweep->folderLength + std::strlen(entry.name) < static_cast<std::size_t>(kMaxPath) &&
           !SurvivesSweep(entry, *sweep->today);
}

}  // namespace

void SweepOldFiles(const char* folder, const platform::SystemTime& today) {
    Sweep sweep{&today, std::strlen(folder)};
    platform::SweepFilesWithSuffix(folder, ".txt", Doomed, &sweep);
}

}  // namespace zindle
