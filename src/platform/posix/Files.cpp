// Files and folders for the log: the executable's path, the folder, the sweep, the log file.
// Every call that can be a cancellation point runs with cancellation held off, since the log
// is written from inside the allocator.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/native.h"
#include "platform/posix/CivilTime.h"
#include "platform/posix/Diagnostics.h"
#include "platform/posix/NoCancellation.h"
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

// `path` without the separators at its end: a trailing separator would make the system
// follow a link that the caller means to refuse.
std::string WithoutTrailingSeparators(const char* path) {
    std::string trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed;
}

// The folder itself, opened for listing and for work relative to it; never through a link.
int OpenFolderNotFollowing(const std::string& path) {
    return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

bool SweepFilesWithSuffix(const char* folder, const char* suffix,
                          bool (*doomed)(const FolderEntry& entry, void* context), void* context) {
    posix::NoCancellation hold;
    const int folderFd = OpenFolderNotFollowing(WithoutTrailingSeparators(folder));
    if (folderFd < 0)
        return false;
    DIR* directory = fdopendir(folderFd);
    if (directory == nullptr) {
        close(folderFd);
        return false;
    }
    const std::size_t suffixLength = std::strlen(suffix);
    // Deleting only after the listing is done keeps the folder stable while it is read.
    std::vector<std::string> names;
    while (const dirent* item = readdir(directory)) {
        const std::size_t nameLength = std::strlen(item->d_name);
        if (nameLength < suffixLength ||
            strcasecmp(item->d_name + nameLength - suffixLength, suffix) != 0) {
            continue;
        }
        struct stat status;
        if (fstatat(folderFd, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode))
            continue;
        const SystemTime utc = posix::CivilTime(status.st_mtime, 0);
        FolderEntry entry;
        entry.name = item->d_name;
        entry.year = utc.year;
        entry.month = utc.month;
        entry.day = utc.day;
        if (doomed(entry, context))
            names.push_back(std::move(entry.name));
    }
    // Relative to the folder that was listed, whatever its path names by now.
    for (const std::string& name : names)
        unlinkat(folderFd, name.c_str(), 0);
    closedir(directory);  // closes folderFd too
    return true;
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
    const int folderFd = OpenFolderNotFollowing(folder);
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
