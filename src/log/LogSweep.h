// The old-file sweep run at every opening of the log: text files of the log folder that were
// last written before about a month ago are deleted.
#pragma once

#include <string>

#include "platform/platform.h"

namespace zindle {

// Whether a file last written on entry's UTC date stays when today's UTC date is `today`: it
// stays while written in this month (or a later one of this year or after), or in the
// previous month on a later day of the month than today.
bool SurvivesSweep(const platform::FolderEntry& entry, const platform::SystemTime& today);

// Deletes every "*.txt" file of `folder` (which ends in a separator) that does not survive.
// Files whose full path would not fit a path buffer are left alone; failed deletions are
// ignored.
void SweepOldFiles(const std::string& folder, const platform::SystemTime& today);
// The same, for files whose names also start with `namePrefix` only: the sweep of a folder a
// host chose for the log, where other text files are not the log's to delete.
void SweepOldFiles(const std::string& folder, const platform::SystemTime& today,
                   const char* namePrefix);

}  // namespace zindle
