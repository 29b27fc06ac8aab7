#include "RunOptions.h"

#include <cstdlib>
#include <cstring>

namespace zindle::run {

const char kRunUsage[] =
    "usage: zindle-run [options] -- program [args...]\n"
    "  --method custom|private|crt  allocation method (default: custom pools)\n"
    "  --log                        keep the memory log (in ./zindle-logs)\n"
    "  --log-dir DIR                keep the memory log in DIR\n"
    "  --report window|stderr|none|FILE\n"
    "                               the report at exit (default: stderr); the other\n"
    "                               processes of the tree write zindle-report-<pid>.txt\n"
    "  --settings FILE              read the settings from FILE\n"
    "  --leaks                      list the blocks live at exit by call site\n"
    "  --leaks-json FILE            the same list as JSON into FILE\n"
    "  --stack-depth N              frames kept per allocation, 1 to 32 (default 8)\n"
    "  --skip MODULE                fold MODULE's frames off the listed stacks, as an\n"
    "                               allocation wrapper's (repeatable)\n"
    "  --help, --version            this text, or the launcher's version\n";

bool ParseRunOptions(int argc, char** argv, RunOptions& options, std::string& error) {
    int index = 1;
    auto value = [&](const char* name) -> const char* {
        if (index + 1 >= argc) {
            error = std::string(name) + " needs a value";
            return nullptr;
        }
        return argv[++index];
    };
    for (; index < argc; ++index) {
        const char* option = argv[index];
        if (std::strcmp(option, "--") == 0) {
            ++index;
            break;
        }
        // The first word that is no option starts the program, "--" or not.
        if (option[0] != '-')
            break;
        if (std::strcmp(option, "--help") == 0 || std::strcmp(option, "--version") == 0) {
            options.action =
                option[2] == 'h' ? RunOptions::Action::Help : RunOptions::Action::Version;
            return true;
        }
        if (std::strcmp(option, "--method") == 0) {
            const char* method = value(option);
            if (method == nullptr)
                return false;
            if (std::strcmp(method, "custom") != 0 && std::strcmp(method, "private") != 0 &&
                std::strcmp(method, "crt") != 0) {
                error = std::string("unknown method: ") + method;
                return false;
            }
            options.method = method;
        } else if (std::strcmp(option, "--log") == 0) {
            options.log = true;
        } else if (std::strcmp(option, "--log-dir") == 0) {
            const char* folder = value(option);
            if (folder == nullptr)
                return false;
            options.log = true;
            options.logFolder = folder;
        } else if (std::strcmp(option, "--report") == 0) {
            const char* report = value(option);
            if (report == nullptr)
                return false;
            options.report = report;
        } else if (std::strcmp(option, "--settings") == 0) {
            const char* settings = value(option);
            if (settings == nullptr)
                return false;
            options.settings = settings;
        } else if (std::strcmp(option, "--leaks") == 0) {
            options.leaks = true;
        } else if (std::strcmp(option, "--leaks-json") == 0) {
            const char* file = value(option);
            if (file == nullptr)
                return false;
            options.leaksJson = file;
        } else if (std::strcmp(option, "--stack-depth") == 0) {
            const char* depth = value(option);
            if (depth == nullptr)
                return false;
            char* end = nullptr;
            const long frames = std::strtol(depth, &end, 10);
            if (end == depth || *end != '\0' || frames < 1 || frames > 32) {
                error = std::string("--stack-depth takes 1 to 32 frames, not ") + depth;
                return false;
            }
            options.stackDepth = static_cast<std::uint32_t>(frames);
        } else if (std::strcmp(option, "--skip") == 0) {
            const char* module = value(option);
            if (module == nullptr)
                return false;
            options.skip.emplace_back(module);
        } else {
            error = std::string("unknown option: ") + option;
            return false;
        }
    }
    for (; index < argc; ++index)
        options.program.emplace_back(argv[index]);
    if (options.program.empty()) {
        error = "no program given";
        return false;
    }
    return true;
}

}  // namespace zindle::run
