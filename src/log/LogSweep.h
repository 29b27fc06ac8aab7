// The old-file sweep run at every opening of the log: the log's own day files in its folder
// that were last written before about a month ago are deleted. Only names of the log's shape
// (ZindleLog_*.txt) are touched: the folder beside a program may hold a user's text files.
#pragma once

#include "platform/platform.h"

namespace zindle {

// How the log's day files are named: this, the date, a host's tag, ".txt".
inline constexpr char kLogFilePrefix[] = "ZindleLog_";

// Whether a file last written on entry's UTC date stays when today's UTC date is `today`: it
// stays while written in this month (or a later one of this year or after), or in the
// previous month on a later day of the month than today.
bool SurvivesSweep(const platform::FolderEntry& entry, const platform::SystemTime& today);

// Deletes every "ZindleLog_*.txt" file of `folder` (which ends in a separator) that does not
// survive. Files whose full path would not fit a path buffer are left alone; failed deletions
// are ignored. Allocates nothing where the platform's listing does not (see
// SweepFilesWithSuffix): it runs inside the allocator at the log's daily rollover.
void SweepOldFiles(const char* folder, const platform::SystemTime& today);

}  // namespace zindle
