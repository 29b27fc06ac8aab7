// The Memory Report: composes its text once (the address-space survey, an empty line, the
// report text) and hands it to the platform's modal window.
#pragma once

#include <cstdint>
#include <string>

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
    void AppendReportText(std::string& text) const;

private:
    MemoryManager* manager_;
    const MemoryLog& log_;
    std::string m_reportText;
};

// The report helpers, exposed for the tests.
void GetAllocationMethodName(std::int32_t method, std::string& name);
std::uint64_t ToReportMegabytes(std::uint64_t bytes);

}  // namespace zindle
