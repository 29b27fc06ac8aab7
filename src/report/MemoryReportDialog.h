// The Memory Report: composes its text once (the address-space survey, an empty line, the
// report text) and hands it to the platform's modal window.
#pragma once

#include <cstdint>
#include <string>

#include "report/ReportText.h"

namespace zindle {

class MemoryLog;
class MemoryManager;

class MemoryReportDialog {
  public:
    // `manager` may be null (no manager was created); the report then shows the survey, the
    // method "Unknown Name" and an empty table.
    MemoryReportDialog(MemoryManager* manager, const MemoryLog& log);

    // Composes the text and shows the window until the user closes it.
    void DoModal();

    // The text as the window shows it, composed at initialisation.
    const std::string& ReportText() const { return m_reportText; }
    void ComposeReportText();

    static void AppendSystemMemorySurvey(std::string& text);
    // Takes one copy of the statistics from the manager and appends the report text for it,
    // with the table settings of the log as they stand now.
    void AppendReportText(std::string& text) const;

  private:
    MemoryManager* manager_;
    const MemoryLog& log_;
    std::string m_reportText;
};

}  // namespace zindle
