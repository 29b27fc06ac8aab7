// The settings store on POSIX: one file in the registry export format, read-only.
//
//   REGEDIT4                                   (or "Windows Registry Editor Version 5.00")
//   ; a comment
//   [HKEY_CURRENT_USER\Software\Some\Key]      (HKCU for short; matched case-insensitively)
//   "Name"=dword:00000001                      REG_DWORD, 4 bytes little-endian
//   "Name"=hex(b):01,00,00,00,00,00,00,00      REG_QWORD; hex(N): any type N, in hex
//   "Name"=hex:01,02,\                         REG_BINARY; '\' continues on the next line
//     03
//   "Name"="text with \" and \\"               REG_SZ: the bytes plus a NUL
//   "Name"=-                                   removes the value
//
// The file is $ZINDLE_REGISTRY, else $XDG_CONFIG_HOME/zindle/registry.reg, else
// ~/.config/zindle/registry.reg. Opening a key parses the file once and hands out a handle
// that owns that key's values; a missing, unreadable or headerless file is a missing key, and
// a line that does not parse is skipped. The file may be anything, so the parser works on
// std::string with bounds checks throughout and gives up on files of absurd size.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "platform/native.h"

namespace zindle::platform {
namespace {

constexpr long kErrorInvalidParameter = 87;
constexpr long long kMaxFileSize = 16 * 1024 * 1024;

struct Value {
    std::uint32_t type = kRegistryTypeNone;
    std::string data;
};

// Value names are case-insensitive, as in the registry.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

struct OpenKey {
    std::map<std::string, Value, CaseInsensitiveLess> values;
};

// Handles given out and not yet closed, so that a stale, foreign or predefined handle is
// refused instead of followed.
std::mutex gKeysLock;
// Built on first use: the library reads its settings while static objects are still being
// constructed, so nothing it reaches may depend on the order of static construction.
std::set<OpenKey*>& LiveKeys() {
    static std::set<OpenKey*> keys;
    return keys;
}

std::string SettingsFilePath() {
    if (const char* path = std::getenv("ZINDLE_REGISTRY"); path != nullptr && *path != '\0') {
        return path;
    }
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config) {
        return std::string(config) + "/zindle/registry.reg";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return std::string(home) + "/.config/zindle/registry.reg";
    }
    return {};
}

// Anything but a regular file counts as no file: it is opened without blocking (a FIFO
// without a writer would hold the load up for good) and its type checked on the descriptor.
bool ReadFile(const std::string& path, std::string* content) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status;
    bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kMaxFileSize;
    if (ok) {
        content->resize(static_cast<std::size_t>(status.st_size));
        std::size_t got = 0;
        while (got < content->size()) {
            const ssize_t part = read(fd, content->data() + got, content->size() - got);
            if (part < 0 && errno == EINTR)
                continue;
            if (part <= 0) {
                ok = part == 0;
                break;
            }
            got += static_cast<std::size_t>(part);
        }
        content->resize(got);
    }
    close(fd);
    return ok;
}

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

// Exports of version 5.00 are UTF-16LE with a byte-order mark; the rest of the parser reads
// UTF-8. A lone surrogate becomes U+FFFD.
std::string DecodeText(const std::string& raw) {
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return raw.substr(3);
    if (raw.size() < 2 || raw[0] != '\xFF' || raw[1] != '\xFE')
        return raw;
    std::string text;
    text.reserve(raw.size() / 2);
    auto unit = [&raw](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(raw[at + 1])) << 8;
    };
    for (std::size_t at = 2; at + 1 < raw.size(); at += 2) {
        std::uint32_t code = unit(at);
        if (code >= 0xD800 && code < 0xDC00 && at + 3 < raw.size() && unit(at + 2) >= 0xDC00 &&
            unit(at + 2) < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (unit(at + 2) - 0xDC00);
            at += 2;
        } else if (code >= 0xD800 && code < 0xE000) {
            code = 0xFFFD;
        }
        AppendUtf8(text, code);
    }
    return text;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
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
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = Trim(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (!continuing)
            current.clear();
        continuing = !line.empty() && line.back() == '\\';
        if (continuing)
            line.remove_suffix(1);
        current.append(line);
        if (!continuing && !visit(std::string_view(current)))
            return;
    }
    if (continuing)
        visit(std::string_view(current));
}

// The quoted text at the start of `text` with \" and \\ resolved; `text` moves past the
// closing quote. Any other backslash pair is kept as it stands. False when unterminated.
bool TakeQuoted(std::string_view& text, std::string* out) {
    if (text.empty() || text.front() != '"')
        return false;
    out->clear();
    for (std::size_t at = 1; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            text.remove_prefix(at + 1);
            return true;
        }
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

// The data after '=': false when it does not parse. `remove` is set for "-".
bool ParseData(std::string_view text, Value* value, bool* remove) {
    text = Trim(text);
    *remove = false;
    if (text == "-") {
        *remove = true;
        return true;
    }
    if (!text.empty() && text.front() == '"') {
        if (!TakeQuoted(text, &value->data) || !Trim(text).empty())
            return false;
        value->data.push_back('\0');
        value->type = kRegistryTypeString;
        return true;
    }
    if (StartsWithIgnoringCase(text, "dword:")) {
        std::uint32_t number = 0;
        if (!ParseHexNumber(Trim(text.substr(6)), 8, &number))
            return false;
        value->type = kRegistryTypeDword;
        value->data.clear();
        for (int shift = 0; shift < 32; shift += 8) {
            value->data.push_back(static_cast<char>((number >> shift) & 0xFF));
        }
        return true;
    }
    if (StartsWithIgnoringCase(text, "hex:")) {
        value->type = kRegistryTypeBinary;
        return ParseHexBytes(text.substr(4), &value->data);
    }
    if (StartsWithIgnoringCase(text, "hex(")) {
        const std::size_t close = text.find(')');
        std::uint32_t type = 0;
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':' ||
            !ParseHexNumber(text.substr(4, close - 4), 8, &type)) {
            return false;
        }
        value->type = type;
        return ParseHexBytes(text.substr(close + 2), &value->data);
    }
    return false;
}

