#include "log/LogSweep.h"

#include <cstring>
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
    const char* namePrefix;  // null: every name
    std::vector<std::string> doomed;
};

void Visit(const platform::FolderEntry& entry, void* context) {
    auto* list = static_cast<SweepList*>(context);
    if (list->namePrefix != nullptr &&
        entry.name.compare(0, std::strlen(list->namePrefix), list->namePrefix) != 0) {
        return;
    }
    if (!SurvivesSweep(entry, *list->today))
        list->doomed.push_back(entry.name);
}

}  // namespace

void SweepOldFiles(const std::string& folder, const platform::SystemTime& today) {
    SweepOldFiles(folder, today, nullptr);
}

void SweepOldFiles(const std::string& folder, const platform::SystemTime& today,
                   const char* namePrefix) {
    // Deleting only after the listing is done keeps the folder stable while it is read.
    SweepList list{&today, namePrefix, {}};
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
