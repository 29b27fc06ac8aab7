#include "support/SettingsStore.h"

#include "support/TestSupport.h"

#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zindle::testing {
namespace {

// Every test program of the prefix that fills the store takes this lock first.
constexpr char kStoreLockName[] = "Local\\ZindleTestSettingsStore";

struct ExportedValue {
    std::string name;
    bool remove = false;
    DWORD type = REG_NONE;
    std::string data;
};

struct ExportedKey {
    std::string path;  // under the current user, without separators at either end
    std::vector<ExportedValue> values;
};

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// Physical lines trimmed, with a trailing '\' joining the next one on.
std::vector<std::string> LogicalLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string current;
    bool continuing = false;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        const bool continues = !line.empty() && line.back() == '\\';
        if (continues)
            line.remove_suffix(1);
        if (!continuing)
            current.clear();
        current.append(line);
        continuing = continues;
        if (!continuing)
            lines.push_back(current);
    }
    if (continuing)
        lines.push_back(current);
    return lines;
}

// The quoted text at the start of `text`, \" and \\ resolved; `text` moves past it.
std::optional<std::string> TakeQuoted(std::string_view& text) {
    if (text.empty() || text.front() != '"')
        return std::nullopt;
    std::string out;
    for (std::size_t at = 1; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            text.remove_prefix(at + 1);
            return out;
        }
        if (c == '\\' && at + 1 < text.size() && (text[at + 1] == '"' || text[at + 1] == '\\')) {
            out.push_back(text[++at]);
            continue;
        }
        out.push_back(c);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> HexNumber(std::string_view text, std::size_t maxDigits) {
    text = Trim(text);
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::optional<std::string> HexBytes(std::string_view text) {
    std::string bytes;
    text = Trim(text);
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const auto byte = HexNumber(text.substr(0, comma), 2);
        if (!byte)
            return std::nullopt;
        bytes.push_back(static_cast<char>(*byte));
        if (comma == std::string_view::npos)
            break;
        text = Trim(text.substr(comma + 1));
    }
    return bytes;
}

bool ParseData(std::string_view text, ExportedValue* value) {
    text = Trim(text);
    if (text == "-") {
        value->remove = true;
        return true;
    }
    if (!text.empty() && text.front() == '"') {
        const auto quoted = TakeQuoted(text);
        if (!quoted || !Trim(text).empty())
            return false;
        value->type = REG_SZ;
        value->data = *quoted + '\0';
        return true;
    }
    if (StartsWithIgnoringCase(text, "dword:")) {
        const auto number = HexNumber(text.substr(6), 8);
        if (!number)
            return false;
        value->type = REG_DWORD;
        value->data.assign(reinterpret_cast<const char*>(&*number), sizeof(std::uint32_t));
        return true;
    }
    std::optional<std::string> bytes;
    if (StartsWithIgnoringCase(text, "hex:")) {
        value->type = REG_BINARY;
        bytes = HexBytes(text.substr(4));
    } else if (StartsWithIgnoringCase(text, "hex(")) {
        const std::size_t close = text.find("):");
        const auto type = close == std::string_view::npos ? std::nullopt
                                                          : HexNumber(text.substr(4, close - 4), 8);
        if (!type)
            return false;
        value->type = *type;
        bytes = HexBytes(text.substr(close + 2));
    }
    if (!bytes)
        return false;
    value->data = *bytes;
    return true;
}

// The key path under the current user that a section names, or nothing for another root or
// a deleted key.
std::optional<std::string> CurrentUserPath(std::string_view section) {
    section = Trim(section);
    std::size_t root = 0;
    if (StartsWithIgnoringCase(section, "HKEY_CURRENT_USER")) {
        root = 17;
    } else if (StartsWithIgnoringCase(section, "HKCU")) {
        root = 4;
    } else {
        return std::nullopt;
    }
    section.remove_prefix(root);
    if (!section.empty() && section.front() != '\\')
        return std::nullopt;
    while (!section.empty() && section.front() == '\\')
        section.remove_prefix(1);
    while (!section.empty() && section.back() == '\\')
        section.remove_suffix(1);
    if (section.empty())
        return std::nullopt;
    return std::string(section);
}

std::vector<ExportedKey> ParseExport(const std::string& content) {
    std::vector<ExportedKey> keys;
    bool headerSeen = false;
    ExportedKey* current = nullptr;
    for (const std::string& line : LogicalLines(content)) {
        std::string_view view = line;
        if (view.empty() || view.front() == ';')
            continue;
        if (!headerSeen) {
            if (view.substr(0, 3) == "\xEF\xBB\xBF")
                view.remove_prefix(3);
            if (view != "REGEDIT4" && view != "Windows Registry Editor Version 5.00")
                return {};
            headerSeen = true;
            continue;
        }
        if (view.front() == '[') {
            current = nullptr;
            if (view.size() < 2 || view.back() != ']')
                continue;
            if (const auto path = CurrentUserPath(view.substr(1, view.size() - 2))) {
                keys.push_back({*path, {}});
                current = &keys.back();
            }
            continue;
        }
        if (current == nullptr)
            continue;
        ExportedValue value;
        if (view.front() == '@') {
            view.remove_prefix(1);
        } else if (const auto name = TakeQuoted(view)) {
            value.name = *name;
        } else {
            continue;
        }
        view = Trim(view);
        if (view.empty() || view.front() != '=' || !ParseData(view.substr(1), &value))
            continue;
        current->values.push_back(std::move(value));
    }
    return keys;
}

}  // namespace