// Whether a section header's key (between the brackets) names `wanted` under the current
// user. Trailing separators on either side do not matter.
bool SectionIsKey(std::string_view section, std::string_view wanted) {
    section = Trim(section);
    std::size_t rootLength = 0;
    if (StartsWithIgnoringCase(section, "HKEY_CURRENT_USER")) {
        rootLength = 17;
    } else if (StartsWithIgnoringCase(section, "HKCU")) {
        rootLength = 4;
    } else {
        return false;
    }
    section.remove_prefix(rootLength);
    if (!section.empty() && section.front() != '\\')
        return false;  // e.g. HKEY_CURRENT_USERX
    while (!section.empty() && section.front() == '\\')
        section.remove_prefix(1);
    while (!section.empty() && section.back() == '\\')
        section.remove_suffix(1);
    while (!wanted.empty() && wanted.front() == '\\')
        wanted.remove_prefix(1);
    while (!wanted.empty() && wanted.back() == '\\')
        wanted.remove_suffix(1);
    return EqualsIgnoringCase(section, wanted);
}

// Fills `key` with the values of `path`; false when the file has no header or no such key.
bool ParseKey(const std::string& text, std::string_view path, OpenKey* key) {
    bool headerSeen = false;
    bool found = false;
    bool inKey = false;
    bool headerMissing = false;
    ForEachLogicalLine(text, [&](std::string_view view) {
        if (view.empty() || view.front() == ';')
            return true;
        if (!headerSeen) {
            headerSeen = view == "REGEDIT4" || view == "Windows Registry Editor Version 5.00";
            headerMissing = !headerSeen;
            return headerSeen;
        }
        if (view.front() == '[') {
            // "[-...]" deletes a key in an import; here it is simply not the key.
            inKey = view.size() >= 2 && view.back() == ']' &&
                    SectionIsKey(view.substr(1, view.size() - 2), path);
            found = found || inKey;
            return true;
        }
        if (!inKey)
            return true;
        std::string_view rest = view;
        std::string name;
        if (rest.front() == '@') {
            rest.remove_prefix(1);  // the key's default value, whose name is ""
        } else if (!TakeQuoted(rest, &name)) {
            return true;
        }
        rest = Trim(rest);
        if (rest.empty() || rest.front() != '=')
            return true;
        Value value;
        bool remove = false;
        if (!ParseData(rest.substr(1), &value, &remove))
            return true;
        if (remove) {
            key->values.erase(name);
        } else {
            key->values[name] = std::move(value);
        }
        return true;
    });
    return found && !headerMissing;
}

OpenKey* LiveKey(RegistryHandle handle) {
    auto* key = static_cast<OpenKey*>(handle);
    std::lock_guard<std::mutex> hold(gKeysLock);
    return LiveKeys().count(key) != 0 ? key : nullptr;
}

}  // namespace

void native::LockOpenKeys() {
    gKeysLock.lock();
}

void native::UnlockOpenKeys() {
    gKeysLock.unlock();
}

long RegistryOpenKey(RegistryHandle root, const char* path, RegistryHandle* key) {
    if (key == nullptr)
        return kErrorInvalidParameter;
    *key = nullptr;
    if (root != kHkeyCurrentUser)
        return kErrorInvalidHandle;
    try {
        const std::string file = SettingsFilePath();
        std::string raw;
        if (file.empty() || !ReadFile(file, &raw))
            return kErrorFileNotFound;
        auto opened = std::make_unique<OpenKey>();
        if (!ParseKey(DecodeText(raw), path != nullptr ? path : "", opened.get())) {
            return kErrorFileNotFound;
        }
        std::lock_guard<std::mutex> hold(gKeysLock);
        LiveKeys().insert(opened.get());
        *key = opened.release();
        return kErrorSuccess;
    } catch (const std::bad_alloc&) {
        return kErrorFileNotFound;
    }
}

long RegistryQueryValue(RegistryHandle handle, const char* name, std::uint32_t* type, void* data,
                        std::uint32_t* size) {
    const OpenKey* key = LiveKey(handle);
    if (key == nullptr)
        return kErrorInvalidHandle;
    if (data != nullptr && size == nullptr)
        return kErrorInvalidParameter;
    const auto found = key->values.find(name != nullptr ? name : "");
    if (found == key->values.end())
        return kErrorFileNotFound;
    const Value& value = found->second;
    if (type != nullptr)
        *type = value.type;
    const auto length = static_cast<std::uint32_t>(value.data.size());
    if (size == nullptr)
        return kErrorSuccess;
    if (data != nullptr && *size < length) {
        *size = length;
        return kErrorMoreData;
    }
    if (data != nullptr)
        std::memcpy(data, value.data.data(), length);
    *size = length;
    return kErrorSuccess;
}

void RegistryCloseKey(RegistryHandle handle) {
    auto* key = static_cast<OpenKey*>(handle);
    {
        std::lock_guard<std::mutex> hold(gKeysLock);
        if (LiveKeys().erase(key) == 0)
            return;  // a predefined root, or not ours
    }
    delete key;
}

}  // namespace zindle::platform
