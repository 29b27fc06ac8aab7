#include "stress/LogLines.h"

#include <algorithm>
#include <regex>

namespace zindle::testing {
namespace {

const std::regex& Stamp() {
    static const std::regex pattern(
        R"(^(\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2}):(\d{2})\.(\d{3})  System Memory=(\d+)M  $)");
    return pattern;
}

const std::regex& BannerPattern() {
    static const std::regex pattern(
        R"(^\*{10} Zindle Memory Log (\d{2})/(\d{2})/(\d{4}) (\d{2}):(\d{2}):(\d{2}) (STARTUP|SHUTDOWN): System Memory=(\d+)M$)");
    return pattern;
}

// The blank 22-column field, one blank, the level word padded to eight, one blank.
constexpr char kInfoColumns[] = "                       INFO     ";
constexpr char kErrorColumns[] = "                       ERROR    ";
constexpr std::size_t kLevelColumnsWidth = sizeof kInfoColumns - 1;
static_assert(kLevelColumnsWidth == 22 + 1 + 8 + 1 && sizeof kErrorColumns == sizeof kInfoColumns);

// The text of an ALLOCATE or RELEASE line without its source. Group 4 is the run of blanks
// after the length,
// whose width is checked by hand since it depends on the number of digits.
const std::regex& EventPattern() {
    static const std::regex pattern(
        R"(^(ALLOCATE  |RELEASE   )addr=0x([0-9A-F]{8,}), length=(\d+)( *)(Pool=(FS|VS|XL|UK))?$)");
    return pattern;
}

// " [FILE, LINE]" at the end of an event text; the file name may be long, so it is taken
// apart by hand rather than by the regex.
bool SplitSource(std::string* text, std::string* file, std::int64_t* line) {
    if (text->empty() || text->back() != ']')
        return false;
    const std::size_t open = text->find(" [");
    const std::size_t comma = text->rfind(", ");
    if (open == std::string::npos || comma == std::string::npos || comma < open)
        return false;
    const std::string number = text->substr(comma + 2, text->size() - comma - 3);
    static const std::regex integer(R"(^-?\d+$)");
    if (!std::regex_match(number, integer))
        return false;
    *file = text->substr(open + 2, comma - open - 2);
    *line = std::stoll(number);
    text->erase(open);
    return true;
}

bool ParseEvent(std::string text, LogLine* parsed) {
    std::string file;
    std::int64_t line = 0;
    const bool source = SplitSource(&text, &file, &line);
    std::smatch match;
    if (!std::regex_match(text, match, EventPattern()))
        return false;
    const bool allocate = match[1] == "ALLOCATE  ";
    const std::string digits = match[3];
    const std::size_t blanks = match[4].length();
    const bool pool = match[5].matched;
    if (digits.size() > 1 && digits[0] == '0')
        return false;
    // "%-8d" pads the length to eight columns. A pool field follows after one blank; a
    // custom RELEASE line with a source has " %7s" (eight blanks) before its " [".
    const std::size_t pad = digits.size() < 8 ? 8 - digits.size() : 0;
    bool widthsFit = blanks == pad;
    if (pool)
        widthsFit = allocate && blanks == pad + 1;
    else if (source && !allocate)
        widthsFit = blanks == pad || blanks == pad + 8;
    if (!widthsFit)
        return false;
    parsed->event = allocate ? LogEvent::Allocate : LogEvent::Release;
    parsed->address = std::stoull(match[2].str(), nullptr, 16);
    parsed->length = std::stoull(digits);
    parsed->pool = pool ? match[6].str() : "";
    parsed->hasSource = source;
    if (source) {
        parsed->file = std::move(file);
        parsed->line = line;
    }
    return true;
}

}  // namespace

bool ParseLogLine(const std::string& line, LogLine* parsed) {
    *parsed = LogLine{};
    std::smatch match;
    if (std::regex_match(line, match, BannerPattern())) {
        parsed->kind = LogLineKind::Banner;
        parsed->event = match[7] == "STARTUP" ? LogEvent::Startup : LogEvent::Shutdown;
        parsed->memory = std::stoull(match[8].str());
        return true;
    }
    // Only the fixed-width stamp goes through the regex: the caller's text may be long.
    const std::size_t stampEnd = line.find("M  ");
    if (stampEnd == std::string::npos)
        return false;
    const std::string stamp = line.substr(0, stampEnd + 3);
    if (!std::regex_match(stamp, match, Stamp()))
        return false;
    parsed->memory = std::stoull(match[8].str());
    const std::string rest = line.substr(stampEnd + 3);
    const bool info = rest.compare(0, kLevelColumnsWidth, kInfoColumns) == 0;
    if (info || rest.compare(0, kLevelColumnsWidth, kErrorColumns) == 0) {
        parsed->kind = info ? LogLineKind::Info : LogLineKind::Error;
        parsed->text = rest.substr(kLevelColumnsWidth);
        return true;
    }
    if (rest.rfind("C=", 0) != 0)
        return false;
    // "C=%-20s %s": names may hold blanks, so the text is found by its first word: right
    // after the twenty columns, or pushed along by a name of up to 23 characters.
    parsed->kind = LogLineKind::Context;
    std::size_t textStart = std::string::npos;
    for (std::size_t at = 2 + 20 + 1; at <= 2 + 23 + 1 && at < rest.size(); ++at) {
        if (rest.compare(at, 10, "ALLOCATE  ") == 0 || rest.compare(at, 10, "RELEASE   ") == 0) {
            textStart = at;
            break;
        }
    }
    if (textStart == std::string::npos || rest[textStart - 1] != ' ')
        return false;
    std::string field = rest.substr(2, textStart - 3);
    const std::size_t last = field.find_last_not_of(' ');
    parsed->name = last == std::string::npos ? "" : field.substr(0, last + 1);
    // A longer name leaves no padding; a shorter one is padded to exactly twenty columns.
    if (field.size() > 20 && parsed->name.size() != field.size())
        return false;
    return ParseEvent(rest.substr(textStart), parsed);
}

ParsedLog ParseLog(const std::string& content) {
    ParsedLog log;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            log.damaged.push_back(content.substr(start));
            break;
        }
        std::string line = content.substr(start, end - start);
        start = end + 1;
        LogLine parsed;
        if (line.empty() || line.back() != '\r' || line.find('\r') != line.size() - 1 ||
            !ParseLogLine(line.substr(0, line.size() - 1), &parsed)) {
            log.damaged.push_back(line);
            continue;
        }
        log.lines.push_back(std::move(parsed));
    }
    return log;
}

}  // namespace zindle::testing
