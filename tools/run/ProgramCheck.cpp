/*
 * Finds the file that a program name stands for and tells from its mode bits and ELF headers
 * whether a preload can work in it. FindProgram follows the PATH search; WhyUncovered looks at
 * set-id bits first and opens the file only if they raise nothing. A file that cannot be examined
 * gives an empty reason, so the launcher is not stopped by a mere lack of knowledge.
 */
#include "ProgramCheck.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace zindle::run {
namespace {

// The regular-file test matters because folders often carry the execute bit too.
bool IsRunnable(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

bool InOurGroups(gid_t group) {
    if (group == getegid())
        return true;
    // A size of 0 asks only for the number of groups. The effective group was tested above because
    // this list need not include it.
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int filled = getgroups(count, groups.data());
    for (int index = 0; index < filled; ++index) {
        if (groups[static_cast<std::size_t>(index)] == group)
            return true;
    }
    return false;
}

// Raised privileges make the loader ignore LD_PRELOAD; a set-id bit that names this user or
// group already raises nothing.
bool RaisesPrivileges(const struct stat& status) {
    return ((status.st_mode & S_ISUID) != 0 && status.st_uid != geteuid()) ||
           ((status.st_mode & S_ISGID) != 0 && !InOurGroups(status.st_gid));
}

// A short read counts as failure, so a truncated file never passes for a whole header.
bool ReadAt(int fd, void* buffer, std::size_t length, off_t offset) {
    return pread(fd, buffer, length, offset) == static_cast<ssize_t>(length);
}

// The kind of ELF file: 0 not one (or unreadable), 32, 64, or -64 for a 64-bit one with no
// program interpreter (linked statically).
int ElfKind(int fd) {
    unsigned char ident[EI_NIDENT];
    if (!ReadAt(fd, ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return 0;
    if (ident[EI_CLASS] == ELFCLASS32)
        return 32;
    if (ident[EI_CLASS] != ELFCLASS64)
        return 0;
    Elf64_Ehdr header{};
    // The loop steps by the size of Elf64_Phdr, so a file that states another entry size is not
    // read further.
    if (!ReadAt(fd, &header, sizeof header, 0) || header.e_phentsize != sizeof(Elf64_Phdr))
        return 0;
    // With a table at offset 64 and entries of 56 bytes, entry 2 is read at 64 + 2 * 56 = 176. The
    // first interpreter entry settles the answer.
    for (unsigned index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr program{};
        if (!ReadAt(fd, &program, sizeof program,
                    static_cast<off_t>(header.e_phoff + index * sizeof program)))
            return 0;
        if (program.p_type == PT_INTERP)
            return 64;
    }
    return -64;
}

}  // namespace

std::string FindProgram(const std::string& name) {
    // A name with a slash is taken as a path and PATH is not searched.
    if (name.find('/') != std::string::npos)
        return IsRunnable(name) ? name : std::string();
    const char* path = std::getenv("PATH");
    const std::string folders = path != nullptr ? path : "/bin:/usr/bin";
    std::size_t start = 0;
    // The bound is inclusive so that a trailing colon counts as an empty entry, which means the
    // working folder: "/bin:" tries "/bin" and then ".".
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + name;
        if (IsRunnable(candidate))
            return candidate;
        start = end + 1;
    }
    return {};
}

std::string WhyUncovered(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0)
        return {};
    if (RaisesPrivileges(status)) {
        return std::string("is set-") + ((status.st_mode & S_ISUID) != 0 ? "user" : "group") +
               "-id: the system starts it without the preload";
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const int kind = ElfKind(fd);
    close(fd);
    // Kind 0, such as a script, falls through both tests and gives no reason.
    if (kind == -64)
        return "is linked statically: no preload can reach it";
    if (kind == 32)
        return "is a 32-bit program: the preload serves 64-bit ones only";
    return {};
}

}  // namespace zindle::run
