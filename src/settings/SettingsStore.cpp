/*
 * Answers registry-style open, query and close calls, either by passing them to the system
 * registry or by emulating them over a text export, as a compile-time constant decides. In the
 * emulation, opening parses the whole file through a visitor that gathers one key's values into a
 * heap object, whose address becomes the handle. A lock-guarded set of live handles decides
 * whether a later query or close may follow that address. Values do not change once the handle is
 * published, so lookups in them take no lock.
 */
#include "settings/SettingsStore.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "settings/RegistryFormat.h"
#include "settings/SettingsTable.h"

namespace zindle::settings {
namespace {

constexpr long kErrorInvalidParameter = 87;

struct Value {
    std::uint32_t type = platform::kRegistryTypeNone;
    std::string data;
};

// Value names are case-insensitive, as in the registry.
struct CaseInsensitiveLess {
    // A strict ordering, as std::map needs: the first differing folded byte decides, and if there
    // is none the shorter name sorts first, so "Log" comes before "LOGSYNC" and "Log" equals
    // "LOG".
    bool operator()(const std::string& a, const std::string& b) const {
        const std::size_t common = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < common; ++i) {
            const int left = LowerAscii(a[i]);
            const int right = LowerAscii(b[i]);
            if (left != right)
                return left < right;
        }
        return a.size() < b.size();
    }
    static int LowerAscii(char c) {
        // Through unsigned char, bytes above 0x7F stay positive and pass unfolded, whatever the
        // signedness of char.
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte;
    }
};

struct OpenFileKey {
    std::map<std::string, Value, CaseInsensitiveLess> values;
};

// Built on first use: the library reads its settings while static objects are still being
// constructed, so nothing it reaches may depend on the order of static construction.
platform::Lock& KeysLock() {
    static platform::Lock lock;
    return lock;
}
// Handles given out and not yet closed, so that a stale, foreign or predefined handle is
// refused instead of followed.
std::set<OpenFileKey*>& LiveKeys() {
    static std::set<OpenFileKey*> keys;
    return keys;
}

// Keeps the values of the one key asked for; the last line for a name wins.
class KeyReader final : public ExportVisitor {
  public:
    // Section paths arrive without outer separators, so "\Software\Key\" is trimmed to
    // "Software\Key" to match. `wanted_` is only a view: the path's text must outlive the reader.
    KeyReader(std::string_view wanted, OpenFileKey* key) : wanted_(wanted), key_(key) {
        while (!wanted_.empty() && wanted_.front() == '\\')
            wanted_.remove_prefix(1);
        while (!wanted_.empty() && wanted_.back() == '\\')
            wanted_.remove_suffix(1);
    }

    void Section(bool currentUser, std::string_view path) override {
        inKey_ = currentUser && EqualsIgnoringCase(path, wanted_);
        // Stays true once the key has been seen, so a section without values still opens, and
        // repeated sections merge into one key.
        found_ = found_ || inKey_;
    }

    void Value(const ExportValue& value) override {
        if (!inKey_)
            return;
        if (value.remove) {
            // Undoes only earlier lines; a later line for the same name sets the value again.
            key_->values.erase(value.name);
        } else {
            key_->values[value.name] = {value.type, value.data};
        }
    }

    bool Found() const { return found_; }

