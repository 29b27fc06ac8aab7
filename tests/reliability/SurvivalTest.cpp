// The library in a hostile environment and under a careless client, each case in a host
// process of its own: the report at exit, out of memory, fork, FIFOs and links where the
// settings file and the log belong, a closed standard error, texts with line breaks and
// pointers the C run-time method never handed out. None may hang, crash or write where it
// should not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "settings/RegistryFormat.h"
#include "support/HostFolder.h"
#include "zindle/zindle.h"

namespace zindle::testing {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#else
constexpr bool kAddressSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif

constexpr int kTimedOut = 128 + SIGALRM;

std::string Settings(int method, bool logging, bool reportOnExit = false) {
    return settings::DwordLine("AllocationMode", static_cast<std::uint32_t>(method)) +
           settings::DwordLine("EnableLogging", logging ? 1 : 0) +
           settings::DwordLine("AutoGenerateReportOnExit", reportOnExit ? 1 : 0);
}

// The day's log file as the library names it (by the local date).
std::string DayLogName() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "ZindleLog_%02d_%02d_%04d.txt", local.tm_mon + 1,
                  local.tm_mday, local.tm_year + 1900);
    return name;
}

int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        count += 1;
    return count;
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string AsanOptions(const std::string& more) {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS=" + std::string(inherited != nullptr ? inherited : "") + ":" + more;
}

struct SurvivalCase {
    const char* name;
    const char* scenario;
    std::string settings;
    std::function<void(HostFolder&)> prepare;
    std::function<void(HostFolder&, const HostResult&)> check;
    std::vector<std::string> environment = {};
};

void PrintTo(const SurvivalCase& c, std::ostream* out) {
    *out << c.name;
}

// Every case ends with the host's own exit; none is cut short by the host's alarm.
void ExpectClean(const HostResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(Has(result.err, "Sanitizer")) << result.err;
}

void CheckLoaded(HostFolder&, const HostResult& result) {
    ExpectClean(result);
    EXPECT_EQ(result.out, "allocated 1\nreleased 1\ndone\n");
}

// The private heap serves a small request from a chunk it mapped before the exhaustion, so
// there only the large request, which needs a mapping of its own, must fail.
void CheckExhausted(HostFolder& host, const HostResult& result, bool smallFails) {
    ExpectClean(result);
    if (kSanitized) {
        // Only C++'s heap is exhausted there (see the host): what the system's allocator
        // serves may succeed, and what failed still said so.
        EXPECT_TRUE(Has(result.out, "exhausted-foreign 0\n")) << result.out;
        EXPECT_TRUE(Has(result.out, "exhausted-query 1 100\nexhausted-release 1\n"));
        EXPECT_TRUE(Has(result.out, "again-allocate 1\nagain-release 1\n")) << result.out;
        if (Has(result.out, "exhausted-allocate 0")) {
            EXPECT_TRUE(Has(result.err, "exhausted.cpp(2) : Zindle failed to allocate 200"));
        }
        EXPECT_TRUE(Has(host.LogText(), "under exhaustion"));
        return;
    }
    EXPECT_TRUE(Has(result.out, smallFails ? "exhausted-allocate 0\n" : "exhausted-allocate 1\n"))
        << result.out;
    EXPECT_TRUE(Has(result.out, "exhausted-large 0\nexhausted-foreign 0\n")) << result.out;
    EXPECT_TRUE(Has(result.out, "exhausted-query 1 100\nexhausted-release 1\n")) << result.out;
    EXPECT_TRUE(Has(result.out, "again-allocate 1\nagain-release 1\n")) << result.out;
    // The debugger messages and the log lines of the failures are written all the same.
    EXPECT_EQ(Has(result.err, "exhausted.cpp(2) : Zindle failed to allocate 200 bytes"), smallFails)
        << result.err;
    EXPECT_TRUE(Has(result.err, "exhausted.cpp(3) : Zindle failed to allocate 1048576 bytes"))
        << result.err;
    EXPECT_TRUE(Has(result.err, "exhausted.cpp(4) : Zindle failed to release memory"));
    const std::string log = host.LogText();
    EXPECT_EQ(Has(log, "ALLOCATE  addr=0x00000000, length=200 "), smallFails) << log;
    EXPECT_TRUE(Has(log, "ALLOCATE  addr=0x00000000, length=1048576")) << log;
    EXPECT_TRUE(Has(log, "under exhaustion"));
    EXPECT_TRUE(Has(log, "[exhausted.cpp, 5]"));
}

void CheckForeign(HostFolder&, const HostResult& result) {
    ExpectClean(result);
    for (const char* name :
         {"system", "interior", "odd", "stack", "one", "null-page", "released"}) {
        EXPECT_TRUE(Has(result.out, "query " + std::string(name) + " 0 0\n")) << name;
        EXPECT_TRUE(Has(result.out, "release " + std::string(name) + " 0\n")) << name;
    }
    EXPECT_TRUE(Has(result.out, "live 1 64\nrelease live 1\n")) << result.out;
    EXPECT_EQ(Count(result.err, "Zindle failed to release memory"), 7) << result.err;
}

