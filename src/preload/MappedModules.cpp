#include "preload/MappedModules.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace zindle::preload {
namespace {

constexpr std::size_t kListBytes = 1u << 20;
constexpr std::uint32_t kMaxCode = 2048;
constexpr std::uint32_t kMaxModules = 1024;

struct Code {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uint32_t module;
};

struct Module {
    const char* path;     // inside `list`
    std::uintptr_t bias;  // what the file's numbers are shifted by in memory
    bool biasKnown;
};

char list[kListBytes];
Code code[kMaxCode];
std::uint32_t codeCount = 0;
Module modules[kMaxModules];
std::uint32_t moduleCount = 0;

std::uintptr_t ReadHex(const char*& at) {
    std::uintptr_t value = 0;
    for (;; ++at) {
        const char c = *at;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<std::uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
        else
            return value;
    }
}

void SkipField(const char*& at) {
    while (*at != ' ' && *at != '\n' && *at != '\0')
        ++at;
    while (*at == ' ')
        ++at;
}

std::uint32_t ModuleFor(const char* path) {
    for (std::uint32_t i = 0; i < moduleCount; ++i) {
        if (std::strcmp(modules[i].path, path) == 0)
            return i;
    }
    if (moduleCount == kMaxModules)
        return kMaxModules;
    modules[moduleCount] = {path, 0, false};
    return moduleCount++;
}

// Where the file's first byte is mapped the loader put the whole file, shifted by its load
// bias; an executable that is not position-independent is not shifted at all.
std::uintptr_t BiasOfFileStart(std::uintptr_t start) {
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(start);
    return std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_type == ET_EXEC ? 0
                                                                                           : start;
}

// One line: "START-END PERMS OFFSET DEVICE INODE   PATH". Only files are kept.
void TakeLine(char* line) {
    const char* at = line;
    const std::uintptr_t start = ReadHex(at);
    ++at;
    const std::uintptr_t end = ReadHex(at);
    ++at;
    const bool readable = at[0] == 'r';
    const bool executable = at[2] == 'x';
    SkipField(at);
    const std::uintptr_t offset = ReadHex(at);
    SkipField(at);
    SkipField(at);
    SkipField(at);
    if (*at != '/')
        return;
    char* path = line + (at - line);
    const std::uint32_t module = ModuleFor(path);
    if (module == kMaxModules)
        return;
    Module& record = modules[module];
    if (offset == 0 && readable && !record.biasKnown) {
        record.bias = BiasOfFileStart(start);
        record.biasKnown = true;
    }
    if (executable && codeCount < kMaxCode) {
        if (!record.biasKnown) {
            // Without the file's start mapped, the mapping's own offset tells where it is.
            record.bias = start - offset;
            record.biasKnown = true;
        }
        code[codeCount++] = {start, end, module};
    }
}

}  // namespace

bool ReadMappedModules() {
    codeCount = 0;
    moduleCount = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::size_t used = 0;
    while (used < kListBytes - 1) {
        const ssize_t got = read(fd, list + used, kListBytes - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    close(fd);
    list[used] = '\0';
    // The last line may be cut short where the list did not fit: it is left out.
    char* line = list;
    while (char* newline = std::strchr(line, '\n')) {
        *newline = '\0';
        TakeLine(line);
        line = newline + 1;
    }
    return used > 0;
}

std::uint32_t MappedModuleCount() {
    return moduleCount;
}

const char* MappedModulePath(std::uint32_t index) {
    return modules[index].path;
}

bool FindMappedModule(std::uintptr_t address, std::uint32_t* module, std::uintptr_t* offset) {
    for (std::uint32_t i = 0; i < codeCount; ++i) {
        if (address >= code[i].start && address < code[i].end) {
            *module = code[i].module;
            *offset = address - modules[code[i].module].bias;
            return true;
        }
    }
    return false;
}

}  // namespace zindle::preload
