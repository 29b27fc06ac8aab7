#include "preload/ExitReport.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/MemoryManager.h"
#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "platform/posix/Diagnostics.h"
#include "platform/posix/WriteAll.h"
#include "preload/ExitSummary.h"
#include "preload/ModuleContexts.h"
#include "preload/Runtime.h"
#include "report/MemoryReportDialog.h"
#include "settings/SettingsTable.h"

namespace zindle::preload {
namespace {

using settings::ReportWord;

// The launcher's word for where the report goes; without one, the library's own setting.
bool destinationNamed = false;
ReportWord destination = ReportWord::None;
char reportFile[PATH_MAX] = {};
char treeFolder[PATH_MAX] = {};
long rootProcess = 0;
// The process whose memory this is: set at start and by fork in the child. A vfork child
// sees its parent's value, which is not its own id.
std::atomic<int> owningProcess{0};

bool CopyEnvironment(const char* name, char* target) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0' || std::strlen(value) >= PATH_MAX)
        return false;
    std::strcpy(target, value);
    return true;
}

void RecordForkedChild() {
    owningProcess.store(static_cast<int>(getpid()), std::memory_order_relaxed);
}

void Say(const std::string& message) {
    platform::posix::WriteDiagnostics(message.data(), message.size());
}

// Writes `text` into a file opened with `flags`; answers errno, or 0. A link in the file's
// place is never followed.
int WriteFile(const char* path, int flags, unsigned mode, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, mode);
    if (fd < 0)
        return errno;
    const bool complete = platform::posix::WriteAll(fd, text.data(), text.size()) == text.size();
    const int error = complete ? 0 : (errno != 0 ? errno : EIO);
    close(fd);
    return error;
}

// A file that must not exist yet, so that nothing put there beforehand can redirect the text.
int WriteNewFile(const std::string& path, const std::string& text) {
    return WriteFile(path.c_str(), O_EXCL, 0600, text);
}

// The file the user named replaces what was there.
int ReplaceFile(const char* path, const std::string& text) {
    return WriteFile(path, O_TRUNC, 0644, text);
}

// The executable's file name, with anything but letters, digits and ".+-_" made "_", for the
// name of a report file.
std::string ProgramName() {
    char path[PATH_MAX];
    if (platform::HostExecutablePath(path, sizeof path) == 0)
        return "program";
    const char* slash = std::strrchr(path, '/');
    std::string name(slash != nullptr ? slash + 1 : path);
    for (char& c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == '_';
        if (!plain)
            c = '_';
    }
    return name.empty() ? std::string("program") : name;
}

// A figure of /proc/self/status in kB ("VmHWM:", "VmRSS:"), in bytes; 0 when unknown.
std::uint64_t StatusBytes(const char* text, const char* key) {
    const char* found = std::strstr(text, key);
    if (found == nullptr)
        return 0;
    return std::strtoull(found + std::strlen(key), nullptr, 10) * 1024u;
}

ProcessFigures GatherFigures(const std::string& program) {
    ProcessFigures figures;
    figures.program = program.c_str();
    figures.processId = static_cast<int>(getpid());
    figures.faultsFound = platform::posix::DebugMessagesSent();
    char status[4096] = {};
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::size_t filled = 0;
        ssize_t got = 0;
        while (filled + 1 < sizeof status &&
               (got = read(fd, status + filled, sizeof status - 1 - filled)) > 0)
            filled += static_cast<std::size_t>(got);
        close(fd);
        figures.peakResidentBytes = StatusBytes(status, "VmHWM:");
        figures.residentBytes = StatusBytes(status, "VmRSS:");
    }
    return figures;
}

const char* SummaryName(std::uint32_t context) {
    return ModuleNameOf(context);
}

// A file in the tree's folder named after this process; another number is added when a
// process of the same id (ids come round again) wrote there first. Answers errno, or 0.
int WriteIntoTreeFolder(const std::string& stem, const char* suffix, const std::string& text,
                        std::string* path) {
    int error = 0;
    for (int attempt = 1; attempt < 100; ++attempt) {
        *path = std::string(treeFolder) + "/" + stem +
                (attempt == 1 ? std::string() : "." + std::to_string(attempt)) + suffix;
        error = WriteNewFile(*path, text);
        if (error != EEXIST)
            return error;
    }
    return error;
}

// A private folder of its own in the temporary folder, for a report whose place is gone.
std::string FallbackFolder() {
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
        "/zindle-reports-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        return {};
    return pattern;
}

