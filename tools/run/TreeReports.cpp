/*
 * Collects what the processes of a run left in its folder and words it for the launcher.
 * GatherTreeReports scans the folder once, counting reports and taking the first line of each
 * summary but the skipped process's; DescribeTreeReports turns those lines into the closing
 * message.
 */
#include "TreeReports.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

namespace zindle::run {
namespace {

// The name must be longer than the suffix, so a file called just ".summary" does not count.
bool EndsWith(const char* name, const char* suffix) {
    const std::size_t length = std::strlen(name);
    const std::size_t suffixLength = std::strlen(suffix);
    return length > suffixLength && std::strcmp(name + length - suffixLength, suffix) == 0;
}

// The process id in "<program>-<pid>.summary" (or "<program>-<pid>.<n>.summary").
int ProcessIdOf(const std::string& name) {
    // The last dash is the one that counts, as the program's name may hold others:
    // "my-app-412.2.summary" gives 412, atoi stopping at the dot. A name without a dash gives 0.
    const std::size_t dash = name.find_last_of('-');
    return dash == std::string::npos ? 0 : std::atoi(name.c_str() + dash + 1);
}

}  // namespace

TreeReports GatherTreeReports(const std::string& folder, int skipProcess) {
    TreeReports reports;
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return reports;
    std::vector<std::pair<int, std::string>> lines;
    while (dirent* entry = readdir(directory)) {
        // Counted before the process is looked at: the launcher removes the folder only when this
        // is zero, so the started program's report has to count too.
        if (EndsWith(entry->d_name, ".report"))
            ++reports.reportFiles;
        if (!EndsWith(entry->d_name, ".summary"))
            continue;
        const int process = ProcessIdOf(entry->d_name);
        if (process == skipProcess)
            continue;
        std::ifstream file(folder + "/" + entry->d_name);
        std::string line;
        // A summary that cannot be read or has an empty first line adds nothing.
        if (std::getline(file, line) && !line.empty())
            lines.emplace_back(process, line);
    }
    closedir(directory);
    // readdir promises no order. Lines of one process id stay in the order they were read.
    std::stable_sort(lines.begin(), lines.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& line : lines)
        reports.summaries.push_back(std::move(line.second));
    return reports;
}

std::string DescribeTreeReports(const TreeReports& reports, const std::string& folder) {
    if (reports.summaries.empty())
        return {};
    const std::size_t count = reports.summaries.size();
    std::string text = "zindle-run: " + std::to_string(count) + " other process" +
                       (count == 1 ? "" : "es") + " of the tree, reports in " + folder + "/:\n";
    for (const std::string& line : reports.summaries)
        text += "zindle-run:   " + line + "\n";
    return text;
}

}  // namespace zindle::run
