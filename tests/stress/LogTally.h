// What a log written by the stress workload says it did, per counted context, for comparing
// with what the threads did.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stress/LogLines.h"
#include "stress/StressWorkload.h"

namespace zindle::testing {

struct LogTally {
    std::array<StressTally, kStressContexts> contexts{};
    std::map<std::string, int> poolEvents;  // "Allocated FixedSize", "Released XLSize", ...
    std::set<std::string> clientLines;      // "thread T line N"
    int duplicateClientLines = 0;
    std::uint64_t poolFields = 0;  // context lines with a "Pool=" field
    int startups = 0;
    int shutdowns = 0;
    std::vector<std::string> problems;  // error lines, names that do not fit the context
};

// Counts the context lines by the caller's context that the workload's file name carries,
// and checks that each one's name column names the context it was counted under.
LogTally TallyStressLog(const ParsedLog& log);

}  // namespace zindle::testing