SettingsStore::SettingsStore(const std::filesystem::path&) {
    lock_ = CreateMutexA(nullptr, FALSE, kStoreLockName);
    if (lock_ != nullptr)
        WaitForSingleObject(lock_, INFINITE);
    Clear();
}

SettingsStore::~SettingsStore() {
    Clear();
    if (lock_ != nullptr) {
        ReleaseMutex(lock_);
        CloseHandle(lock_);
    }
}

void SettingsStore::Write(const std::string& content) {
    Clear();
    for (const ExportedKey& exported : ParseExport(content)) {
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, exported.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS) {
            continue;
        }
        createdKeys_.insert(exported.path);
        for (const ExportedValue& value : exported.values) {
            if (value.remove) {
                RegDeleteValueA(key, value.name.c_str());
                continue;
            }
            RegSetValueExA(key, value.name.c_str(), 0, value.type,
                           reinterpret_cast<const BYTE*>(value.data.data()),
                           static_cast<DWORD>(value.data.size()));
        }
        RegCloseKey(key);
    }
}

void SettingsStore::Clear() {
    createdKeys_.insert(kSettingsKeyPath);
    // A key with subkeys cannot be deleted: the deepest paths, the longest, go first.
    std::vector<std::string> paths(createdKeys_.begin(), createdKeys_.end());
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& path : paths)
        RegDeleteKeyA(HKEY_CURRENT_USER, path.c_str());
    createdKeys_.clear();
}

}  // namespace zindle::testing

#else

#include <cstdlib>

namespace zindle::testing {
namespace {

constexpr char kStoreVariable[] = "ZINDLE_REGISTRY";

}  // namespace

SettingsStore::SettingsStore(const std::filesystem::path& folder) : file_(folder / "registry.reg") {
    if (const char* previous = std::getenv(kStoreVariable)) {
        hadEnvironment_ = true;
        previousEnvironment_ = previous;
    }
    setenv(kStoreVariable, file_.c_str(), 1);
}

SettingsStore::~SettingsStore() {
    if (hadEnvironment_) {
        setenv(kStoreVariable, previousEnvironment_.c_str(), 1);
    } else {
        unsetenv(kStoreVariable);
    }
}

void SettingsStore::Write(const std::string& content) {
    WriteWholeFile(file_, content);
}

void SettingsStore::Clear() {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

}  // namespace zindle::testing

#endif