// Another process of the tree: its report and its one line into the tree's folder.
void WriteTreeReport(const std::string& text, const ProcessFigures& figures,
                     const StatisticsSnapshot& snapshot) {
    const std::string stem = std::string(figures.program) + "-" + std::to_string(figures.processId);
    std::string path;
    int error = WriteIntoTreeFolder(stem, ".report", text, &path);
    if (error == 0) {
        const std::string summaryStem = path.substr(std::strlen(treeFolder) + 1);
        std::string summaryPath;
        WriteIntoTreeFolder(summaryStem.substr(0, summaryStem.size() - 7), ".summary",
                            ComposeSummaryLine(figures, snapshot), &summaryPath);
        return;
    }
    const std::string fallback = FallbackFolder();
    std::string where = "it is lost";
    if (!fallback.empty()) {
        const std::string fallbackPath = fallback + "/" + stem + ".report";
        if (WriteNewFile(fallbackPath, text) == 0)
            where = "it went to " + fallbackPath;
    }
    Say("zindle: cannot write the report of " + stem + " into " + treeFolder + ": " +
        std::strerror(error) + "; " + where + "\n");
}

void WriteToStandardError(const std::string& text) {
    platform::posix::WriteDiagnostics(text.data(), text.size());
}

}  // namespace

void PrepareExitReport() {
    owningProcess.store(static_cast<int>(getpid()), std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, &RecordForkedChild);
    char value[PATH_MAX] = {};
    if (CopyEnvironment(settings::kReport.environment, value)) {
        destinationNamed = true;
        destination = settings::ReportWordOf(value);
        if (destination == ReportWord::File)
            std::strcpy(reportFile, value);
    }
    CopyEnvironment(settings::kReportFolder.environment, treeFolder);
    if (const char* root = std::getenv(settings::kRunRootProcess.environment))
        rootProcess = std::strtol(root, nullptr, 10);
    if (rootProcess <= 0) {
        // Started without the launcher: this process is the root of whatever it starts.
        rootProcess = static_cast<long>(getpid());
        setenv(settings::kRunRootProcess.environment, std::to_string(rootProcess).c_str(), 1);
    }
}

ReportWord ReportDestination(const MemoryLog& log) {
    if (destinationNamed)
        return destination;
    return log.AutoGenerateReportOnExit ? ReportWord::Window : ReportWord::None;
}

bool ProcessOwnsItsState() {
    return owningProcess.load(std::memory_order_relaxed) == static_cast<int>(getpid());
}

void WriteExitReport(const MemoryLog& log, MemoryManager* manager) {
    const bool isRoot = rootProcess == static_cast<long>(getpid());
    ReportWord target = ReportDestination(log);
    if (target == ReportWord::None)
        return;
    // Without a folder for the whole report, the summary gives way to the report itself.
    if (target == ReportWord::Summary && treeFolder[0] == '\0')
        target = ReportWord::StandardError;

    const std::string program = ProgramName();
    const ProcessFigures figures = GatherFigures(program);
    MemoryReportDialog dialog(manager, log);
    dialog.ComposeReportText();
    char line[160];
    std::snprintf(line, sizeof line, "Process %d: %llu blocks not aligned to 16 bytes\r\n",
                  static_cast<int>(getpid()), static_cast<unsigned long long>(MisalignedBlocks()));
    const std::string text = dialog.ReportText() + line;
    StatisticsSnapshot snapshot;
    PoolStatistics pools;
    if (manager != nullptr)
        manager->TakeStatistics(snapshot, pools);

    if (!isRoot && treeFolder[0] != '\0') {
        WriteTreeReport(text, figures, snapshot);
        return;
    }
    switch (target) {
        case ReportWord::Summary: {
            std::string path;
            const int error = WriteIntoTreeFolder(program + "-" + std::to_string(figures.processId),
                                                  ".report", text, &path);
            if (error != 0) {
                Say(std::string("zindle: cannot write the report into ") + treeFolder + ": " +
                    std::strerror(error) + "; it follows on standard error\n");
                WriteToStandardError(text);
                path.clear();
            }
            Say(ComposeSummary(figures, snapshot, &SummaryName, path));
            break;
        }
        case ReportWord::StandardError:
            WriteToStandardError(text);
            break;
        case ReportWord::Window:
            // The viewer is a process of the tree too; its own report is nobody's interest.
            unsetenv(settings::kReportFolder.environment);
            setenv(settings::kReport.environment,
                   std::string(settings::ReportWordText(ReportWord::None)).c_str(), 1);
            platform::ShowReportWindow(text);
            break;
        case ReportWord::File: {
            std::string path = reportFile;
            if (!isRoot)
                path += "." + std::to_string(figures.processId);
            const int error = ReplaceFile(path.c_str(), text);
            if (error != 0) {
                Say("zindle: cannot write the report to " + path + ": " + std::strerror(error) +
                    "; it follows on standard error\n");
                WriteToStandardError(text);
            }
            break;
        }
        case ReportWord::None:
            break;
    }
}

}  // namespace zindle::preload
