// The launcher's side of the leaks at exit: the file the preload writes its record into, and
// what is shown of it once the program has ended (the faults it reported with their stacks;
// the leaks listed with --leaks or --leaks-json, else one line of totals).
#pragma once

#include <string>

#include "RunOptions.h"

namespace zindle::run {

// A new empty file for the record, only the user's to read; empty when none could be made.
std::string MakeLeakRecordFile();
// Shows what the record says, as `options` ask, and removes the file: the faults with their
// stacks always, the leaks listed or as one line of totals. Answers whether the preload
// wrote the record (its exit ran).
bool ReportLeaks(const RunOptions& options, const std::string& recordPath);

}  // namespace zindle::run
