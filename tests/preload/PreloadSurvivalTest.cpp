// The preload under hostile and unlucky programs: each case runs the survival host once
// without the preload (glibc's own answer, stated beside ours) and once under the preload in
// every method, each run a process of its own. Under the preload a program must survive
// what glibc survives, and where glibc ends the program on damage, the preload reports the
// damage and harms no other block.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Finished asks for exit status 0, not merely for no signal. Aborted asks for death by SIGABRT, so
// a run ended by any other signal, such as SIGSEGV, matches neither.
enum class Ending { Finished, Aborted };

// Each text is searched for on its own, so neither order nor repetition is checked, and an empty
// list asks for nothing.
struct Expected {
    Ending ending = Ending::Finished;
    std::vector<std::string> output;       // lines the run prints
    std::vector<std::string> messages;     // texts on standard error
    std::vector<std::string> notMessages;  // texts that may not appear there
};

struct HostRun {
    // The wait status as std::system gives it, not an exit code: read it through WIFSIGNALED,
    // WTERMSIG and WEXITSTATUS.
    int status = 0;
    std::string output;
    std::string errors;
    // Stays empty in runs without the preload, where no report is asked for.
    std::string report;
};

struct SurvivalCase {
    const char* name;
    std::vector<std::string> arguments;  // "@A" and "@B": the two copies of the module
    Expected glibc;
    Expected preload;
    // Further checks of the exit report, under the preload.
    std::function<void(const HostRun&)> checkReport;
};

// The constants from here to kCases are set in the order they stand in: kModule is built from
// kBin, and kCases copies kModule and kForkingModule, so none may move below its users.
const char* const kBinSetting = std::getenv("ZINDLE_BIN_DIR");
const std::string kBin = kBinSetting != nullptr ? kBinSetting : ".";
const std::string kModule = kBin + "/libzindle_survival_module.so";
const std::string kForkingModule = kBin + "/libzindle_survival_forking_module.so";
// Goes to the host as an argument and comes back as the expected allocation and release count of
// each module copy, so both sides change together.
constexpr int kModuleRounds = 10000;

// A file that is missing or empty gives an empty string rather than an error.
std::string Slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The allocation and release counts of a module's row in the exit report, or -1, -1.
std::pair<long, long> ModuleCounts(const std::string& report, const std::string& module) {
    // The module name goes into the pattern as it stands, so callers escape its dots. It must
    // begin a line; two bracketed columns are skipped and the third holds the counts:
    // "libsurv_a.so <x> <y> <10000, 9999>" gives 10000 and 9999.
    const std::regex row("(^|\n)" + module + R"( +<[^>]*> +<[^>]*> +< *(\d+), *(\d+)>)");
    std::smatch match;
    if (!std::regex_search(report, match, row))
        return {-1, -1};
    // Group 1 is the line start, so the counts are groups 2 and 3.
    return {std::stol(match[2]), std::stol(match[3])};
}

// Serves both sides of a case: under the preload it also demands silence, since any "Zindle
// preload" message on standard error fails the run.
const Expected kSurvives{Ending::Finished, {"finished"}, {}, {"Zindle preload"}};

// Damage before a block: glibc ends the program; the preload reports it with the module
// that allocated the block and releases the block, no neighbour touched.
Expected UnderrunReported() {
    // The texts ruled out matter as much as those asked for: damage before the block must not be
    // taken for an unknown pointer, a second release or an overrun, nor may the block be kept
    // back.
    return {
        Ending::Finished,
        {"neighbours overwritten: 0", "neighbours overwritten after more blocks: 0", "finished"},
        {"Memory Corruption before the start of block 0x",
         "allocated by zindle_preload_survival_host"},
        {"no live block", "released again", "after the end", "kept"}};
}

// Asks for the SIGABRT alone; cases that also hold glibc to its wording spell out their own
// expectation.
const Expected kGlibcAborts{Ending::Aborted, {}, {}, {}};
const Expected kGlibcUnderrunSurvives{
    Ending::Finished,
    {"neighbours overwritten: 0", "neighbours overwritten after more blocks: 0", "finished"},
    {},
    {}};

// A module without a row reads as -1, which fails both comparisons; the first then prints the
// whole report.
void CheckModuleCounts(const HostRun& run) {
    for (const char* module : {"libsurv_a\\.so", "libsurv_b\\.so"}) {
        const auto [allocations, releases] = ModuleCounts(run.report, module);
        EXPECT_EQ(allocations, kModuleRounds) << module << "\n" << run.report;
        EXPECT_EQ(releases, kModuleRounds) << module;
    }
}

