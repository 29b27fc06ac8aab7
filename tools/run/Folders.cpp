/*
 * Prepares and checks the places a run writes to, filling `error` with the path and the system's
 * reason on failure. MakeFolders is the shared step: PrepareLogFolder builds the log's folder with
 * it and MakeRunFolder the parent of the run folders. MakeRunFolder clears out old runs, then
 * tries names under the user's state folder, and falls back to a temporary folder when that fails.
 * The names built here must keep the shape that OldRuns.cpp parses, or old folders would no longer
 * be recognized.
 */
#include "Folders.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "OldRuns.h"

namespace zindle::run {
namespace {

bool IsFolder(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string Reason(const std::string& what, const std::string& path, int error) {
    return what + " " + path + ": " + std::strerror(error);
}

// A folder only this user can enter, made just now (no one else's folder or link).
bool IsPrivateFolder(const std::string& path) {
    // lstat looks at a link itself, so a link to a folder fails here. The mask 077 covers the
    // group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and does not.
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
           status.st_uid == geteuid() && (status.st_mode & 077) == 0;
}

// Relative values count as unset. An empty result sends MakeRunFolder to the temporary folder.
std::string StateHome() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/')
        return state;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state";
    return {};
}

std::string RunName(const std::string& program) {
    const std::size_t slash = program.find_last_of('/');
    std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    // The name becomes one path component of plain characters: "/opt/my tool" gives "my_tool".
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            c = '_';
    }
    // Keeps the folder from being hidden or nameless: ".x" becomes "run.x", and a path ending in a
    // slash gives "run".
    if (name.empty() || name[0] == '.')
        name.insert(0, "run");
    // The stamp takes 8 + 1 + 6 = 15 characters and a terminating zero, well within the buffer.
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    return name + "-" + stamp + "-" + std::to_string(getpid());
}

}  // namespace

// Only joins the two parts: "." and ".." stay in the result, and a relative path comes back
// unchanged if the working folder cannot be read.
std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    return std::string(cwd) + "/" + path;
}

bool MakeFolders(const std::string& path, unsigned mode, std::string& error) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // Empty components are skipped: "/a//b" makes "/a" and then "/a//b", with no attempt at
        // the root.
        if (end > start) {
            const std::string prefix = path.substr(0, end);
            if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
                error = Reason("cannot create", prefix, errno);
                return false;
            }
            // EEXIST also comes back for a plain file of that name, so the type is checked; stat
            // follows links, so a link to a folder will do.
            if (!IsFolder(prefix)) {
                error = Reason("cannot create", prefix, ENOTDIR);
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

bool PrepareLogFolder(std::string& folder, std::string& error) {
    if (!MakeFolders(folder, 0777, error))
        return false;
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) {
        error = Reason("cannot keep the log in", folder, errno);
        return false;
    }
    // Creating a file in a folder takes both write and search permission.
    if (access(resolved, W_OK | X_OK) != 0) {
        error = Reason("cannot keep the log in", folder, errno);
        return false;
    }
    folder = resolved;
    return true;
}

bool CheckReportFile(const std::string& path, std::string& error) {
    const std::size_t slash = path.find_last_of('/');
    // "/report" has its slash at 0 and belongs to "/", not to an empty name. A bare name has no
    // folder part to cut off, so relative paths need Absolute first.
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat status {};
    if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        // The mode is still 0 when stat itself failed, and then errno holds the reason; otherwise
        // the path exists but is no folder.
        const int reason = S_ISDIR(status.st_mode) || status.st_mode == 0 ? errno : ENOTDIR;
        error = Reason("cannot write the report into", folder, reason);
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        error = Reason("cannot write the report into", folder, errno);
        return false;
    }
    // A file that does not exist yet is fine. lstat is needed here because stat would look past
    // the link that is to be refused.
    if (lstat(path.c_str(), &status) == 0) {
        if (S_ISLNK(status.st_mode)) {
            error = "cannot write the report to " + path +
                    ": it is a symbolic link (name the file it points to)";
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            error = "cannot write the report to " + path + ": not a regular file";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            error = Reason("cannot write the report to", path, errno);
            return false;
        }
    }
    return true;
}

bool MakeRunFolder(const std::string& program, std::string& folder, std::string& error) {
    const std::string name = RunName(program);
    const std::string state = StateHome();
    std::string ignored;
    const std::string runs = state + "/zindle/runs/";
    // The empty test comes first, or a missing home would lead to "/zindle/runs/" at the root. An
    // error here is dropped, since the temporary folder can still serve.
    if (!state.empty() && MakeFolders(runs, 0700, ignored)) {
        RemoveOldRuns(runs, std::time(nullptr));
        // The first attempt uses the plain name, later ones add "-2" up to "-99". A failure other
        // than a taken name would meet the next name too, so it ends the loop.
        for (int attempt = 1; attempt < 100; ++attempt) {
            folder = runs;
            folder += name;
            if (attempt > 1) {
                folder += '-';
                folder += std::to_string(attempt);
            }
            if (mkdir(folder.c_str(), 0700) == 0 && IsPrivateFolder(folder))
                return true;
            if (errno != EEXIST)
                break;
        }
    }
    // No home to keep it in: a private folder of an unguessable name instead.
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
        "/zindle-run-" + name + "-XXXXXX";
    // mkdtemp fills in this copy, which leaves `pattern` intact for the error message.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        error = Reason("cannot create a folder for the reports like", pattern, errno);
        return false;
    }
    folder = buffer.data();
    return true;
}

}  // namespace zindle::run
