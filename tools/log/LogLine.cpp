#include "LogLine.h"

#include <cstring>

namespace zindle::logtool {
namespace {

constexpr std::string_view kBannerPrefix = "********** Zindle Memory Log ";
constexpr char kMemoryLabel[] = "  System Memory=";
constexpr char kAllocateWord[] = "ALLOCATE  addr=0x";
constexpr char kReleaseWord[] = "RELEASE   addr=0x";
constexpr char kLengthLabel[] = ", length=";
constexpr std::string_view kStackSuffix = "] stack=";
constexpr std::string_view kStackWord = "stack ";
constexpr size_t kWordWidth = sizeof kAllocateWord - 1;  // both words have the same width
static_assert(sizeof kAllocateWord == sizeof kReleaseWord);
constexpr size_t kTimeWidth = 23;          // "MM/DD/YYYY HH:MM:SS.mmm"
constexpr size_t kContextNameColumn = 20;  // the "%-20s" of the context name
constexpr size_t kLevelColumn = 8;         // the "%-8s" of the level word

bool StartsWith(std::string_view text, size_t at, std::string_view prefix) {
    return text.size() >= at + prefix.size() && text.compare(at, prefix.size(), prefix) == 0;
}

// The same for a literal, whose constant length lets the comparison be inlined.
template <size_t N>
bool StartsWith(std::string_view text, size_t at, const char (&prefix)[N]) {
    return text.size() >= at + N - 1 && std::memcmp(text.data() + at, prefix, N - 1) == 0;
}

// Digits up to the first non-digit; false when there are none or more than 19 (no address,
// size or memory figure of the log has that many, and 19 cannot overflow 64 bits).
bool ParseUnsigned(std::string_view text, size_t& at, uint64_t& out) {
    constexpr size_t kMaxDigits = 19;
    const size_t start = at;
    uint64_t value = 0;
    while (at < text.size()) {
        const unsigned digit = static_cast<unsigned char>(text[at]) - '0';
        if (digit > 9)
            break;
        value = value * 10 + digit;
        ++at;
    }
    out = value;
    return at > start && at - start <= kMaxDigits;
}

bool ParseHex(std::string_view text, size_t& at, uint64_t& out) {
    const size_t start = at;
    uint64_t value = 0;
    while (at < text.size() && at - start < 17) {
        const char c = text[at];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            break;
        }
        value = (value << 4) | digit;
        ++at;
    }
    out = value;
    const size_t count = at - start;
    return count > 0 && count <= 16;
}

bool ParseSigned(std::string_view text, size_t& at, int64_t& out) {
    const bool negative = at < text.size() && text[at] == '-';
    if (negative)
        ++at;
    uint64_t magnitude = 0;
    if (!ParseUnsigned(text, at, magnitude) || magnitude > (uint64_t{1} << 62))
        return false;
    out = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

void SkipBlanks(std::string_view text, size_t& at) {
    while (at < text.size() && text[at] == ' ')
        ++at;
}

std::string_view TrimRight(std::string_view text) {
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

LogLine ParseBanner(std::string_view line) {
    LogLine result;
    const std::string_view rest = line.substr(kBannerPrefix.size());
    if (!ParseLogTime(rest, false, result.time) || rest.size() < 20 || rest[19] != ' ') {
        return result;
    }
    if (StartsWith(rest, 20, "STARTUP: System Memory=")) {
        result.kind = LineKind::Startup;
    } else if (StartsWith(rest, 20, "SHUTDOWN: System Memory=")) {
        result.kind = LineKind::Shutdown;
    }
    return result;
}

// "ALLOCATE  addr=0x%08X, length=%-8d Pool=%-2s [%s, %d]" and "RELEASE   ..." with the pool
// and the bracket each optional. The length is the %d of an unsigned 32-bit size, so sizes of
// 2 GB and more come out negative and are taken back modulo 2^32.
bool ParseBlockText(std::string_view text, LogLine& out) {
    size_t at = kWordWidth;
    if (!ParseHex(text, at, out.address) || !StartsWith(text, at, kLengthLabel))
        return false;
    at += sizeof kLengthLabel - 1;
    int64_t length = 0;
    if (!ParseSigned(text, at, length) || length < -(int64_t{1} << 31) ||
        length > int64_t{UINT32_MAX}) {
        return false;
    }
    out.length = static_cast<uint32_t>(length);
    SkipBlanks(text, at);
    if (StartsWith(text, at, "Pool=")) {
        at += 5;
        const size_t start = at;
        while (at < text.size() && text[at] != ' ')
            ++at;
        out.pool = text.substr(start, at - start);
        SkipBlanks(text, at);
    }
    if (at == text.size())
        return true;
    // "[file, line]", perhaps followed by " stack=N": the file may itself hold ", ", so the
    // line is after the last one.
    if (text[at] != '[')
        return false;
    size_t bracketEnd = text.size() - 1;
    if (const size_t suffix = text.rfind(kStackSuffix);
        suffix != std::string_view::npos && suffix > at) {
        size_t numberAt = suffix + kStackSuffix.size();
        uint64_t stack = 0;
        if (!ParseUnsigned(text, numberAt, stack) || numberAt != text.size() || stack == 0 ||
            stack > UINT32_MAX) {
            return false;
        }
        bracketEnd = suffix;
    }
    if (text[bracketEnd] != ']')
        return false;
    const std::string_view inside = text.substr(at + 1, bracketEnd - at - 1);
    const size_t comma = inside.rfind(", ");
    if (comma == std::string_view::npos)
        return false;
    size_t numberAt = comma + 2;
    int64_t sourceLine = 0;
    // The preload's callers are a module and an offset in it, written in hex.
    if (StartsWith(inside, numberAt, "0x")) {
        numberAt += 2;
        uint64_t offset = 0;
        if (!ParseHex(inside, numberAt, offset) || numberAt != inside.size() ||
            offset > uint64_t{INT32_MAX}) {
            return false;
        }
        sourceLine = static_cast<int64_t>(offset);
    } else if (!ParseSigned(inside, numberAt, sourceLine) || numberAt != inside.size()) {
        return false;
    }
    out.sourceFile = inside.substr(0, comma);
    out.site = text.substr(at + 1, text.size() - at - (bracketEnd == text.size() - 1 ? 2 : 1));
    out.sourceLine = static_cast<int32_t>(sourceLine);
    return true;
}

void ParseContextLine(std::string_view line, size_t nameAt, LogLine& result) {
    // The text follows the name field and one blank. A name of up to 20 characters leaves the
    // text in its column; a longer one pushes it right.
    size_t textAt = nameAt + kContextNameColumn + 1;
    const auto textStartsAt = [&](size_t at) {
        return line[at - 1] == ' ' &&
               (StartsWith(line, at, kAllocateWord) || StartsWith(line, at, kReleaseWord));
    };
    if (line.size() <= textAt || !textStartsAt(textAt)) {
        textAt = std::string_view::npos;
        // Also a narrower column than the writer's, as a hand-edited log may have.
        for (size_t at = nameAt + 1; at + kWordWidth <= line.size(); ++at) {
            if (line[at] == 'A' || line[at] == 'R') {
                if (textStartsAt(at)) {
                    textAt = at;
                    break;
                }
            }
        }
        if (textAt == std::string_view::npos)
            return;
    }
    result.context = TrimRight(line.substr(nameAt, textAt - 1 - nameAt));
    const std::string_view text = line.substr(textAt);
    if (!ParseBlockText(text, result)) {
        result = LogLine{};
        return;
    }
    result.kind = text[0] == 'A' ? LineKind::Allocate : LineKind::Release;
}

void ParseLevelLine(std::string_view line, size_t at, LogLine& result) {
    SkipBlanks(line, at);
    LineKind kind;
    size_t wordLength;
    if (StartsWith(line, at, "INFO")) {
        kind = LineKind::Info;
        wordLength = 4;
    } else if (StartsWith(line, at, "ERROR")) {
        kind = LineKind::Error;
        wordLength = 5;
    } else {
        return;
    }
    const size_t textAt = at + kLevelColumn + 1;
    if (line.size() > at + wordLength && line[at + wordLength] != ' ')
        return;
    result.kind = kind;
    result.text = line.size() > textAt ? line.substr(textAt) : std::string_view{};
    if (kind == LineKind::Info && StartsWith(result.text, 0, kStackWord) &&
        result.text.size() > kStackWord.size() &&
        static_cast<unsigned>(static_cast<unsigned char>(result.text[kStackWord.size()]) - '0') <
            10u) {
        result.kind = LineKind::Stack;
    }
}

}  // namespace

LogLine ParseLogLine(std::string_view line) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    LogLine result;
    if (line.empty()) {
        result.kind = LineKind::Empty;
        return result;
    }
    if (line[0] == '*') {
        return StartsWith(line, 0, kBannerPrefix) ? ParseBanner(line) : result;
    }
    if (!ParseLogTime(line, true, result.time) || !StartsWith(line, kTimeWidth, kMemoryLabel)) {
        return result;
    }
    size_t at = kTimeWidth + sizeof kMemoryLabel - 1;
    uint64_t memory = 0;
    if (!ParseUnsigned(line, at, memory) || !StartsWith(line, at, "M  "))
        return result;
    at += 3;
    if (StartsWith(line, at, "C=")) {
        ParseContextLine(line, at + 2, result);
    } else {
        ParseLevelLine(line, at, result);
    }
    return result;
}

uint32_t StackOfSite(std::string_view site) {
    const size_t suffix = site.rfind(kStackSuffix);
    if (suffix == std::string_view::npos)
        return 0;
    size_t at = suffix + kStackSuffix.size();
    uint64_t stack = 0;
    return ParseUnsigned(site, at, stack) && at == site.size() && stack <= UINT32_MAX
               ? static_cast<uint32_t>(stack)
               : 0;
}

bool ParseStackText(std::string_view text, uint32_t& number, std::vector<StackFrameText>& frames) {
    frames.clear();
    if (!StartsWith(text, 0, kStackWord))
        return false;
    size_t at = kStackWord.size();
    uint64_t value = 0;
    if (!ParseUnsigned(text, at, value) || value == 0 || value > UINT32_MAX)
        return false;
    number = static_cast<uint32_t>(value);
    // Each frame " [MODULE, 0xOFFSET]": the module may hold ", 0x" itself, so a frame ends at
    // the first "]" after such a part that parses.
    constexpr std::string_view kOffsetLabel = ", 0x";
    while (at < text.size()) {
        if (!StartsWith(text, at, " ["))
            return false;
        const size_t moduleAt = at + 2;
        size_t search = moduleAt;
        bool found = false;
        while (!found) {
            const size_t label = text.find(kOffsetLabel, search);
            if (label == std::string_view::npos)
                return false;
            size_t offsetAt = label + kOffsetLabel.size();
            uint64_t offset = 0;
            if (ParseHex(text, offsetAt, offset) && offsetAt < text.size() &&
                text[offsetAt] == ']') {
                frames.push_back({text.substr(moduleAt, label - moduleAt), offset});
                at = offsetAt + 1;
                found = true;
            } else {
                search = label + 1;
            }
        }
    }
    return !frames.empty();
}

}  // namespace zindle::logtool
