/*
 * Turns offsets within modules into function names and source lines by running addr2line as a
 * child process. Resolve groups the places by module, leaves out those already known and asks for
 * the rest in batches; answers are matched to questions by their order alone, two lines for each
 * address. Find only looks up what Resolve has stored, so Resolve comes first. Failures are
 * silent: a place without an answer has no entry.
 */
#include "CodeResolver.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

extern char** environ;

namespace zindle::logtool {
namespace {

// Addresses per addr2line run, well inside the command line's limits.
constexpr std::size_t kBatch = 256;

std::string Hex(uint64_t value) {
    // The prefix, 16 digits and the final zero take 19 characters at most.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Runs addr2line over `addresses` and answers its output, or "" when it could not run.
std::string RunAddr2line(const std::string& module, const std::vector<std::string>& addresses) {
    int pipeEnds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made as its
    // standard output does not inherit the flag.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // The words reach the program without a shell, so spaces in the module's path need no quoting.
    // With -f the function's name comes on a line before the location, and -C demangles it.
    std::vector<std::string> words = {"addr2line", "-f", "-C", "-e", module};
    words.insert(words.end(), addresses.begin(), addresses.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must be complete before this and stay
    // unchanged until the spawn.
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "addr2line", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before reading: while it is open, read never reports the
    // end and the loop would hang.
    close(pipeEnds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        for (;;) {
            // Output is drained before waiting for the child, which would block on a full pipe and
            // never exit if the order were reversed.
            const ssize_t got = read(pipeEnds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(got));
        }
        int status = 0;
        // Collects the child so it does not stay a zombie; its exit status is not used.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    close(pipeEnds[0]);
    return output;
}

bool Known(const std::string& text) {
    return !text.empty() && text.compare(0, 2, "??") != 0;
}

}  // namespace

// Demands an absolute path and the four bytes that open an ELF file, so other names never reach
// addr2line.
bool CodeResolver::IsModule(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char magic[4] = {};
    const bool elf = read(fd, magic, sizeof magic) == 4 && magic[0] == 0x7F && magic[1] == 'E' &&
                     magic[2] == 'L' && magic[3] == 'F';
    close(fd);
    return elf;
}

void CodeResolver::Resolve(const std::vector<std::pair<std::string, int32_t>>& places) {
    std::map<std::string, std::set<int32_t>> byModule;
    for (const auto& [module, offset] : places) {
        // An offset of 0 would wrap around when 1 is taken off below. Places that got no answer
        // earlier are not in places_ and are asked again.
        if (offset > 0 && !places_.count({module, offset}))
            byModule[module].insert(offset);
    }
    for (const auto& [module, offsets] : byModule) {
        if (!IsModule(module))
            continue;
        const std::vector<int32_t> list(offsets.begin(), offsets.end());
        // 600 offsets make three runs, of 256, 256 and 88 addresses.
        for (std::size_t first = 0; first < list.size(); first += kBatch) {
            std::vector<std::string> addresses;
            for (std::size_t i = first; i < list.size() && i < first + kBatch; ++i) {
                // A return address is just past its call; the call's own line is one byte back.
                addresses.push_back(Hex(static_cast<uint64_t>(list[i]) - 1));
            }
            const std::string output = RunAddr2line(module, addresses);
            std::size_t position = 0;
            for (std::size_t i = first; i < list.size() && i < first + kBatch; ++i) {
                std::string lines[2];
                for (std::string& line : lines) {
                    // When the output ends early the lines stay empty, and the remaining places
                    // get no entry.
                    const std::size_t end = output.find('\n', position);
                    if (end == std::string::npos)
                        break;
                    line = output.substr(position, end - position);
                    position = end + 1;
                }
                CodePlace place;
                if (Known(lines[0]))
                    place.function = lines[0];
                // Cuts a suffix like " (discriminator 3)"; without one, find gives npos and the
                // whole line is kept.
                if (Known(lines[1]))
                    place.location = lines[1].substr(0, lines[1].find(" (discriminator"));
                // Stored under the original offset, not the one lowered by 1, since that is what
                // callers pass to Find.
                if (!place.function.empty() || !place.location.empty())
                    places_[{module, list[i]}] = place;
            }
        }
    }
}

// The result points into places_ and belongs to the resolver, so it must not outlive it.
const CodePlace* CodeResolver::Find(const std::string& module, int32_t offset) const {
    const auto found = places_.find({module, offset});
    return found != places_.end() ? &found->second : nullptr;
}

}  // namespace zindle::logtool