  private:
    std::string_view wanted_;
    OpenFileKey* key_;
    bool inKey_ = false;
    bool found_ = false;
};

// Looks the address up without dereferencing it, so any handle value may be passed. The lock ends
// with the lookup: a caller must not close a key while another thread queries it.
OpenFileKey* LiveKey(platform::RegistryHandle handle) {
    auto* key = static_cast<OpenFileKey*>(handle);
    platform::ScopedLock hold(KeysLock());
    return LiveKeys().count(key) != 0 ? key : nullptr;
}

long OpenFileKeyAt(platform::RegistryHandle root, const char* path, platform::RegistryHandle* key) {
    if (key == nullptr)
        return kErrorInvalidParameter;
    *key = nullptr;
    if (root != platform::kHkeyCurrentUser)
        return platform::kErrorInvalidHandle;
    try {
        // A variable that is set but empty counts as unset; null is passed in both cases.
        const char* chosen = std::getenv(kSettingsFile.environment);
        std::string raw;
        if (!platform::ReadSettingsFile(chosen != nullptr && *chosen != '\0' ? chosen : nullptr,
                                        &raw))
            return platform::kErrorFileNotFound;
        auto opened = std::make_unique<OpenFileKey>();
        KeyReader reader(path != nullptr ? path : "", opened.get());
        if (!ReadExport(raw, reader) || !reader.Found())
            return platform::kErrorFileNotFound;
        // Taken only after reading and parsing, which touch nothing shared. Inserting comes before
        // release() so that, if the insertion throws, `opened` still frees the key and *key stays
        // null.
        platform::ScopedLock hold(KeysLock());
        LiveKeys().insert(opened.get());
        *key = opened.release();
        return platform::kErrorSuccess;
    } catch (const std::bad_alloc&) {
        // Keeps an allocation failure from leaving as an exception; the caller sees a missing key.
        return platform::kErrorFileNotFound;
    }
}

long QueryFileKey(platform::RegistryHandle handle, const char* name, std::uint32_t* type,
                  void* data, std::uint32_t* size) {
    const OpenFileKey* key = LiveKey(handle);
    if (key == nullptr)
        return platform::kErrorInvalidHandle;
    if (data != nullptr && size == nullptr)
        return kErrorInvalidParameter;
    const auto found = key->values.find(name != nullptr ? name : "");
    if (found == key->values.end())
        return platform::kErrorFileNotFound;
    const Value& value = found->second;
    // Set before the size check, so the type is also reported along with kErrorMoreData.
    if (type != nullptr)
        *type = value.type;
    const auto length = static_cast<std::uint32_t>(value.data.size());
    if (size == nullptr)
        return platform::kErrorSuccess;
    // For a 4-byte value and *size of 2, nothing is copied and *size becomes 4, so the caller can
    // retry. With null `data`, the call just reports the length.
    if (data != nullptr && *size < length) {
        *size = length;
        return platform::kErrorMoreData;
    }
    if (data != nullptr)
        std::memcpy(data, value.data.data(), length);
    *size = length;
    return platform::kErrorSuccess;
}

void CloseFileKey(platform::RegistryHandle handle) {
    auto* key = static_cast<OpenFileKey*>(handle);
    {
        platform::ScopedLock hold(KeysLock());
        // Erasing under the lock settles ownership: of two racing closes of one handle, one gets 1
        // and deletes, the other gets 0 and returns.
        if (LiveKeys().erase(key) == 0)
            return;  // a predefined root, or not ours
    }
    delete key;
}

}  // namespace

long OpenKey(platform::RegistryHandle root, const char* path, platform::RegistryHandle* key) {
    // This is no template, so the branch not taken must still compile on every target.
    if constexpr (platform::kSettingsInRegistry)
        return platform::RegistryOpenKey(root, path, key);
    else
        return OpenFileKeyAt(root, path, key);
}

long QueryValue(platform::RegistryHandle key, const char* name, std::uint32_t* type, void* data,
                std::uint32_t* size) {
    if constexpr (platform::kSettingsInRegistry)
        return platform::RegistryQueryValue(key, name, type, data, size);
    else
        return QueryFileKey(key, name, type, data, size);
}

void CloseKey(platform::RegistryHandle key) {
    if constexpr (platform::kSettingsInRegistry)
        platform::RegistryCloseKey(key);
    else
        CloseFileKey(key);
}

// Enters the lock and returns holding it, hence the disabled analysis. Each call needs a matching
// ReleaseStoreAfterFork, or the next open, query or close in the emulation blocks.
void HoldStoreForFork() ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    KeysLock().Enter();
}

void ReleaseStoreAfterFork() ZINDLE_NO_THREAD_SAFETY_ANALYSIS {
    KeysLock().Leave();
}

}  // namespace zindle::settings
