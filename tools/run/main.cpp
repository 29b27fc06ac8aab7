// zindle-run: starts a program with libzindle-preload.so in front of its allocator and the
// launcher's choices in the environment the preload reads, passes on the signals sent to it,
// waits for the program and ends as the program ended. The reports of the tree's other
// processes gather in the run's folder and are named, one line each, at the end.
#include <limits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ExitLeaks.h"
#include "Folders.h"
#include "ProgramCheck.h"
#include "RunEnvironment.h"
#include "RunOptions.h"
#include "TreeReports.h"
#include "settings/SettingsTable.h"

using zindle::run::RunOptions;

namespace {

constexpr char kPreloadName[] = "libzindle-preload.so";

// The signals passed on to the program when someone sends them to the launcher. Those the
// terminal sends to its whole foreground group (an interrupt, a hang-up) reach the program
// by themselves and are not sent twice.
constexpr int kForwardedSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                     SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};

volatile sig_atomic_t programProcess = 0;

void ForwardSignal(int signal, siginfo_t* info, void*) {
    const bool sentByAProcess = info != nullptr && info->si_code <= 0;
    if (sentByAProcess && programProcess > 0 && info->si_pid != programProcess)
        kill(programProcess, signal);
}

std::string OwnFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    std::string folder(path, static_cast<std::size_t>(length));
    return folder.substr(0, folder.find_last_of('/'));
}

bool IsFile(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Beside the launcher in the build tree; in the library folder's zindle/ after install.
std::string FindPreload() {
    const std::string folder = OwnFolder();
    const std::string candidates[] = {folder + "/" + kPreloadName,
                                      folder + "/" ZINDLE_RUN_BIN_TO_LIB "/" + kPreloadName};
    for (const std::string& candidate : candidates) {
        if (IsFile(candidate)) {
            char resolved[PATH_MAX];
            if (realpath(candidate.c_str(), resolved) != nullptr)
                return resolved;
        }
    }
    return {};
}

void SetEnvironment(const RunOptions& options, const std::string& preload,
                    const std::string& runFolder, const std::string& leakRecord) {
    const char* previous = std::getenv("LD_PRELOAD");
    std::string preloads = preload;
    if (previous != nullptr && previous[0] != '\0')
        preloads += std::string(":") + previous;
    setenv("LD_PRELOAD", preloads.c_str(), 1);
    for (const zindle::run::EnvironmentChange& change :
         zindle::run::PreloadEnvironment(options, runFolder, leakRecord, getpid())) {
        if (change.value)
            setenv(change.name, change.value->c_str(), 1);
        else
            unsetenv(change.name);
    }
}

// Checks and prepares, before the program starts, everything the options ask to keep.
bool PrepareDestinations(RunOptions& options, std::string& error) {
    if (options.logFolder.empty())
        options.logFolder = zindle::settings::kLogFolder.defaultValue;
    options.logFolder = zindle::run::Absolute(options.logFolder);
    if (options.log && !zindle::run::PrepareLogFolder(options.logFolder, error))
        return false;
    options.settings = zindle::run::Absolute(options.settings);
    if (!options.leaksJson.empty())
        options.leaksJson = zindle::run::Absolute(options.leaksJson);
    if (zindle::run::ReportIsFile(options)) {
        options.report = zindle::run::Absolute(options.report);
        if (!zindle::run::CheckReportFile(options.report, error))
            return false;
    }
    return true;
}

[[noreturn]] void StartProgram(RunOptions& options, const std::string& preload,
                               const std::string& runFolder, const std::string& leakRecord,
                               const sigset_t& originalMask) {
    signal(SIGPIPE, SIG_DFL);
    SetEnvironment(options, preload, runFolder, leakRecord);
    std::vector<char*> arguments;
    for (std::string& argument : options.program)
        arguments.push_back(argument.data());
    arguments.push_back(nullptr);
    sigprocmask(SIG_SETMASK, &originalMask, nullptr);
    execvp(arguments[0], arguments.data());
    std::fprintf(stderr, "zindle-run: cannot run %s: %s\n", arguments[0], std::strerror(errno));
    _exit(127);
}

// Waits for the program, reaping on the way the orphans of the tree that came to the
// launcher; true with its status.
bool WaitForProgram(pid_t program, int* status) {
    for (;;) {
        int any = 0;
        const pid_t ended = waitpid(-1, &any, 0);
        if (ended == program) {
            *status = any;
            return true;
        }
        if (ended < 0 && errno != EINTR)
            return false;
    }
}

// Whether processes of the tree still run after the program: orphans come to the launcher,
// so any child left is one.
bool TreeStillRuns() {
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(-1, &status, WNOHANG)) > 0) {
    }
    return reaped == 0;
}

