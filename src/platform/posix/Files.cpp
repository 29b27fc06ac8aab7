// Files and folders for the log: the executable's path, the folder, the sweep, the log file.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/native.h"

namespace zindle::platform {

bool PathExists(const char* path) {
    return access(path, F_OK) == 0;
}

bool DeleteFileAt(const char* path) {
    return unlink(path) == 0;
}

bool FlushFile(FileHandle file) {
    return fdatasync(static_cast<int>(file)) == 0;
}

void CloseFile(FileHandle file) {
    if (file != kInvalidFile)
        close(static_cast<int>(file));
}

bool ForEachFileWithSuffix(const char* folder, const char* suffix,
                           void (*visit)(const FolderEntry& entry, void* context), void* context) {
    DIR* directory = opendir(folder);
    if (directory == nullptr)
        return false;
    const std::size_t suffixLength = std::strlen(suffix);
    std::string path;
    while (const dirent* item = readdir(directory)) {
        const std::size_t nameLength = std::strlen(item->d_name);
        if (nameLength < suffixLength ||
            strcasecmp(item->d_name + nameLength - suffixLength, suffix) != 0) {
            continue;
        }
        path.assign(folder);
        if (!path.empty() && path.back() != '/')
            path.push_back('/');
        path.append(item->d_name);
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        std::tm utc;
        if (gmtime_r(&status.st_mtime, &utc) == nullptr)
            continue;
        FolderEntry entry;
        entry.name = item->d_name;
        entry.year = static_cast<std::uint16_t>(utc.tm_year + 1900);
        entry.month = static_cast<std::uint16_t>(utc.tm_mon + 1);
        entry.day = static_cast<std::uint16_t>(utc.tm_mday);
        visit(entry, context);
    }
    closedir(directory);
    return true;
}

namespace native {

std::size_t HostExecutablePath(char* buffer, std::size_t capacity) {
    if (capacity == 0)
        return 0;
    const ssize_t length = readlink("/proc/self/exe", buffer, capacity);
    if (length <= 0)
        return 0;
    if (static_cast<std::size_t>(length) >= capacity) {
        buffer[capacity - 1] = '\0';
        return capacity;
    }
    buffer[length] = '\0';
    return static_cast<std::size_t>(length);
}

bool CreateFolder(const char* path) {
    return mkdir(path, 0777) == 0;
}

// The exclusive advisory lock stands for "shared for reading only": readers do not lock, a
// second writer that follows the same rule finds the file taken and gets no log.
FileHandle OpenSharedAppend(const char* path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return kInvalidFile;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return kInvalidFile;
    }
    return fd;
}

long long WriteToFile(FileHandle file, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t written = write(static_cast<int>(file), bytes + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return done > 0 ? static_cast<long long>(done) : -1;
        done += static_cast<std::size_t>(written);
    }
    return static_cast<long long>(done);
}

}  // namespace native
}  // namespace zindle::platform
