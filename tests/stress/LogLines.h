// A strict reader of the memory log: every line must be one of the four layouts the log
// writes, column for column, or it is reported as damaged (torn, interleaved, cut short).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zindle::testing {

enum class LogLineKind { Banner, Context, Info, Error };
enum class LogEvent { None, Startup, Shutdown, Allocate, Release };

struct LogLine {
    LogLineKind kind = LogLineKind::Info;
    LogEvent event = LogEvent::None;
    std::uint64_t memory = 0;  // the "System Memory=" figure
    std::string text;          // info and error lines: the caller's text
    // Context lines.
    std::string name;  // the name column without its padding
    std::uint64_t address = 0;
    std::uint64_t length = 0;
    std::string pool;  // "FS", "VS", "XL", "UK" or "" (no pool field)
    bool hasSource = false;
    std::string file;
    std::int64_t line = 0;
};

struct ParsedLog {
    std::vector<LogLine> lines;
    std::vector<std::string> damaged;  // every line that fits no layout, as found
};

// Splits on "\n"; each line must end in "\r". The file must end with a complete line.
ParsedLog ParseLog(const std::string& content);

// One line without its "\r\n"; false when it fits no layout.
bool ParseLogLine(const std::string& line, LogLine* parsed);

}  // namespace zindle::testing
