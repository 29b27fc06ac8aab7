// Where a host other than the library's own start-up puts the log: a folder of its choosing
// in place of "Log Files" beside the executable (a system program's folder is not writable),
// and a tag after the date in the file name, so that processes sharing a folder each keep a
// file of their own. Unset, the log is where the library always puts it.
#pragma once

namespace zindle {

// `folder` (null or empty: beside the executable) and `nameTag` (null or empty: none) are
// copied; each is refused, leaving the placement as it was, when it does not fit a path.
// Set before the log is opened; it applies to every later opening, rollover included.
bool SetLogPlacement(const char* folder, const char* nameTag);

}  // namespace zindle
