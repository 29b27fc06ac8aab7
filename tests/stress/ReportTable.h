// The context table of a report text: the total row first, then the printed context rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zindle::testing {

struct ReportRow {
    std::string name;  // without its padding
    std::uint64_t memoryUsed = 0;
    std::uint64_t allocations = 0;
    std::uint64_t releases = 0;
    std::uint64_t difference = 0;
};

std::vector<ReportRow> ReadReportTable(const std::string& report);

}  // namespace zindle::testing
