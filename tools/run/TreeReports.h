// The reports of a run's other processes, gathered in the run's folder: one .report file and
// one .summary line each, written by the preload in every process of the tree.
#pragma once

#include <string>
#include <vector>

namespace zindle::run {

struct TreeReports {
    std::vector<std::string> summaries;  // one line each, in the order of their process ids
    int reportFiles = 0;                 // every *.report, the started program's included
};

// What the folder holds now; `skipProcess` is the started program, whose summary it printed
// itself.
TreeReports GatherTreeReports(const std::string& folder, int skipProcess);

// The lines the launcher prints after the program's own summary; empty when there were no
// other processes.
std::string DescribeTreeReports(const TreeReports& reports, const std::string& folder);

}  // namespace zindle::run
