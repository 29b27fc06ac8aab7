// Debugger output: one write per message, so that messages of several threads never
// interleave within a line.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/native.h"
#include "platform/posix/Diagnostics.h"
#include "platform/posix/NoCancellation.h"
#include "platform/posix/WriteAll.h"

namespace zindle::platform {
namespace {

// Whether descriptor 2 is watched (a preload), and the file it was at start.
bool watching = false;
bool startedWithStandardError = true;
dev_t watchedDevice = 0;
ino_t watchedInode = 0;
// The copy taken when the program let descriptor 2 go, and the process that took it (a vfork
// child shares this memory but not its descriptors); -1 for none.
std::atomic<int> copyFd{-1};
std::atomic<pid_t> copyOwner{0};
std::atomic<std::uint64_t> messagesSent{0};

bool IsWatchedFile(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && status.st_dev == watchedDevice &&
           status.st_ino == watchedInode;
}

// Where a message goes now: the copy if this process holds one, else descriptor 2 while it is
// still the file it was at start; -1 for nowhere.
int CurrentDiagnosticsFd() {
    if (!watching)
        return STDERR_FILENO;
    if (!startedWithStandardError)
        return -1;
    const int copy = copyFd.load(std::memory_order_acquire);
    if (copy >= 0 && IsWatchedFile(copy))
        return copy;
    return IsWatchedFile(STDERR_FILENO) ? STDERR_FILENO : -1;
}

}  // namespace

namespace posix {

// High, so that a program that closes its descriptors and opens files again does not get
// this number back before it has hundreds open; below the limit, so the copy can be made.
int HighDescriptorFloor() {
    constexpr int kPreferred = 1000;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kPreferred;
    const long below = static_cast<long>(limit.rlim_cur) - 16;
    return below > kPreferred ? kPreferred : (below > STDERR_FILENO ? static_cast<int>(below) : 3);
}

void WatchStandardError() {
    struct stat status {};
    watching = true;
    startedWithStandardError = fstat(STDERR_FILENO, &status) == 0;
    watchedDevice = status.st_dev;
    watchedInode = status.st_ino;
    copyFd.store(-1, std::memory_order_release);
}

void KeepStandardErrorCopy() {
    if (!watching || !startedWithStandardError)
        return;
    const pid_t self = getpid();
    const int held = copyFd.load(std::memory_order_acquire);
    if (held >= 0 && copyOwner.load(std::memory_order_acquire) == self)
        return;
    if (held >= 0 && IsWatchedFile(held)) {
        copyOwner.store(self, std::memory_order_release);  // a forked child's inherited copy
        return;
    }
    if (!IsWatchedFile(STDERR_FILENO))
        return;  // already some other file: nothing left to keep
    const int saved = errno;
    int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, HighDescriptorFloor());
    if (copy < 0)
        copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    errno = saved;
    if (copy < 0)
        return;
    int expected = held;
    if (copyFd.compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) {
        copyOwner.store(self, std::memory_order_release);
    } else {
        close(copy);  // another thread kept one first
        errno = saved;
    }
}

bool WriteDiagnostics(const char* text, std::size_t length) {
    const int fd = CurrentDiagnosticsFd();
    if (fd < 0)
        return false;
    // Messages are written from inside the allocator, which is never a cancellation point.
    posix::NoCancellation hold;
    const int saved = errno;  // a message never changes what the caller sees in errno
    const bool complete = WriteAll(fd, text, length) == length;
    errno = saved;
    return complete;
}

int DiagnosticsDescriptor() {
    return CurrentDiagnosticsFd();
}

std::uint64_t DebugMessagesSent() {
    return messagesSent.load(std::memory_order_relaxed);
}

}  // namespace posix

namespace native {

void DebugOutput(const char* text) {
    if (text == nullptr)
        return;
    messagesSent.fetch_add(1, std::memory_order_relaxed);
    posix::WriteDiagnostics(text, std::strlen(text));
}

}  // namespace native
}  // namespace zindle::platform
