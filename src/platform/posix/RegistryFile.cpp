// The settings store on POSIX: one file in the registry export format (RegistryFormat.h
// spells out its grammar), read-only.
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

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "platform/RegistryFormat.h"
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

// Keeps the values of the one key asked for; the last line for a name wins.
class KeyReader final : public ExportVisitor {
  public:
    KeyReader(std::string_view wanted, OpenKey* key) : wanted_(wanted), key_(key) {
        while (!wanted_.empty() && wanted_.front() == '\\')
            wanted_.remove_prefix(1);
        while (!wanted_.empty() && wanted_.back() == '\\')
            wanted_.remove_suffix(1);
    }

    void Section(bool currentUser, std::string_view path) override {
        inKey_ = currentUser && EqualsIgnoringCase(path, wanted_);
        found_ = found_ || inKey_;
    }

    void Value(const ExportValue& value) override {
        if (!inKey_)
            return;
        if (value.remove) {
            key_->values.erase(value.name);
        } else {
            key_->values[value.name] = {value.type, value.data};
        }
    }

    bool Found() const { return found_; }

  private:
    std::string_view wanted_;
    OpenKey* key_;
    bool inKey_ = false;
    bool found_ = false;
};

// Fills `key` with the values of `path`; false when the file has no header or no such key.
bool ParseKey(const std::string& raw, std::string_view path, OpenKey* key) {
    KeyReader reader(path, key);
    return ReadExport(raw, reader) && reader.Found();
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
        if (!ParseKey(raw, path != nullptr ? path : "", opened.get())) {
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
