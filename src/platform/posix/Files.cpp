// Files and folders for the log: the executable's path, the folder, the sweep, the log file.
// Every call that can be a cancellation point runs with cancellation held off, since the log
// is written from inside the allocator.
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/native.h"
#include "platform/posix/CivilTime.h"
#include "platform/posix/Diagnostics.h"
#include "platform/posix/NoCancellation.h"
#include "platform/posix/SystemReaders.h"
#include "platform/posix/WriteAll.h"

namespace zindle::platform {

bool PathExists(const char* path) {
    return access(path, F_OK) == 0;
}

bool DeleteFileAt(const char* path) {
    return unlink(path) == 0;
}

bool FlushFile(FileHandle file) {
    posix::NoCancellation hold;
    return fdatasync(static_cast<int>(file)) == 0;
}

void CloseFile(FileHandle file) {
    if (file == kInvalidFile)
        return;
    posix::NoCancellation hold;
    close(static_cast<int>(file));
}

namespace {

// The folder itself, opened for listing and for work relative to it; never through a link.
int OpenFolderNotFollowing(const char* path) {
    return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A high descriptor for `fd` (at least 3 where the limit allows no high one): the log must
// never take the place of a closed standard stream, or the debugger messages and the report
// would land in it, and a program that hands its children certain numbers and closes the
// rest must not find the log among them.
int OutOfTheWay(int fd) {
    if (fd < 0)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, posix::HighDescriptorFloor());
    if (moved < 0) {
        if (fd > STDERR_FILENO)
            return fd;
        moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    }
    close(fd);
    return moved;
}

}  // namespace

namespace {

// The longest folder path swept, with its NUL; the log's own paths are far shorter.
constexpr std::size_t kSweptFolderCapacity = 1024;

struct Sweep {
    int folderFd;
    const char* suffix;
    std::size_t suffixLength;
    bool (*doomed)(const FolderEntry& entry, void* context);
    void* context;
};

void SweepEntry(const char* name, void* context) {
    const Sweep& sweep = *static_cast<const Sweep*>(context);
    const std::size_t nameLength = std::strlen(name);
    if (nameLength < sweep.suffixLength ||
        strcasecmp(name + nameLength - sweep.suffixLength, sweep.suffix) != 0) {
        return;
    }
    struct stat status;
    if (fstatat(sweep.folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
        return;
    const SystemTime utc = posix::CivilTime(status.st_mtime, 0);
    FolderEntry entry;
    entry.name = name;
    entry.year = utc.year;
    entry.month = utc.month;
    entry.day = utc.day;
    // Relative to the folder being listed, whatever its path names by now. Removing the entry
    // just read leaves the rest of the listing as it was: only whether a removed name is
    // listed again is left open, and it is no longer there to be deleted.
    if (sweep.doomed(entry, sweep.context))
        unlinkat(sweep.folderFd, name, 0);
}

}  // namespace

// Allocates nothing: it runs inside the allocator, when the log rolls over to a new day.
bool SweepFilesWithSuffix(const char* folder, const char* suffix,
                          bool (*doomed)(const FolderEntry& entry, void* context), void* context) {
    posix::NoCancellation hold;
    // Without the separators at its end: a trailing separator would make the system follow a
    // link that is to be refused.
    char path[kSweptFolderCapacity];
    std::size_t length = std::strlen(folder);
    if (length >= sizeof path)
        return false;
    std::memcpy(path, folder, length + 1);
    while (length > 1 && path[length - 1] == '/')
        path[--length] = '\0';
    const int folderFd = OpenFolderNotFollowing(path);
    if (folderFd < 0)
        return false;
    Sweep sweep{folderFd, suffix, std::strlen(suffix), doomed, context};
    const bool listed = VisitFolderNames(folderFd, &SweepEntry, &sweep);
    close(folderFd);
    return listed;
}

namespace native {

// Others may read the log but never write in its folder (the umask may take more).
bool CreateFolder(const char* path) {
    return mkdir(path, 0755) == 0;
}

// The exclusive advisory lock stands for "shared for reading only": readers do not lock, a
// second writer that follows the same rule finds the file taken and gets no log.
//
// Neither the file nor its folder is followed through a link, and anything but a regular
// file is refused; the opening does not block (a FIFO without a reader fails at once).
FileHandle OpenSharedAppend(const char* path) {
    posix::NoCancellation hold;
    const char* slash = std::strrchr(path, '/');
    const std::string folder = slash == nullptr ? std::string(".")
                               : slash == path  ? std::string("/")
                                                : std::string(path, slash);
    const char* name = slash == nullptr ? path : slash + 1;
    const int folderFd = OpenFolderNotFollowing(folder.c_str());
    if (folderFd < 0)
        return kInvalidFile;
    int fd = openat(folderFd, name,
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    0666);
    close(folderFd);
    fd = OutOfTheWay(fd);
    if (fd < 0)
        return kInvalidFile;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || fcntl(fd, F_SETFL, O_APPEND) != 0) {
        close(fd);
        return kInvalidFile;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return kInvalidFile;
    }
    return fd;
}

long long WriteToFile(FileHandle file, const void* data, std::size_t length) {
    posix::NoCancellation hold;
    const std::size_t done = posix::WriteAll(static_cast<int>(file), data, length);
    return done > 0 || length == 0 ? static_cast<long long>(done) : -1;
}

}  // namespace native
}  // namespace zindle::platform
