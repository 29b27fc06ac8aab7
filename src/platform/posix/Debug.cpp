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

// Standard error until a preload takes a copy of its own; -1 once it found none.
std::atomic<int> diagnosticsFd{STDERR_FILENO};
// The copy's file, to notice a program that closed the copy and reused its number.
dev_t keptDevice = 0;
ino_t keptInode = 0;
bool keptCopy = false;
std::atomic<std::uint64_t> messagesSent{0};

bool StillTheKeptFile(int fd) {
    if (!keptCopy)
        return true;
    struct stat status {};
    return fstat(fd, &status) == 0 && status.st_dev == keptDevice && status.st_ino == keptInode;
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

void KeepOwnStandardError() {
    if (fcntl(STDERR_FILENO, F_GETFD) < 0) {
        diagnosticsFd.store(-1, std::memory_order_release);
        return;
    }
    int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, HighDescriptorFloor());
    if (copy < 0)
        copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0)
        return;  // descriptor 2 itself, as a library would
    struct stat status {};
    if (fstat(copy, &status) == 0) {
        keptDevice = status.st_dev;
        keptInode = status.st_ino;
        keptCopy = true;
    }
    diagnosticsFd.store(copy, std::memory_order_release);
}

bool WriteDiagnostics(const char* text, std::size_t length) {
    const int fd = diagnosticsFd.load(std::memory_order_acquire);
    if (fd < 0 || !StillTheKeptFile(fd))
        return false;
    // Messages are written from inside the allocator, which is never a cancellation point.
    posix::NoCancellation hold;
    const int saved = errno;  // a message never changes what the caller sees in errno
    const bool complete = WriteAll(fd, text, length) == length;
    errno = saved;
    return complete;
}

int DiagnosticsDescriptor() {
    const int fd = diagnosticsFd.load(std::memory_order_acquire);
    return fd >= 0 && StillTheKeptFile(fd) ? fd : -1;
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
