#include "preload/ExitReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/MemoryLog.h"
#include "platform/platform.h"
#include "preload/Runtime.h"
#include "report/MemoryReportDialog.h"

namespace zindle::preload {
namespace {

enum class Destination { Setting, None, StandardError, Window, File };

Destination destination = Destination::Setting;
char reportFile[kMaxPath] = {};
char childReportFolder[kMaxPath] = {};
long rootProcess = 0;  // 0: every process counts as the one started

bool CopyEnvironment(const char* name, char* target) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0' || std::strlen(value) >= kMaxPath)
        return false;
    std::strcpy(target, value);
    return true;
}

bool WriteAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// A report file replaces what was there; a link in its place is not followed.
void WriteFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        const std::string message = std::string("zindle: cannot write the report to ") + path +
                                    ": " + std::strerror(errno) + "\n";
        WriteAll(STDERR_FILENO, message.data(), message.size());
        return;
    }
    WriteAll(fd, text.data(), text.size());
    close(fd);
}

}  // namespace

void PrepareExitReport() {
    char value[kMaxPath] = {};
    if (CopyEnvironment("ZINDLE_REPORT", value)) {
        if (std::strcmp(value, "none") == 0) {
            destination = Destination::None;
        } else if (std::strcmp(value, "stderr") == 0) {
            destination = Destination::StandardError;
        } else if (std::strcmp(value, "window") == 0) {
            destination = Destination::Window;
        } else {
            destination = Destination::File;
            std::strcpy(reportFile, value);
        }
    }
    CopyEnvironment("ZINDLE_REPORT_DIR", childReportFolder);
    if (const char* root = std::getenv("ZINDLE_RUN_ROOT_PID"))
        rootProcess = std::strtol(root, nullptr, 10);
}

void WriteExitReport(const MemoryLog& log, MemoryManager* manager) {
    const bool isRoot = rootProcess == 0 || rootProcess == static_cast<long>(getpid());
    Destination target = destination;
    if (target == Destination::Setting)
        target = log.AutoGenerateReportOnExit ? Destination::Window : Destination::None;
    if (!isRoot)
        target = childReportFolder[0] != '\0' ? Destination::File : Destination::None;
    if (target == Destination::None)
        return;

    MemoryReportDialog dialog(manager, log);
    dialog.ComposeReportText();
    char line[160];
    std::snprintf(line, sizeof line, "Process %d: %llu blocks not aligned to 16 bytes\r\n",
                  static_cast<int>(getpid()), static_cast<unsigned long long>(MisalignedBlocks()));
    const std::string text = dialog.ReportText() + line;

    switch (target) {
        case Destination::StandardError:
            WriteAll(STDERR_FILENO, text.data(), text.size());
            break;
        case Destination::Window:
            // The viewer is a process of the tree too; its own report is nobody's interest.
            unsetenv("ZINDLE_REPORT_DIR");
            platform::ShowReportWindow(text);
            break;
        case Destination::File:
            if (isRoot) {
                WriteFile(reportFile, text);
            } else {
                char path[kMaxPath + 40];
                std::snprintf(path, sizeof path, "%s/zindle-report-%d.txt", childReportFolder,
                              static_cast<int>(getpid()));
                WriteFile(path, text);
            }
            break;
        default:
            break;
    }
}

}  // namespace zindle::preload
