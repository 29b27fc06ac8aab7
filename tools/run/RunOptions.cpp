#include "RunOptions.h"

#include <cstdlib>
#include <cstring>

#include "methods/MethodTable.h"

namespace zindle::run {
namespace {

// What an option does with its value (null for an option without one); false with `error`
// set refuses the command line.
using Apply = bool (*)(RunOptions& options, const char* value, std::string& error);

struct OptionRow {
    const char* name;      // "--method"
    const char* alias;     // "-h", or null
    const char* argument;  // the value's placeholder in the usage, or null: takes none
    const char* help;      // the usage's text; "\n" starts a line of its own
    Apply apply;
};

bool OneOf(const char* value, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (std::strcmp(value, word) == 0)
            return true;
    }
    return false;
}

const OptionRow kOptions[] = {
    {"--method", nullptr, "custom|private|crt", "allocation method (default: custom pools)",
     [](RunOptions& options, const char* value, std::string& error) {
         if (zindle::FindMethodByName(&zindle::MethodRow::optionName, value) == nullptr) {
             error = std::string("unknown method: ") + value;
             return false;
         }
         options.method = value;
         return true;
     }},
    {"--log", nullptr, nullptr, "keep the memory log (in ./zindle-logs)",
     [](RunOptions& options, const char*, std::string&) {
         options.log = true;
         return true;
     }},
    {"--log-dir", nullptr, "DIR", "keep the memory log in DIR (made as mkdir -p would)",
     [](RunOptions& options, const char* value, std::string&) {
         options.log = true;
         options.logFolder = value;
         return true;
     }},
    {"--log-sync", nullptr, "batch|line", "write the log in batches (default), or flush\neach line",
     [](RunOptions& options, const char* value, std::string& error) {
         if (!OneOf(value, {"batch", "line"})) {
             error = std::string("unknown log sync: ") + value;
             return false;
         }
         options.logSync = value;
         return true;
     }},
    {"--report", nullptr, "summary|stderr|window|none|FILE",
     "at exit: a summary on standard error and the\n"
     "whole report in the run's folder (the default),\n"
     "the whole report on standard error, in the window,\n"
     "nowhere, or in FILE; the tree's other processes\n"
     "write theirs into the run's folder",
     [](RunOptions& options, const char* value, std::string&) {
         options.report = value;
         return true;
     }},
    {"--settings", nullptr, "FILE", "read the settings from FILE",
     [](RunOptions& options, const char* value, std::string&) {
         options.settings = value;
         return true;
     }},
    {"--leaks", nullptr, nullptr, "list the blocks live at exit by call site",
     [](RunOptions& options, const char*, std::string&) {
         options.leaks = true;
         return true;
     }},
    {"--leaks-json", nullptr, "FILE", "the same list as JSON into FILE",
     [](RunOptions& options, const char* value, std::string&) {
         options.leaksJson = value;
         return true;
     }},
    {"--stack-depth", nullptr, "N", "frames kept per allocation, 1 to 32 (default 8)",
     [](RunOptions& options, const char* value, std::string& error) {
         char* end = nullptr;
         const long frames = std::strtol(value, &end, 10);
         if (*end != '\0' || frames < 1 || frames > 32) {
             error = std::string("--stack-depth takes 1 to 32 frames, not ") + value;
             return false;
         }
         options.stackDepth = static_cast<std::uint32_t>(frames);
         return true;
     }},
    {"--skip", nullptr, "MODULE",
     "fold MODULE's frames off the listed stacks, as an\n"
     "allocation wrapper's (repeatable)",
     [](RunOptions& options, const char* value, std::string&) {
         options.skip.emplace_back(value);
         return true;
     }},
    {"--quarantine", nullptr, "MB",
     "hold released blocks up to MB megabytes to catch\n"
     "writes after release (custom method; default 16,\n"
     "0: off)",
     [](RunOptions& options, const char* value, std::string& error) {
         char* end = nullptr;
         const long megabytes = std::strtol(value, &end, 10);
         if (*end != '\0' || megabytes < 0 || megabytes > 65536) {
             error = std::string("--quarantine takes 0 to 65536 MB, not ") + value;
             return false;
         }
         options.quarantine = std::to_string(megabytes);
         return true;
     }},
    {"--help", "-h", nullptr, "this text",
     [](RunOptions& options, const char*, std::string&) {
         options.action = RunOptions::Action::Help;
         return true;
     }},
    {"--version", nullptr, nullptr, "the launcher's version",
     [](RunOptions& options, const char*, std::string&) {
         options.action = RunOptions::Action::Version;
         return true;
     }},
};

// The row for `word` ("--name", "-h" or "--name=value"); `inlineValue` points after "=".
const OptionRow* FindOption(const char* word, const char** inlineValue) {
    *inlineValue = nullptr;
    const char* equals = std::strchr(word, '=');
    const std::size_t length =
        equals != nullptr ? static_cast<std::size_t>(equals - word) : std::strlen(word);
    for (const OptionRow& row : kOptions) {
        const bool byName =
            std::strlen(row.name) == length && std::strncmp(row.name, word, length) == 0;
        const bool byAlias =
            row.alias != nullptr && equals == nullptr && std::strcmp(row.alias, word) == 0;
        if (byName || byAlias) {
            if (equals != nullptr)
                *inlineValue = equals + 1;
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

bool ParseRunOptions(int argc, char** argv, RunOptions& options, std::string& error) {
    int index = 1;
    for (; index < argc; ++index) {
        const char* word = argv[index];
        if (std::strcmp(word, "--") == 0) {
            ++index;
            break;
        }
        // The first word that is no option starts the program, "--" or not.
        if (word[0] != '-')
            break;
        const char* value = nullptr;
        const OptionRow* row = FindOption(word, &value);
        if (row == nullptr) {
            error = std::string("unknown option: ") + word;
            return false;
        }
        if (row->argument == nullptr && value != nullptr) {
            error = std::string(row->name) + " takes no value";
            return false;
        }
        if (row->argument != nullptr && value == nullptr) {
            // The next word, unless there is none or it is an option: "--log-dir --" is a
            // forgotten folder, not a folder named "--".
            if (index + 1 >= argc || argv[index + 1][0] == '-') {
                error = std::string(row->name) + " needs a value (" + row->argument + ")";
                return false;
            }
            value = argv[++index];
        }
        if (row->argument != nullptr && value[0] == '\0') {
            error = std::string(row->name) + " needs a value (" + row->argument + ")";
            return false;
        }
        if (!row->apply(options, value, error))
            return false;
        if (options.action != RunOptions::Action::Run)
            return true;
    }
    for (; index < argc; ++index)
        options.program.emplace_back(argv[index]);
    if (options.program.empty()) {
        error = "no program given";
        return false;
    }
    return true;
}

bool ReportIsFile(const RunOptions& options) {
    return !OneOf(options.report.c_str(), {"summary", "stderr", "window", "none"});
}

std::string RunUsage() {
    constexpr std::size_t kHelpColumn = 31;
    std::string usage = "usage: zindle-run [options] -- program [args...]\n";
    for (const OptionRow& row : kOptions) {
        std::string left = "  ";
        if (row.alias != nullptr)
            left += std::string(row.alias) + ", ";
        left += row.name;
        if (row.argument != nullptr)
            left += std::string(" ") + row.argument;
        usage += left;
        if (left.size() + 1 > kHelpColumn)
            usage += "\n" + std::string(kHelpColumn, ' ');
        else
            usage += std::string(kHelpColumn - left.size(), ' ');
        for (const char* c = row.help; *c != '\0'; ++c) {
            usage += *c;
            if (*c == '\n')
                usage += std::string(kHelpColumn, ' ');
        }
        usage += '\n';
    }
    return usage;
}

}  // namespace zindle::run