std::vector<SurvivalCase> Cases() {
    std::vector<SurvivalCase> cases;
    // The exit report runs after the report of the run has built the survey's caches.
    for (int method : {ZINDLE_METHOD_CRT_HEAP, ZINDLE_METHOD_PRIVATE_HEAP, ZINDLE_METHOD_CUSTOM}) {
        static const char* const kNames[] = {"ExitReportCrt", "ExitReportPrivate",
                                             "ExitReportCustom"};
        cases.push_back({kNames[method], "exit-report", Settings(method, true, true), nullptr,
                         [](HostFolder&, const HostResult& result) {
                             ExpectClean(result);
                             EXPECT_EQ(result.out, "done\n");
                             EXPECT_EQ(Count(result.err, "Total Memory Quota:"), 2) << result.err;
                         }});
    }
    for (int method : {ZINDLE_METHOD_CRT_HEAP, ZINDLE_METHOD_PRIVATE_HEAP, ZINDLE_METHOD_CUSTOM}) {
        static const char* const kNames[] = {"ExhaustedCrt", "ExhaustedPrivate", "ExhaustedCustom"};
        cases.push_back({kNames[method],
                         "exhaust",
                         Settings(method, true),
                         nullptr,
                         [method](HostFolder& host, const HostResult& result) {
                             CheckExhausted(host, result, method != ZINDLE_METHOD_PRIVATE_HEAP);
                         },
                         {AsanOptions("allocator_may_return_null=1")}});
    }
    // With logging off too, so that the pools' and heaps' own locks are what a child meets.
    for (int method : {ZINDLE_METHOD_CRT_HEAP, ZINDLE_METHOD_PRIVATE_HEAP, ZINDLE_METHOD_CUSTOM}) {
        for (bool logging : {true, false}) {
            static const char* const kNames[2][3] = {
                {"ForkCrtQuiet", "ForkPrivateQuiet", "ForkCustomQuiet"},
                {"ForkCrt", "ForkPrivate", "ForkCustom"}};
            cases.push_back({kNames[logging][method], "fork", Settings(method, logging), nullptr,
                             [logging](HostFolder& host, const HostResult& result) {
                                 ExpectClean(result);
                                 EXPECT_EQ(result.out,
                                           "children-exited 100\nchildren-failed 0\n"
                                           "children-hung 0\n");
                                 EXPECT_EQ(Count(host.LogText(), "INFO     child\r\n"),
                                           logging ? 100 : 0);
                             }});
        }
    }
    cases.push_back({"SettingsFileIsFifo", "load", Settings(ZINDLE_METHOD_CUSTOM, false),
                     [](HostFolder& host) {
                         fs::remove(host.SettingsPath());
                         ASSERT_EQ(mkfifo(host.SettingsPath().c_str(), 0600), 0);
                     },
                     CheckLoaded});
    cases.push_back({"DayLogIsFifo", "load", Settings(ZINDLE_METHOD_CUSTOM, true),
                     [](HostFolder& host) {
                         fs::create_directory(host.LogFolder());
                         const fs::path day = host.LogFolder() / DayLogName();
                         ASSERT_EQ(mkfifo(day.c_str(), 0600), 0);
                     },
                     [](HostFolder& host, const HostResult& result) {
                         CheckLoaded(host, result);
                         EXPECT_TRUE(fs::is_fifo(host.LogFolder() / DayLogName()));
                     }});
    cases.push_back({"DayLogIsLink", "load", Settings(ZINDLE_METHOD_CUSTOM, true),
                     [](HostFolder& host) {
                         WriteWholeFile(host.Path() / "victim", "");
                         fs::create_directory(host.LogFolder());
                         fs::create_symlink(host.Path() / "victim",
                                            host.LogFolder() / DayLogName());
                     },
                     [](HostFolder& host, const HostResult& result) {
                         CheckLoaded(host, result);
                         EXPECT_EQ(ReadWholeFile(host.Path() / "victim"), "");
                     }});
    cases.push_back({"LogFolderIsLink", "load", Settings(ZINDLE_METHOD_CUSTOM, true),
                     [](HostFolder& host) {
                         const fs::path elsewhere = host.Path() / "elsewhere";
                         fs::create_directory(elsewhere);
                         WriteWholeFile(elsewhere / "old.txt", "keep me");
                         fs::last_write_time(
                             elsewhere / "old.txt",
                             fs::file_time_type::clock::now() - std::chrono::hours(24 * 100));
                         fs::create_directory_symlink(elsewhere, host.LogFolder());
                     },
                     [](HostFolder& host, const HostResult& result) {
                         CheckLoaded(host, result);
                         EXPECT_EQ(ReadWholeFile(host.Path() / "elsewhere" / "old.txt"), "keep me");
                         EXPECT_FALSE(fs::exists(host.Path() / "elsewhere" / DayLogName()));
                     }});
    cases.push_back({"LogFolderNotWritableForOthers", "umask0",
                     Settings(ZINDLE_METHOD_CUSTOM, true), nullptr,
                     [](HostFolder& host, const HostResult& result) {
                         CheckLoaded(host, result);
                         struct stat status {};
                         ASSERT_EQ(stat(host.LogFolder().c_str(), &status), 0);
                         EXPECT_EQ(status.st_mode & S_IWOTH, 0u);
                         EXPECT_TRUE(Has(host.LogText(), "INFO     loaded"));
                     }});
    cases.push_back({"StandardErrorClosed", "closed-stderr", Settings(ZINDLE_METHOD_CUSTOM, true),
                     nullptr, [](HostFolder& host, const HostResult& result) {
                         ExpectClean(result);
                         long long descriptor = -1;
                         ASSERT_EQ(std::sscanf(result.out.c_str(), "logfd %lld", &descriptor), 1);
                         EXPECT_GT(descriptor, 2);
                         EXPECT_FALSE(Has(host.LogText(), "failed to release"));
                     }});
    cases.push_back({"ForgedLines", "forged", Settings(ZINDLE_METHOD_CUSTOM, true), nullptr,
                     [](HostFolder& host, const HostResult& result) {
                         ExpectClean(result);
                         const std::string log = host.LogText();
                         // Every call's line holds its text escaped, so no text starts a line.
                         EXPECT_TRUE(Has(log, "INFO     one\\r\\n01/01/2026 00:00:00.000  System"))
                             << log;
                         EXPECT_TRUE(Has(log, "INFO     tab\\there bell\\x07 end\\x7f\r\n"));
                         EXPECT_TRUE(Has(log, "[name.cpp\\nERROR forged, 3]\r\n"));
                         EXPECT_TRUE(Has(log, "[name.cpp\\rERROR forged, 4]\r\n"));
                         EXPECT_EQ(Count(log, "forged"), 3);
                         EXPECT_EQ(Count(log, "\n"), Count(log, "\r\n"));
                         EXPECT_EQ(Count(log, "\r"), Count(log, "\r\n"));
                         EXPECT_FALSE(Has(log, "\t"));
                     }});
    cases.push_back({"ForeignPointersCrt", "foreign", Settings(ZINDLE_METHOD_CRT_HEAP, false),
                     nullptr, CheckForeign});
    return cases;
}

