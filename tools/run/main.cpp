// zindle-run: starts a program with libzindle-preload.so in front of its allocator and the
// launcher's choices in the environment the preload reads, waits for it and answers its exit
// status. The reports of the tree's other processes land in one folder, named afterwards.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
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
#include "RunOptions.h"

using zindle::run::RunOptions;

namespace {

constexpr char kPreloadName[] = "libzindle-preload.so";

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

std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

bool MakeFolder(const std::string& path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

int CountReports(const std::string& folder) {
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr)
        return 0;
    int count = 0;
    while (dirent* entry = readdir(directory)) {
        if (std::strncmp(entry->d_name, "zindle-report-", 14) == 0)
            ++count;
    }
    closedir(directory);
    return count;
}

void SetEnvironment(const RunOptions& options, const std::string& preload,
                    const std::string& childReports, const std::string& leakRecord) {
    const char* previous = std::getenv("LD_PRELOAD");
    std::string preloads = preload;
    if (previous != nullptr && previous[0] != '\0')
        preloads += std::string(":") + previous;
    setenv("LD_PRELOAD", preloads.c_str(), 1);
    // Without a settings file of the user's, the launcher's defaults hold: pools, no log.
    const bool defaults = options.settings.empty();
    if (!options.method.empty() || defaults)
        setenv("ZINDLE_METHOD", options.method.empty() ? "custom" : options.method.c_str(), 1);
    else
        unsetenv("ZINDLE_METHOD");
    if (options.log || defaults)
        setenv("ZINDLE_LOG", options.log ? "1" : "0", 1);
    else
        unsetenv("ZINDLE_LOG");
    if (options.log && !options.logFolder.empty())
        setenv("ZINDLE_LOG_DIR", options.logFolder.c_str(), 1);
    else
        unsetenv("ZINDLE_LOG_DIR");
    if (!options.settings.empty())
        setenv("ZINDLE_REGISTRY", options.settings.c_str(), 1);
    setenv("ZINDLE_REPORT", options.report.c_str(), 1);
    if (!childReports.empty())
        setenv("ZINDLE_REPORT_DIR", childReports.c_str(), 1);
    else
        unsetenv("ZINDLE_REPORT_DIR");
    if (!leakRecord.empty())
        setenv("ZINDLE_LEAKS", leakRecord.c_str(), 1);
    else
        unsetenv("ZINDLE_LEAKS");
    if (options.stackDepth != 0)
        setenv("ZINDLE_STACK_DEPTH", std::to_string(options.stackDepth).c_str(), 1);
    else
        unsetenv("ZINDLE_STACK_DEPTH");
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions options;
    std::string error;
    if (!zindle::run::ParseRunOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "zindle-run: %s\n%s", error.c_str(), zindle::run::kRunUsage);
        return 2;
    }
    if (options.action == RunOptions::Action::Help) {
        std::fputs(zindle::run::kRunUsage, stdout);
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
    if (options.log) {
        if (options.logFolder.empty())
            options.logFolder = "zindle-logs";
        options.logFolder = Absolute(options.logFolder);
        if (!MakeFolder(options.logFolder)) {
            std::fprintf(stderr, "zindle-run: cannot create %s: %s\n", options.logFolder.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    options.settings = Absolute(options.settings);
    const bool reportIsFile =
        options.report != "stderr" && options.report != "window" && options.report != "none";
    if (reportIsFile)
        options.report = Absolute(options.report);

    // The tree's other reports: beside the log, else beside the report file, else in a
    // folder of their own, removed again when nothing was written there.
    std::string childReports;
    bool ownFolder = false;
    if (options.report == "none") {
        // No report for the program, none for its children either.
    } else if (options.log) {
        childReports = options.logFolder;
    } else if (reportIsFile) {
        childReports = options.report.substr(0, options.report.find_last_of('/'));
    } else {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern =
            std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
            "/zindle-run-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            childReports = buffer.data();
            ownFolder = true;
        }
    }

    if (!options.leaksJson.empty())
        options.leaksJson = Absolute(options.leaksJson);
    const std::string leakRecord = zindle::run::MakeLeakRecordFile();

    // Like system(): the terminal's interrupt goes to the program, the launcher waits.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldInt {
    }, oldQuit{};
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGQUIT, &ignore, &oldQuit);

    const pid_t child = fork();
    if (child < 0) {
        std::perror("zindle-run: fork");
        return 2;
    }
    if (child == 0) {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
        SetEnvironment(options, preload, childReports, leakRecord);
        setenv("ZINDLE_RUN_ROOT_PID", std::to_string(getpid()).c_str(), 1);
        std::vector<char*> arguments;
        for (std::string& argument : options.program)
            arguments.push_back(argument.data());
        arguments.push_back(nullptr);
        execvp(arguments[0], arguments.data());
        std::fprintf(stderr, "zindle-run: cannot run %s: %s\n", arguments[0], std::strerror(errno));
        _exit(127);
    }

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("zindle-run: waitpid");
            return 2;
        }
    }
    zindle::run::ReportLeaks(options, leakRecord);
    if (!childReports.empty()) {
        const int reports = CountReports(childReports);
        if (ownFolder && reports == 0)
            rmdir(childReports.c_str());
        else if (reports > 0)
            std::fprintf(stderr, "zindle-run: reports of %d other processes in %s\n", reports,
                         childReports.c_str());
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