// Ends the launcher as the program ended: by the same signal (so that the shell says
// "Segmentation fault" as it would have), else with its exit status.
int EndLikeTheProgram(int status) {
    if (!WIFSIGNALED(status))
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    const int signal = WTERMSIG(status);
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // the program's core, if any, is the one that counts
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    return 128 + signal;
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions options;
    std::string error;
    if (!zindle::run::ParseRunOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "zindle-run: %s\n%s", error.c_str(), zindle::run::RunUsage().c_str());
        return 2;
    }
    if (options.action == RunOptions::Action::Help) {
        std::fputs(zindle::run::RunUsage().c_str(), stdout);
        return 0;
    }
    if (options.action == RunOptions::Action::Version) {
        std::puts("zindle-run " ZINDLE_VERSION);
        return 0;
    }
    const std::string preload = FindPreload();
    if (preload.empty() || preload.find_first_of(": ") != std::string::npos) {
        std::fprintf(stderr, "zindle-run: %s not found beside the launcher or unusable\n",
                     kPreloadName);
        return 2;
    }
    if (!PrepareDestinations(options, error)) {
        std::fprintf(stderr, "zindle-run: %s\n", error.c_str());
        return 2;
    }
    const std::string programPath = zindle::run::FindProgram(options.program[0]);
    const std::string uncovered = zindle::run::WhyUncovered(programPath);
    if (!uncovered.empty()) {
        std::fprintf(stderr, "zindle-run: %s %s; it runs without Zindle\n", programPath.c_str(),
                     uncovered.c_str());
    }
    std::string runFolder;
    if (!zindle::run::ReportIsNone(options) &&
        !zindle::run::MakeRunFolder(options.program[0], runFolder, error)) {
        std::fprintf(stderr, "zindle-run: %s\n", error.c_str());
        return 2;
    }

    const std::string leakRecord = zindle::run::MakeLeakRecordFile();

    // Orphans of the tree come to the launcher rather than to init, so that it can tell
    // whether any process of the tree still runs when the program has ended.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t forwarded;
    sigemptyset(&forwarded);
    for (const int signal : kForwardedSignals)
        sigaddset(&forwarded, signal);
    sigset_t originalMask;
    sigprocmask(SIG_BLOCK, &forwarded, &originalMask);

    const pid_t program = fork();
    if (program < 0) {
        std::perror("zindle-run: fork");
        return 2;
    }
    if (program == 0)
        StartProgram(options, preload, runFolder, leakRecord, originalMask);

    programProcess = program;
    struct sigaction forward {};
    forward.sa_sigaction = &ForwardSignal;
    forward.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&forward.sa_mask);
    for (const int signal : kForwardedSignals)
        sigaction(signal, &forward, nullptr);
    // A reader of the launcher's messages that went away costs the messages, not the status.
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_SETMASK, &originalMask, nullptr);

    int status = 0;
    if (!WaitForProgram(program, &status)) {
        std::perror("zindle-run: waitpid");
        return 2;
    }
    const bool exitRan = zindle::run::ReportLeaks(options, leakRecord);
    if (WIFSIGNALED(status) && !zindle::run::ReportIsNone(options)) {
        std::fprintf(stderr, "zindle-run: %s ended by signal %d (%s)%s\n",
                     options.program[0].c_str(), WTERMSIG(status), strsignal(WTERMSIG(status)),
                     exitRan ? "" : " before its report");
    }
    if (!runFolder.empty()) {
        const zindle::run::TreeReports reports =
            zindle::run::GatherTreeReports(runFolder, static_cast<int>(program));
        std::fputs(zindle::run::DescribeTreeReports(reports, runFolder).c_str(), stderr);
        if (TreeStillRuns()) {
            std::fprintf(stderr,
                         "zindle-run: processes of the tree still run; their reports will go to "
                         "%s/\n",
                         runFolder.c_str());
        } else if (reports.reportFiles == 0) {
            rmdir(runFolder.c_str());
        }
    }
    std::fflush(stderr);
    return EndLikeTheProgram(status);
}