class SurvivalTest : public ::testing::TestWithParam<SurvivalCase> {};

TEST_P(SurvivalTest, EndsCleanly) {
    const SurvivalCase& c = GetParam();
    if (kAddressSanitized && std::string(c.scenario) == "fork") {
        // This compiler's address-sanitizer run-time takes no lock of its own allocator around
        // a fork, so a child can hang in its malloc whatever the library does (gdb: in
        // SizeClassAllocator64::GetFromAllocator); the plain and thread-sanitizer builds run
        // these cases.
        GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe here";
    }
    if (kThreadSanitized && std::string(c.name).rfind("ForkCrt", 0) == 0) {
        // The same holds for the thread sanitizer's allocator, which the C run-time method's
        // child calls: now and then the child hangs in its free, on a lock of one of its size
        // classes that a parent thread held at the fork (gdb: SizeClassAllocator64::
        // ReturnToAllocator). The pools and the private heap ask it for nothing there.
        GTEST_SKIP() << "the thread sanitizer's allocator is not fork-safe here";
    }
    HostFolder host("zindle-survival-host");
    host.WriteSettings(c.settings);
    if (c.prepare)
        c.prepare(host);
    const HostResult result = host.Run({c.scenario}, "", c.environment);
    ASSERT_NE(result.exitCode, kTimedOut) << "the host hung";
    c.check(host, result);
}

INSTANTIATE_TEST_SUITE_P(Cases, SurvivalTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The exit report once more under memcheck, which sees what the plain build does not: every
// read and write of memory the library has already given back.
TEST(SurvivalMemcheckTest, ExitReportTouchesNoFreedMemory) {
    const char* const valgrind = "/usr/bin/valgrind";
    if (kSanitized || access(valgrind, X_OK) != 0)
        GTEST_SKIP() << "memcheck runs in the plain build where valgrind is installed";
    HostFolder host("zindle-survival-host");
    host.WriteSettings(Settings(ZINDLE_METHOD_CUSTOM, false, true));
    const HostResult result = host.Run({"exit-report"}, "", {},
                                       {valgrind, "-q", "--error-exitcode=99", "--leak-check=no"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Count(result.err, "Total Memory Quota:"), 2);
}

}  // namespace
}  // namespace zindle::testing
