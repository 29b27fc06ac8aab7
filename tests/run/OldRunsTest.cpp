/*
 * Runs RemoveOldRuns over a throwaway folder in /tmp and checks which run folders go and which
 * stay. Each test makes folders named after a program, a date and time and the launcher's process
 * id, then sets their times back from kNow. The same kNow is passed to RemoveOldRuns, so the real
 * clock plays no part. A folder's time has to be set after its contents are made, because adding
 * an entry changes it.
 */
#include "OldRuns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zindle::run {
namespace {

constexpr std::time_t kDay = 24 * 60 * 60;
const std::time_t kNow = 2'000'000'000;

// A process id no process has: a child's, once it has been waited for.
pid_t EndedProcess() {
    const pid_t child = fork();
    // The child leaves with _exit so that it neither flushes the test's buffered output a second
    // time nor runs its exit handlers.
    if (child == 0)
        _exit(0);
    // Until it is waited for, an ended child keeps its process id and would still look present.
    waitpid(child, nullptr, 0);
    return child;
}

class OldRunsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the name it chose in place of the X's.
        char pattern[] = "/tmp/zindle-old-runs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        runs_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + runs_ + "'").c_str()); }

    // A run folder holding one report, last changed `age` seconds before kNow.
    std::string Run(const std::string& name, std::time_t age) {
        const std::string path = runs_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
        std::ofstream(path + "/p-1.report") << "report\n";
        Age(path, age);
        return path;
    }
    static void Age(const std::string& path, std::time_t age) {
        const timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
        // Without following links, so that a link gets the age itself and not the folder it points
        // to.
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    static bool Exists(const std::string& path) {
        struct stat status {};
        return lstat(path.c_str(), &status) == 0;
    }
    std::string Name(const std::string& program, pid_t launcher, const char* suffix = "") {
        return program + "-20260101-120000-" + std::to_string(launcher) + suffix;
    }

    std::string runs_;
};

TEST_F(OldRunsTest, RemovesRunsPastTheAgeAndKeepsTheRest) {
    const pid_t ended = EndedProcess();
    const std::string old = Run(Name("make", ended), 15 * kDay);
    const std::string taken = Run(Name("my-tool", ended, "-2"), 30 * kDay);
    const std::string recent = Run(Name("cc", ended), 13 * kDay);
    // Its launcher still runs: the tree may still write there.
    const std::string running = Run(Name("server", getpid()), 40 * kDay);
    // Not a run's name, or not a folder: never touched.
    const std::string notes = Run("notes", 40 * kDay);
    const std::string link = runs_ + "/" + Name("link", ended);
    ASSERT_EQ(symlink(notes.c_str(), link.c_str()), 0);
    Age(link, 40 * kDay);

    EXPECT_EQ(RemoveOldRuns(runs_, kNow), 2u);
    EXPECT_FALSE(Exists(old));
    EXPECT_FALSE(Exists(taken));
    for (const std::string& kept : {recent, running, notes, link, notes + "/p-1.report"})
        EXPECT_TRUE(Exists(kept)) << kept;
}

TEST_F(OldRunsTest, KeepsOnlyTheNewestBeyondTheCount) {
    const pid_t ended = EndedProcess();
    std::vector<std::string> folders;
    for (int i = 0; i < 6; ++i) {
        std::string program = "t";
        program += std::to_string(i);
        // Ages run from 0 to 300 seconds, far below 14 days, so only the count of 4 decides and t4
        // and t5 go.
        folders.push_back(Run(Name(program, ended), i * 60));
    }
    EXPECT_EQ(RemoveOldRuns(runs_, kNow, RunKeeping{14 * kDay, 4}), 2u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(Exists(folders[i]), i < 4) << folders[i];
}

TEST_F(OldRunsTest, LeavesAFolderHoldingMoreThanFilesWithoutItsFiles) {
    const std::string old = Run(Name("make", EndedProcess()), 20 * kDay);
    ASSERT_EQ(mkdir((old + "/inner").c_str(), 0700), 0);
    // Making the inner folder has just renewed the time, so the age is set again; otherwise the
    // run would count as recent and be left whole.
    Age(old, 20 * kDay);
    EXPECT_EQ(RemoveOldRuns(runs_, kNow), 0u);
    EXPECT_TRUE(Exists(old + "/inner"));
    EXPECT_FALSE(Exists(old + "/p-1.report"));
}

}  // namespace
}  // namespace zindle::run