// None of these alignments is a power of two. The first two calls still answer an aligned block,
// while posix_memalign refuses with 22, EINVAL on Linux. Both sides of the case use this list, so
// the preload must answer just as glibc does.
std::vector<std::string> AlignedLines() {
    std::vector<std::string> lines;
    for (const char* alignment : {"0", "3", "12", "24", "48"}) {
        lines.push_back(std::string("memalign(") + alignment + "): aligned block");
        lines.push_back(std::string("aligned_alloc(") + alignment + "): aligned block");
        lines.push_back(std::string("posix_memalign(") + alignment + "): 22");
    }
    return lines;
}

// Each row gives the name, the host's arguments, what glibc does, what the preload must do, and a
// report check or null. The two expectations may differ on purpose: realloc of a freed block
// answers a block under glibc and null under the preload. Names become part of the test names, so
// they must be unique and hold only letters and digits.
const std::vector<SurvivalCase> kCases = {
    {"ForkDlopenMalloc", {"fork-dlopen-malloc", kModule}, kSurvives, kSurvives, nullptr},
    {"ConstructorForks", {"constructor-forks", kForkingModule}, kSurvives, kSurvives, nullptr},
    {"UnderrunThenRealloc",
     {"underrun-realloc"},
     {Ending::Aborted, {}, {"realloc(): invalid old size"}, {}},
     {Ending::Finished,
      {"realloc answered a block", "neighbours overwritten: 0", "finished"},
      {"Memory Corruption before the start of block 0x",
       "allocated by zindle_preload_survival_host"},
      {"after the end"}},
     nullptr},
    {"UnderrunOneByte", {"underrun", "1"}, kGlibcAborts, UnderrunReported(), nullptr},
    {"UnderrunEightBytes", {"underrun", "8"}, kGlibcAborts, UnderrunReported(), nullptr},
    {"UnderrunNineBytes", {"underrun", "9"}, kGlibcAborts, UnderrunReported(), nullptr},
    {"UnderrunSixteenBytes", {"underrun", "16"}, kGlibcAborts, UnderrunReported(), nullptr},
    {"ZeroFourBytesBefore",
     {"byte-before", "4"},
     kGlibcUnderrunSurvives,
     UnderrunReported(),
     nullptr},
    {"ZeroEightBytesBefore",
     {"byte-before", "8"},
     {Ending::Aborted, {}, {"free(): invalid pointer"}, {}},
     UnderrunReported(),
     nullptr},
    // The damage is the block before's: the next block is not taken for a second release.
    {"OverrunIntoNextHeader",
     {"overrun-neighbour"},
     {Ending::Finished, {"next block's bytes intact: yes", "finished"}, {}, {}},
     {Ending::Finished,
      {"next block's bytes intact: yes", "finished"},
      {"Memory Corruption after the end of block 0x", "Memory Corruption before the start"},
      {"no live block", "released again"}},
     nullptr},
    {"ReallocOfFreedBlock",
     {"realloc-freed"},
     {Ending::Finished, {"realloc of a freed block answered a block", "finished"}, {}, {}},
     {Ending::Finished,
      {"realloc of a freed block answered null", "finished"},
      {"Zindle preload: block 0x", "resized", "nothing done"},
      {}},
     nullptr},
    {"DoubleFreeAfterChurn",
     {"double-free-churn"},
     {Ending::Aborted, {}, {"free(): double free detected"}, {}},
     {Ending::Finished, {"finished"}, {"Zindle preload: block 0x", "nothing freed"}, {}},
     nullptr},
    {"OddAlignments",
     {"memalign-odd"},
     {Ending::Finished, AlignedLines(), {}, {}},
     {Ending::Finished, AlignedLines(), {}, {"Zindle preload"}},
     nullptr},
    {"SparseCalloc",
     {"calloc-sparse", "1024"},
     {Ending::Finished, {"zero: yes", "resident grew under 64 MB: yes"}, {}, {}},
     {Ending::Finished, {"zero: yes", "resident grew under 64 MB: yes"}, {}, {}},
     nullptr},
    // Beyond the core's 32-bit sizes: glibc's own calloc.
    {"SparseCallocBeyondCore",
     {"calloc-sparse", "4608"},
     {Ending::Finished, {"zero: yes", "resident grew under 64 MB: yes"}, {}, {}},
     {Ending::Finished, {"zero: yes", "resident grew under 64 MB: yes"}, {}, {"Zindle preload"}},
     nullptr},
    {"CallocOfReusedMemory",
     {"calloc-reused"},
     {Ending::Finished, {"zero: yes"}, {}, {}},
     {Ending::Finished, {"zero: yes"}, {}, {}},
     nullptr},
    {"LargeRequestsOutOfMemory",
     {"oom-xl"},
     {Ending::Finished, {"refused: some", "exceptions thrown: 0", "allocates again: yes"}, {}, {}},
     {Ending::Finished,
      {"refused: some", "exceptions thrown: 0", "allocates again: yes"},
      {},
      {"cannot allocate"}},
     nullptr},
    {"ModulesAtTheSameAddresses",
     {"modules-reload", "@A", "@B", std::to_string(kModuleRounds)},
     kSurvives,
     kSurvives,
     CheckModuleCounts},
};

