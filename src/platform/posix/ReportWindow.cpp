// The report window on POSIX is a program of its own, zindle-report, installed beside the
// library (or in ../libexec/zindle/ relative to it). It gets the text on standard input and
// the caller waits for it to exit, so the call is modal like a dialog. Without a display, or
// when the viewer cannot be started or fails, the text goes to standard error instead, after
// one line that says why.
//
// This may run while the library is being unloaded (the report at unload), so it starts no
// thread and leaves nothing behind: one child, one pipe, both gone when it returns.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/native.h"
#include "platform/posix/Diagnostics.h"
#include "platform/posix/WriteAll.h"

extern char** environ;

namespace zindle::platform::native {

namespace {

constexpr char kViewerName[] = "zindle-report";
// Where the viewer sits relative to the folder of the code that shows the window: beside it
// in the build tree; after install, <libdir>/../libexec/zindle/ seen from the library in
// <libdir> and from the preload in <libdir>/zindle/.
constexpr const char* kViewerFolders[] = {"/", "/../libexec/zindle/", "/../../libexec/zindle/"};

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

bool HaveDisplay() {
    return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
}

// The text where the window could not show it, after the reason, so the reader knows why
// the window did not open and where the report went instead.
void WriteToStandardError(const char* reason, const std::string& text) {
    const std::string notice = std::string("zindle: the report window was not shown (") + reason +
                               "); the report follows on standard error\n";
    posix::WriteDiagnostics(notice.data(), notice.size());
    posix::WriteDiagnostics(text.data(), text.size());
}

// The folder of the file that holds this code: the shared library, or the program it was
// linked into. Empty when it cannot be told.
std::string OwnFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ShowReportWindow), &info) == 0 ||
        info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        return {};
    }
    // A relative name is as the host passed it to dlopen; resolve it now.
    char* resolved = realpath(info.dli_fname, nullptr);
    if (resolved == nullptr)
        return {};
    std::string path(resolved);
    std::free(resolved);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool IsExecutableFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

std::string FindViewer() {
    const std::string folder = OwnFolder();
    if (folder.empty())
        return {};
    for (const char* relative : kViewerFolders) {
        const std::string candidate = folder + relative + kViewerName;
        if (IsExecutableFile(candidate))
            return candidate;
    }
    return {};
}

// Writes `text` to the pipe with SIGPIPE held back, so a viewer that dies early gives EPIPE
// here instead of killing the host. A SIGPIPE raised by this write is taken off again; one
// that was already pending stays for the host.
bool FeedViewer(int fd, const std::string& text) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
    sigset_t pending;
    sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

    const bool complete = posix::WriteAll(fd, text.data(), text.size()) == text.size();
    if (!complete && errno == EPIPE && !alreadyPending) {
        const timespec noWait = {0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return complete;
}

// Moves `fd` above the standard descriptors, so that making it the child's standard input
// cannot collide with it. Keeps close-on-exec.
int AboveStandardDescriptors(int fd) {
    if (fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Starts the viewer with the read end of a pipe as its standard input. Answers the child's
// id and the write end, or false.
bool StartViewer(const std::string& viewer, pid_t* child, int* writeEnd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    // Both ends are close-on-exec: the child keeps only the copy made as its standard input,
    // and no other descriptor of the host leaks through this pipe.
    const int readEnd = AboveStandardDescriptors(ends[0]);
    if (readEnd < 0) {
        close(ends[1]);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, readEnd, STDIN_FILENO);
    // The viewer's complaints go where the library's own messages go, never into a file of
    // the host's that took descriptor 2.
    const int messages = posix::DiagnosticsDescriptor();
    if (messages >= 0 && messages != STDERR_FILENO)
        posix_spawn_file_actions_adddup2(&actions, messages, STDERR_FILENO);
    else if (messages < 0)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The host's blocked and ignored signals are its own business, not the viewer's.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // No shell and no PATH search: the absolute path, with itself as argv[0]. The window's
    // title names this program and process.
    std::string program = "unknown";
    char executable[4096];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length > 0) {
        executable[length] = '\0';
        const char* slash = std::strrchr(executable, '/');
        program = slash != nullptr ? slash + 1 : executable;
    }
    const std::string processId = std::to_string(getpid());
    char* const arguments[] = {
        const_cast<char*>(viewer.c_str()), const_cast<char*>("--program"),       program.data(),
        const_cast<char*>("--pid"),        const_cast<char*>(processId.c_str()), nullptr};
    const int failed =
        posix_spawn(child, viewer.c_str(), &actions, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(readEnd);
    if (failed != 0) {
        close(ends[1]);
        return false;
    }
    *writeEnd = ends[1];
    return true;
}

// Waits for the child to end; true when it exited normally with status 0. A host that reaps
// children itself (SIGCHLD ignored, or its own handler) makes the status unknowable; the
// viewer is then taken to have shown the report.
bool WaitForViewer(pid_t child) {
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, 0) == child) {
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (errno == ECHILD)
            return true;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

void ShowReportWindow(const std::string& text) {
    if (!HaveDisplay()) {
        WriteToStandardError("no display: DISPLAY and WAYLAND_DISPLAY are unset", text);
        return;
    }
    const std::string viewer = FindViewer();
    if (viewer.empty()) {
        WriteToStandardError("zindle-report not found beside the library nor in libexec/zindle/",
                             text);
        return;
    }
    pid_t child = -1;
    int writeEnd = -1;
    if (!StartViewer(viewer, &child, &writeEnd)) {
        WriteToStandardError(("cannot start " + viewer).c_str(), text);
        return;
    }
    const bool fed = FeedViewer(writeEnd, text);
    close(writeEnd);
    // A viewer that could not show the window (no usable display, a crash) must not lose the
    // report.
    if (!WaitForViewer(child) || !fed)
        WriteToStandardError((viewer + " failed").c_str(), text);
}

}  // namespace zindle::platform::native
