/*
 * Reads the text of a registry export and reports its sections and values to a visitor in file
 * order. The raw bytes are first decoded to UTF-8, then cut into logical lines, and each line is
 * parsed by itself. Nothing but blank lines and comments may precede the header, and a wrong
 * header stops the reading before the visitor is called. After it, a value line that does not
 * parse is skipped and reading goes on. Section paths are views into a line buffer that is reused,
 * so a visitor must copy what it wants to keep.
 */
#include "settings/RegistryFormat.h"

#include <cctype>

#include "platform/platform.h"

namespace zindle::settings {
namespace {

// Encodes one code point in one to four bytes: the first byte's high bits tell the length, and
// each following byte carries six bits. U+20AC becomes E2 82 AC. The value is not checked here;
// DecodeText replaces lone surrogates before calling.
void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Exports of version 5.00 are UTF-16LE with a byte-order mark; the rest of the reader works on
// UTF-8. A lone surrogate becomes U+FFFD.
std::string DecodeText(const std::string& raw) {
    // The mark has to go, or the first line would not equal the header.
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return raw.substr(3);
    // Without a UTF-16LE mark the bytes are passed on unchanged.
    if (raw.size() < 2 || raw[0] != '\xFF' || raw[1] != '\xFE')
        return raw;
    std::string text;
    text.reserve(raw.size() / 2);
    // Low byte first: AC 20 gives 0x20AC. The casts through unsigned char keep bytes from 0x80 up
    // from being sign-extended. The caller must make sure that at + 1 is inside `raw`.
    auto unit = [&raw](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at + 1])) << 8;
    };
    // Starts behind the two-byte mark; an odd byte at the end is dropped.
    for (std::size_t at = 2; at + 1 < raw.size(); at += 2) {
        std::uint32_t code = unit(at);
        // The bounds test comes before the second unit is read, so a high surrogate at the very
        // end counts as a lone one.
        if (code >= 0xD800 && code < 0xDC00 && at + 3 < raw.size() && unit(at + 2) >= 0xDC00 &&
            unit(at + 2) < 0xE000) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra step below keeps the low half from being read again as a lone surrogate.
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(at + 2) - 0xDC00);
            at += 2;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        AppendUtf8(text, code);
    }
    return text;
}

// The carriage return is stripped at the end only, which lets CR LF files be split at '\n' alone.
// The result is a view into the caller's text.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Calls visit(line) for each logical line: physical lines trimmed, with a trailing '\'
// joining the next one on. One line is held at a time, whatever the file holds.
template <typename Visit>
void ForEachLogicalLine(const std::string& text, Visit visit) {
    std::string current;
    bool continuing = false;
    std::size_t start = 0;
    // With <=, the piece after the last '\n' is visited even when it is empty; `start` then
    // becomes size + 1 and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        // Trimmed before the test for a continuation, so a carriage return or blanks after the '\'
        // do not hide it. The next line's indentation goes the same way: "01,\" followed by "  02"
        // joins to "01,02".
        std::string_view line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (!continuing)
            current.clear();
        continuing = !line.empty() && line.back() == kExportContinuation;
        if (continuing)
            line.remove_suffix(1);
        current.append(line);
        // A false result from the visitor ends the reading at once.
        if (!continuing && !visit(std::string_view(current)))
            return;
    }
    // The text ended on a continuation, so the line collected so far has not been visited yet.
    if (continuing)
        visit(std::string_view(current));
}

// The quoted text at the start of `text` with \" and \\ resolved; `text` moves past the
// closing quote. Any other backslash pair is kept as it stands. False when unterminated.
bool TakeQuoted(std::string_view& text, std::string* out) {
    // On failure `text` stays where it was, but `out` may already be cleared or partly filled.
    if (text.empty() || text.front() != '"')
        return false;
    out->clear();
    for (std::size_t at = 1; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            text.remove_prefix(at + 1);
            return true;
        }
        // Both characters of a pair are consumed together, so an escaped quote does not end the
        // text: "a\"b"= gives a"b and leaves the = sign.
        if (c == '\\' && at + 1 < text.size()) {
            const char next = text[at + 1];
            if (next == '"' || next == '\\') {
                out->push_back(next);
            } else {
                out->push_back(c);
                out->push_back(next);
            }
            ++at;
            continue;
        }
        out->push_back(c);
    }
    return false;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// 1 to `maxDigits` hex digits and nothing else.
bool ParseHexNumber(std::string_view text, std::size_t maxDigits, std::uint32_t* number) {
    // The length limit also guards against overflow: each digit takes four bits, so `maxDigits`
    // must not exceed 8. `number` is written only on success; "1f" gives 31.
    if (text.empty() || text.size() > maxDigits)
        return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    *number = value;
    return true;
}

