// The four commands. Each writes its answer to out in the format asked for and answers the
// process's exit status.
#pragma once

#include <ostream>

#include "CommandOptions.h"
#include "LogAnalyzer.h"

namespace zindle::logtool {

int RunSummary(const LogAnalyzer& analysis, const CommandOptions& options, std::ostream& out);
int RunLeaks(const LogAnalyzer& analysis, const CommandOptions& options, std::ostream& out);
int RunErrors(const LogAnalyzer& analysis, const CommandOptions& options, std::ostream& out);
int RunPlot(const LogAnalyzer& analysis, const CommandOptions& options, std::ostream& out);

}  // namespace zindle::logtool
