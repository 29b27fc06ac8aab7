/*
 * Deletes run folders that are too old or too many. RemoveOldRuns gathers the entries whose names
 * LauncherOf can parse and that are real folders of this user, sorts them newest first, and hands
 * the expired ones to RemoveRunFolder unless their launcher still runs. The work goes through an
 * open descriptor of the parent folder, so names are resolved within that folder even if its path
 * changes meanwhile.
 */
#include "OldRuns.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zindle::run {
namespace {

// A length of 0 stands for any number of digits but none.
bool AllDigits(const std::string& text, std::size_t length) {
    return (length == 0 ? !text.empty() : text.size() == length) &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The launcher's process id in a run folder's name, or 0 when the name is not a run's.
pid_t LauncherOf(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dash; (dash = name.find('-', start)) != std::string::npos; start = dash + 1)
        parts.push_back(name.substr(start, dash - start));
    parts.push_back(name.substr(start));
    // <program>-<YYYYMMDD>-<HHMMSS>-<pid>, with -<n> after it when the name was taken.
    for (const std::size_t tail : {std::size_t{3}, std::size_t{4}}) {
        if (parts.size() < tail + 1)
            continue;
        // Counting from the end lets the program's name hold dashes. For "app-<date>-<time>-77-2"
        // a tail of 3 finds the six-digit time where eight digits are needed; a tail of 4 fits and
        // gives 77.
        const std::size_t date = parts.size() - tail;
        if (AllDigits(parts[date], 8) && AllDigits(parts[date + 1], 6) &&
            AllDigits(parts[date + 2], 0) && (tail == 3 || AllDigits(parts[date + 3], 0))) {
            return static_cast<pid_t>(std::atol(parts[date + 2].c_str()));
        }
    }
    return 0;
}

bool StillRuns(pid_t process) {
    // Signal 0 only asks whether the process exists; EPERM means it does but belongs to someone
    // else. A reused id merely keeps the folder longer.
    return kill(process, 0) == 0 || errno == EPERM;
}

struct RunFolder {
    std::string name;
    std::time_t changed;
};

// The folder's files (never through a link: a link is removed itself), then the folder.
bool RemoveRunFolder(int runs, const std::string& name) {
    const int folder = openat(runs, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return false;
    // From here on the stream owns the descriptor: closedir closes it, so only the failure path
    // closes it by hand.
    DIR* entries = fdopendir(folder);
    if (entries == nullptr) {
        close(folder);
        return false;
    }
    while (const dirent* entry = readdir(entries)) {
        struct stat status {};
        if (fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))) {
            unlinkat(folder, entry->d_name, 0);
        }
    }
    closedir(entries);
    // Removing the folder fails while anything is left in it, such as a subfolder, and the caller
    // then does not count it.
    return unlinkat(runs, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::size_t RemoveOldRuns(const std::string& runs, std::time_t now, const RunKeeping& keeping) {
    const int folder = open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return 0;
    std::vector<RunFolder> found;
    // closedir closes the duplicate, while `folder` stays open for the removals below.
    if (DIR* entries = fdopendir(dup(folder))) {
        while (const dirent* entry = readdir(entries)) {
            struct stat status {};
            const std::string name = entry->d_name;
            if (LauncherOf(name) == 0 ||
                fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(status.st_mode) || status.st_uid != geteuid()) {
                continue;
            }
            found.push_back({name, status.st_mtime});
        }
        closedir(entries);
    }
    // Newest first, so that an index of `keeping.most` or more means beyond the number to keep:
    // with 100, index 99 is still kept by count and index 100 is not.
    std::sort(found.begin(), found.end(),
              [](const RunFolder& a, const RunFolder& b) { return a.changed > b.changed; });
    std::size_t removed = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const bool tooOld = now - found[i].changed > keeping.longest;
        if ((tooOld || i >= keeping.most) && !StillRuns(LauncherOf(found[i].name)) &&
            RemoveRunFolder(folder, found[i].name)) {
            ++removed;
        }
    }
    close(folder);
    return removed;
}

}  // namespace zindle::run
