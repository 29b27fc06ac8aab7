// The run folders of earlier runs: each run of the launcher leaves one behind (its reports),
// so that a user who runs a test suite under it for a month is not left with thousands. The
// launcher removes the old ones when it makes a new one.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace zindle::run {

struct RunKeeping {
    std::time_t longest = 14 * 24 * 60 * 60;  // seconds since a folder last changed
    std::size_t most = 100;                   // folders, the newest kept
};

// Removes from `runs` the run folders (named <program>-<date>-<time>-<pid>[-<n>], this user's,
// not links) last changed longer ago than `keeping.longest` before `now`, or beyond the
// `keeping.most` newest; never one whose launcher still runs (its tree may still write its
// reports there). Only the folder's files go, then the folder: a folder holding anything
// else is left as it is. Answers how many folders were removed.
std::size_t RemoveOldRuns(const std::string& runs, std::time_t now,
                          const RunKeeping& keeping = RunKeeping{});

}  // namespace zindle::run
