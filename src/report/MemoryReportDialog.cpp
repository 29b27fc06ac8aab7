/*
 * The report is composed whole into one string before the platform's window opens on it. Both
 * parts, the address-space survey and the report text, are appended by functions that keep what
 * the string already holds, so their order here is the order on screen.
 */
#include "report/MemoryReportDialog.h"

#include "frontend/MemoryManager.h"
#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "report/SystemMemorySurvey.h"

namespace zindle {

MemoryReportDialog::MemoryReportDialog(MemoryManager* manager, const MemoryLog& log)
    : manager_(manager), log_(log) {}

void MemoryReportDialog::DoModal() {
    ComposeReportText();
    platform::ShowReportWindow(m_reportText);
}

void MemoryReportDialog::ComposeReportText() {
    // Cleared first because both parts only append; without it a second call would show two
    // reports.
    m_reportText.clear();
    AppendSystemMemorySurvey(m_reportText);
    m_reportText += "\r\n";
    AppendReportText(m_reportText);
}

void MemoryReportDialog::AppendSystemMemorySurvey(std::string& text) {
    AppendAddressSpaceSurvey(text);
}

void MemoryReportDialog::AppendReportText(std::string& text) const {
    if (manager_ == nullptr) {
        BuildReportTextWithoutManager(text);
        return;
    }
    StatisticsSnapshot snapshot;
    PoolStatistics pools;
    // One call fills both structures, so the pool lines and the context table describe the same
    // copy.
    manager_->TakeStatistics(snapshot, pools);
    // The settings are read without a lock: they are plain flags a client may flip.
    const ReportSettings settings{log_.IgnoreEmptyContexts, log_.SuppressZeroedContexts,
                                  log_.ContextNames[0]};
    BuildReportText(text, snapshot, pools, settings);
}

}  // namespace zindle