// "glibc" stands for the run without the preload; the others are passed on as ZINDLE_METHOD.
const char* const kMethods[] = {"glibc", "custom", "private", "crt"};

// GoogleTest finds this by argument-dependent lookup, so it must stay in SurvivalCase's namespace;
// without it a failure would show the struct as raw bytes.
void PrintTo(const SurvivalCase& survival, std::ostream* out) {
    *out << survival.name;
}

class PreloadSurvival : public ::testing::TestWithParam<std::tuple<SurvivalCase, const char*>> {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "zindle-survival-XXXXXX").string();
        // mkdtemp writes the final name over the X's, hence the writable string. If it fails, the
        // test body is skipped.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // Two files of the same content, so that the loader takes them for two modules and each
        // can have its own row in the report.
        fs::copy_file(kModule, folder / "libsurv_a.so");
        fs::copy_file(kModule, folder / "libsurv_b.so");
        // Every method counts a release exactly, so a module whose blocks all came back would
        // be left out of the report: its rows are kept for the counts to be read.
        std::ofstream(folder / "settings.reg")
            << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarvik\\Vorpel\\Zindle\\Config]\n"
               "\"SuppressZeroedContexts\"=dword:00000000\n";
    }
    // Runs after failures too, so the host's files are gone by then; the failure messages carry
    // its output and errors instead.
    void TearDown() override { fs::remove_all(folder); }

    HostRun RunHost(const SurvivalCase& survival, const std::string& method) {
        // The host starts inside the test's folder, which is why the settings, report and output
        // files can go by bare names.
        std::string command = "cd '" + folder.string() + "' && ";
        if (method != "glibc") {
            // Set in front of exec, these reach the host while the shell itself runs without the
            // preload.
            command += "ZINDLE_METHOD=" + method + " ZINDLE_REGISTRY=settings.reg" +
                       " ZINDLE_REPORT=report.txt LD_PRELOAD='" + kBin + "/libzindle-preload.so' ";
        }
        // With exec the host takes the shell's place, so its death by a signal shows in the
        // status. A shell left waiting would turn an abort, signal 6, into the plain exit code
        // 134.
        command += "exec '" + kBin + "/zindle_preload_survival_host'";
        for (const std::string& argument : survival.arguments) {
            // The folder is not known when kCases is built, so the placeholders become paths only
            // here.
            if (argument == "@A" || argument == "@B")
                command +=
                    " '" +
                    (folder / (argument == "@A" ? "libsurv_a.so" : "libsurv_b.so")).string() + "'";
            else
                command += " '" + argument + "'";
        }
        command += " > out.txt 2> err.txt";
        HostRun run;
        // Returns once the host has ended, so the files are read after that.
        run.status = std::system(command.c_str());
        run.output = Slurp(folder / "out.txt");
        run.errors = Slurp(folder / "err.txt");
        run.report = Slurp(folder / "report.txt");
        return run;
    }

    fs::path folder;
};

TEST_P(PreloadSurvival, AnswersAsExpected) {
    const auto& [survival, method] = GetParam();
    const bool glibc = std::string(method) == "glibc";
    const Expected& expected = glibc ? survival.glibc : survival.preload;
    const HostRun run = RunHost(survival, method);
    const std::string shown = "\n--- output:\n" + run.output + "--- errors:\n" + run.errors;

    // The signal number means something only once WIFSIGNALED holds, so that is asked first.
    if (expected.ending == Ending::Aborted) {
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT)
            << "status " << run.status << shown;
    } else {
        // Fatal, because the exit status below has no meaning for a run a signal ended. SIGALRM is
        // shown as a hang.
        ASSERT_FALSE(WIFSIGNALED(run.status))
            << "ended by signal " << WTERMSIG(run.status)
            << (WTERMSIG(run.status) == SIGALRM ? " (hung)" : "") << shown;
        EXPECT_EQ(WEXITSTATUS(run.status), 0) << shown;
    }
    // The added newline pins the line's end but not its start: "zero: yes" is not found in "zero:
    // yes, mostly".
    for (const std::string& line : expected.output)
        EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << line << shown;
    for (const std::string& text : expected.messages)
        EXPECT_NE(run.errors.find(text), std::string::npos) << text << shown;
    for (const std::string& text : expected.notMessages)
        EXPECT_EQ(run.errors.find(text), std::string::npos) << text << shown;
    if (!glibc && survival.checkReport)
        survival.checkReport(run);
}

// Every case runs with every method, giving names such as UnderrunOneByte_crt.
INSTANTIATE_TEST_SUITE_P(EveryMethod, PreloadSurvival,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::ValuesIn(kMethods)),
                         [](const ::testing::TestParamInfo<PreloadSurvival::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param);
                         });

}  // namespace
