// zindle-log: reads memory logs and answers what was allocated, what leaked, what went wrong,
// and how the memory in use moved over time.
#include <cstring>
#include <iostream>

#include "CommandOptions.h"
#include "Commands.h"
#include "LogAnalyzer.h"
#include "ReportCommon.h"

using namespace zindle::logtool;

namespace {

void ReportProblems(const LogAnalyzer& analysis) {
    // Problems go to stderr, so stdout holds nothing but the answer and can be piped on.
    const ParseProblems& problems = analysis.Problems();
    if (problems.unparsable != 0) {
        std::cerr << "zindle-log: " << problems.unparsable << " line(s) could not be read";
        // The count can be above zero with no sample kept, and front() on an empty vector is
        // undefined.
        if (!problems.samples.empty()) {
            const UnreadLine& first = problems.samples.front();
            std::cerr << "; the first at " << LogPlace(analysis, first.file, first.lineNumber)
                      << ": " << first.text;
        }
        std::cerr << "\n";
    }
    if (problems.truncatedLastLines != 0) {
        std::cerr << "zindle-log: " << problems.truncatedLastLines
                  << " file(s) end in a line cut short; it was left out\n";
    }
}

}  // namespace

// Exits with 2 for a command line it cannot parse, 1 when a file could not be read or the output
// could not be written, and otherwise with what the chosen command returned.
int main(int argc, char** argv) {
    // Help and version are looked for in the whole line before it is parsed, so they work beside
    // arguments that ParseCommandLine would refuse.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::cout << kUsage;
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "zindle-log " ZINDLE_VERSION "\n";
            return 0;
        }
    }
    CommandOptions options;
    std::string error;
    if (!ParseCommandLine(argc, argv, options, error)) {
        std::cerr << "zindle-log: " << error << "\n\n" << kUsage;
        return 2;
    }

    LogAnalyzer::Options analyzerOptions;
    analyzerOptions.joinFiles = options.joinFiles;
    analyzerOptions.collectUsage = options.command == "plot";
    LogAnalyzer analysis(analyzerOptions);
    bool allRead = true;
    // A failed file does not end the loop, so one run names each file that cannot be read.
    for (const std::string& file : options.files) {
        if (!analysis.ReadFile(file, error)) {
            std::cerr << "zindle-log: " << error << "\n";
            allRead = false;
        }
    }
    // An answer from part of the files asked for would pass for the whole one.
    if (!allRead)
        return 1;
    // Finish comes once, after the last file and before anything asks the analysis for results.
    analysis.Finish();
    ReportProblems(analysis);

    int status = 0;
    if (options.command == "summary")
        status = RunSummary(analysis, options, std::cout);
    if (options.command == "leaks")
        status = RunLeaks(analysis, options, std::cout);
    if (options.command == "errors")
        status = RunErrors(analysis, options, std::cout);
    if (options.command == "plot")
        status = RunPlot(analysis, options, std::cout);
    // Buffered output may fail only when flushed, as on a full disk; that failure replaces the
    // command's own status.
    std::cout.flush();
    if (!std::cout)
        return 1;
    return status;
}
