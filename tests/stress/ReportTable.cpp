/*
 * Scans a report line by line and, after the line that starts with "Context Id ", turns each line
 * that matches the row pattern into a ReportRow.
 */
#include "stress/ReportTable.h"

#include <regex>
#include <sstream>

namespace zindle::testing {

std::vector<ReportRow> ReadReportTable(const std::string& report) {
    static const std::regex row(
        R"(^(.{35,})  < *\d+ MB, *\d+ MB>  < *(\d+)>   < *(\d+), *(\d+)>  < *(\d+)>\r?$)");
    std::vector<ReportRow> rows;
    std::istringstream in(report);
    bool inTable = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Context Id ", 0) == 0) {
            inTable = true;
            continue;
        }
        std::smatch match;
        if (inTable && std::regex_match(line, match, row)) {
            std::string name = match[1];
            // For a name of nothing but spaces the search gives npos, and npos + 1 wraps to 0, so
            // all of it is erased.
            name.erase(name.find_last_not_of(' ') + 1);
            rows.push_back({name, std::stoull(match[2].str()), std::stoull(match[3].str()),
                            std::stoull(match[4].str()), std::stoull(match[5].str())});
        }
    }
    return rows;
}

}  // namespace zindle::testing
