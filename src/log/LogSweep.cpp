#include "log/LogSweep.h"

#include <vector>

#include "log/MemoryLog.h"

namespace zindle {

bool SurvivesSweep(const platform::FolderEntry& entry, const platform::SystemTime& today) {
    const int Y = entry.year, M = entry.month, D = entry.day;
    const int y = today.year, m = today.month, d = today.day;
    if (Y >= y && M >= m)
        return true;
    if (Y >= y && M == m - 1 && D > d)
        return true;
    return m == 1 && Y == y - 1 && M == 12 && D > d;
}

namespace {

struct SweepList {
    const platform::SystemTime* today;
    std::vector<std::string> doomed;
};

void Visit(const platform::FolderEntry& entry, void* context) {
    auto* list = static_cast<SweepList*>(context);
    if (!SurvivesSweep(entry, *list->today))
        list->doomed.push_back(entry.name);
}

}  // namespace

void SweepOldFiles(const std::string& folder, const platform::SystemTime& today) {
    // Deleting only after the listing is done keeps the folder stable while it is read.
    SweepList list{&today, {}};
    platform::ForEachFileWithSuffix(folder.c_str(), ".txt", Visit, &list);
    std::string path;
    for (const std::string& name : list.doomed) {
        path = folder + name;
        if (path.size() >= static_cast<std::size_t>(kMaxPath))
            continue;
        platform::DeleteFileAt(path.c_str());
    }
}

}  // namespace zindle
