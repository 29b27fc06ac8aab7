// The folders and files the launcher prepares before the program starts: the log's folder,
// the report file's, and the private folder the tree's reports gather in. Each answers
// false with `error` set to what the user is told, so that a run that cannot keep what it
// was asked to keep fails before the program runs rather than after it.
#pragma once

#include <string>

namespace zindle::run {

// `path` made absolute against the working folder (unchanged when empty or absolute).
std::string Absolute(const std::string& path);

// Makes `path` and its missing parents, as mkdir -p would; each with `mode` (less the umask).
bool MakeFolders(const std::string& path, unsigned mode, std::string& error);

// The log's folder, made as needed, resolved through any link (the log is never opened
// through one) and writable; `folder` becomes its real path.
bool PrepareLogFolder(std::string& folder, std::string& error);

// A report file the user named: its folder exists and is writable, and the file, if there,
// is a regular file (not a link) that can be written.
bool CheckReportFile(const std::string& path, std::string& error);

// A new folder for this run's reports, private to the user and not in a shared temporary
// folder: ${XDG_STATE_HOME:-~/.local/state}/zindle/runs/<program>-<date>-<time>-<pid>, or a
// private temporary folder of an unguessable name when there is no home to keep it in. The
// old run folders beside it go first (see OldRuns.h).
bool MakeRunFolder(const std::string& program, std::string& folder, std::string& error);

}  // namespace zindle::run
