/*
 * Runs the report dialog against a faked platform. The fixture installs overrides for the address
 * range, the region query and the report window, so the survey's figures are fixed and the text
 * meant for the window lands in a string. The fakes are free functions and reach the running test
 * through two globals, which the fixture resets for each test. Most expected texts come from the
 * report builders themselves, so these tests check what the dialog passes on and in which order,
 * not the layout.
 */
#include "report/MemoryReportDialog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frontend/MemoryManager.h"
#include "log/MemoryLog.h"
#include "platform/testing.h"
#include "report/ReportContextName.h"

namespace zindle {
namespace {

std::string* gShown = nullptr;
int gShowCount = 0;

void CaptureWindow(const std::string& text) {
    ++gShowCount;
    *gShown = text;
}

platform::AddressRange FakeRange() {
    return {0x10000, 0x7FFEFFFF};
}

// One committed region of 3 MB, then free space to the end.
bool FakeQuery(std::uintptr_t address, platform::RegionInfo* info) {
    // The split is 3065536, so the free part is 0x80000000 - 3065536 = 2144418112 bytes, which the
    // survey lists as [2144]. It ends above the highest address of the range, so the walk stops
    // after it.
    const std::uintptr_t split = 0x10000 + 3000000;
    if (address < split) {
        *info = {split - address, static_cast<std::uint32_t>(platform::RegionState::Commit)};
    } else {
        *info = {0x80000000u - address, static_cast<std::uint32_t>(platform::RegionState::Free)};
    }
    return true;
}

class MemoryReportDialogTest : public ::testing::Test {
  protected:
    MemoryReportDialogTest() : scoped_(Overrides()) {
        gShown = &shown_;
        gShowCount = 0;
    }
    ~MemoryReportDialogTest() override { gShown = nullptr; }

    static platform::Overrides Overrides() {
        platform::Overrides overrides;
        overrides.applicationAddressRange = &FakeRange;
        overrides.queryRegion = &FakeQuery;
        overrides.showReportWindow = &CaptureWindow;
        return overrides;
    }

    static std::string Survey() {
        std::string text;
        MemoryReportDialog::AppendSystemMemorySurvey(text);
        return text;
    }

    std::string shown_;
    MemoryLog log_;
    platform::ScopedOverridesForTesting scoped_;
};

TEST_F(MemoryReportDialogTest, ShowsTheSurveyAnEmptyLineAndTheReportText) {
    MemoryReportDialog dialog(nullptr, log_);
    dialog.DoModal();
    std::string report;
    BuildReportTextWithoutManager(report);
    EXPECT_EQ(gShowCount, 1);
    EXPECT_EQ(shown_, Survey() + "\r\n" + report);
    EXPECT_EQ(dialog.ReportText(), shown_);
    // Searching backwards from position 0 can match only there, which makes this a test for a
    // prefix.
    EXPECT_EQ(shown_.rfind("Total Memory Quota: 2147 MB\r\n\r\nAvailable continguous blocks in MB:"
                           "\r\n[2144] \r\n",
                           0),
              0u)
        << shown_;
}

TEST_F(MemoryReportDialogTest, ComposingAgainStartsFromAnEmptyText) {
    MemoryReportDialog dialog(nullptr, log_);
    dialog.ComposeReportText();
    const std::string first = dialog.ReportText();
    dialog.ComposeReportText();
    EXPECT_EQ(dialog.ReportText(), first);
    // Composing alone must not open the window; only DoModal does.
    EXPECT_EQ(gShowCount, 0);
}

TEST_F(MemoryReportDialogTest, ReportsTheManagersStatisticsWithTheLogsSettings) {
    log_.AllocationMode = kMethodCrtHeap;
    log_.EnableLogging = false;
    MemoryManager* manager = MemoryManager::Create(log_);
    ASSERT_NE(manager, nullptr);
    void* block = manager->Allocate(3000, 9, 0, __FILE__, __LINE__);
    ASSERT_NE(block, nullptr);

    MemoryReportDialog dialog(manager, log_);
    std::string withDefaults;
    dialog.AppendReportText(withDefaults);
    // The dialog already exists here, so the second text differs only if the settings are read
    // from the log at each call.
    log_.IgnoreEmptyContexts = false;
    log_.SuppressZeroedContexts = false;
    std::string withEveryContext;
    dialog.AppendReportText(withEveryContext);
    // The snapshot must be taken before the block is released, so that it holds the same live
    // allocation as both texts.
    StatisticsSnapshot snapshot;
    PoolStatistics pools;
    manager->TakeStatistics(snapshot, pools);
    manager->Release(block, 9, 0, __FILE__, __LINE__);
    manager->Destroy();

    std::string expected;
    BuildReportText(expected, snapshot, pools, {true, true});
    EXPECT_EQ(withDefaults, expected);
    expected.clear();
    BuildReportText(expected, snapshot, pools, {false, false});
    EXPECT_EQ(withEveryContext, expected);

    char name[kReportNameBufferSize];
    GetReportContextName(9, name);
    ASSERT_NE(name[0], '\0');
    // Padding to 35 columns needs a name of at most 35 characters, as the unsigned subtraction
    // would wrap otherwise. The 3000 bytes show as 1 MB because a nonzero amount never prints as
    // 0.
    const std::string row = name + std::string(35 - std::strlen(name), ' ') +
                            "  <             1 MB,              0 MB>  <    3000>   <         1, "
                            "         0>  <       1>\r\n";
    EXPECT_NE(withDefaults.find("Global Memory Method: CRT Heap\r\n"), std::string::npos);
    EXPECT_NE(withDefaults.find(row), std::string::npos) << withDefaults;
    EXPECT_NE(withEveryContext.find(row), std::string::npos);
    // With both settings off, untouched contexts get rows too, each at least as wide as the
    // 35-column name.
    EXPECT_GT(withEveryContext.size(), withDefaults.size() + 128 * 35);
}

}  // namespace
}  // namespace zindle