// "01,02 , ff" (a trailing comma and blanks allowed) into bytes.
bool ParseHexBytes(std::string_view text, std::string* bytes) {
    // Empty text is valid and gives no bytes. A blank item between two commas fails, while a comma
    // at the end leaves nothing to parse and ends the loop.
    bytes->clear();
    text = Trim(text);
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = Trim(text.substr(0, comma));
        std::uint32_t byte = 0;
        if (!ParseHexNumber(item, 2, &byte))
            return false;
        bytes->push_back(static_cast<char>(byte));
        if (comma == std::string_view::npos)
            break;
        text = Trim(text.substr(comma + 1));
    }
    return true;
}

// The data after '=': false when it does not parse.
bool ParseData(std::string_view text, ExportValue* value) {
    text = Trim(text);
    value->remove = false;
    // A removal sets the flag alone; type and data keep what they held and mean nothing then.
    if (text == kExportRemoval) {
        value->remove = true;
        return true;
    }
    if (!text.empty() && text.front() == '"') {
        // Only blanks may follow the closing quote.
        if (!TakeQuoted(text, &value->data) || !Trim(text).empty())
            return false;
        // The stored string includes its terminating zero, so an empty string is one byte long.
        value->data.push_back('\0');
        value->type = platform::kRegistryTypeString;
        return true;
    }
    if (StartsWithIgnoringCase(text, kDwordData)) {
        std::uint32_t number = 0;
        if (!ParseHexNumber(Trim(text.substr(kDwordData.size())), kDwordDigits, &number))
            return false;
        value->type = platform::kRegistryTypeDword;
        value->data.clear();
        // Stored low byte first: 0x1f becomes 1f 00 00 00.
        for (int shift = 0; shift < 32; shift += 8) {
            value->data.push_back(static_cast<char>((number >> shift) & 0xFF));
        }
        return true;
    }
    if (StartsWithIgnoringCase(text, kBinaryData)) {
        value->type = platform::kRegistryTypeBinary;
        return ParseHexBytes(text.substr(kBinaryData.size()), &value->data);
    }
    if (StartsWithIgnoringCase(text, kTypedDataOpen)) {
        const std::size_t open = kTypedDataOpen.size();
        const std::size_t close = text.find(')');
        std::uint32_t type = 0;
        // The type number stands between the prefix and the first ')', and a ':' must follow
        // directly. The length test comes first so that text[close + 1] is never read past the
        // end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':' ||
            !ParseHexNumber(text.substr(open, close - open), kDwordDigits, &type)) {
            return false;
        }
        // Any type number is accepted, and the bytes are kept as written without being
        // interpreted.
        value->type = type;
        return ParseHexBytes(text.substr(close + 2), &value->data);
    }
    return false;
}

// The key under the current user that a section header's text (between the brackets) names,
// without separators at either end; false for another root.
bool CurrentUserPath(std::string_view section, std::string_view* path) {
    section = Trim(section);
    if (StartsWithIgnoringCase(section, kCurrentUserRoot)) {
        section.remove_prefix(kCurrentUserRoot.size());
    } else if (StartsWithIgnoringCase(section, kCurrentUserShortRoot)) {
        section.remove_prefix(kCurrentUserShortRoot.size());
    } else {
        return false;
    }
    if (!section.empty() && section.front() != '\\')
        return false;  // e.g. HKEY_CURRENT_USERX
    while (!section.empty() && section.front() == '\\')
        section.remove_prefix(1);
    while (!section.empty() && section.back() == '\\')
        section.remove_suffix(1);
    *path = section;
    return true;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is defined only for values of unsigned char and EOF, hence the casts for bytes
        // above 0x7F.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool ReadExport(const std::string& raw, ExportVisitor& visitor) {
    bool headerSeen = false;
    ForEachLogicalLine(DecodeText(raw), [&](std::string_view view) {
        if (view.empty() || view.front() == kExportComment)
            return true;
        if (!headerSeen) {
            // The header must match one of the two forms exactly, including case. Returning false
            // for anything else stops the line loop.
            headerSeen = view == kExportHeader || view == kExportHeaderUnicode;
            return headerSeen;
        }
        if (view.front() == '[') {
            // "[-...]" deletes a key in an import; here it is no key of the current user.
            std::string_view path;
            // The size test keeps size() - 2 from wrapping on a lone bracket.
            const bool currentUser = view.size() >= 2 && view.back() == ']' &&
                                     CurrentUserPath(view.substr(1, view.size() - 2), &path);
            // Sections of other roots are reported too, with an empty path. Values are passed on
            // whatever section they stand in, so the visitor has to remember this flag to tell
            // which ones belong to the current user.
            visitor.Section(currentUser, currentUser ? path : std::string_view());
            return true;
        }
        std::string_view rest = view;
        ExportValue value;
        // The default value has no quoted name, so `value.name` stays empty.
        if (rest.front() == kExportDefaultValue) {
            rest.remove_prefix(1);
        } else if (!TakeQuoted(rest, &value.name)) {
            return true;
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=' || !ParseData(rest.substr(1), &value))
            return true;
        // Removals arrive here as well, so the visitor must look at `remove` before it uses type
        // or data.
        visitor.Value(value);
        return true;
    });
    // True says only that the header was found, not that every line after it could be parsed.
    return headerSeen;
}

}  // namespace zindle::settings
