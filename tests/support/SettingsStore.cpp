/*
 * Puts registry export text where the settings are looked up, in one of two ways chosen at compile
 * time. On Windows, Write parses the text and creates its keys under the current user, while a
 * named mutex held from constructor to destructor keeps other holders out. Elsewhere the text goes
 * unparsed into a file named by an environment variable, whose former value the destructor
 * restores.
 */
#include "support/SettingsStore.h"

#include "support/TestSupport.h"

#if defined(_WIN32)

#include <windows.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace zindle::testing {
namespace {

// Every test program of the prefix that fills the store takes this lock first.
constexpr char kStoreLockName[] = "Local\\ZindleTestSettingsStore";

struct ExportedKey {
    std::string path;  // under the current user, without separators at either end
    std::vector<settings::ExportValue> values;
};

// The keys of the current user that an export names, each with its value lines in order.
class ExportedKeys final : public settings::ExportVisitor {
  public:
    void Section(bool currentUser, std::string_view path) override {
        // Forgetting the previous section first makes Value drop the lines of a section that is
        // skipped here.
        current_ = nullptr;
        if (!currentUser || path.empty())
            return;
        keys_.push_back({std::string(path), {}});
        current_ = &keys_.back();
    }
    void Value(const settings::ExportValue& value) override {
        if (current_ != nullptr)
            current_->values.push_back(value);
    }
    std::vector<ExportedKey> Take() { return std::move(keys_); }

  private:
    std::vector<ExportedKey> keys_;
    // Points at the last element of keys_, or is null while a section is skipped. A push_back may
    // move the elements, so Section sets it again after each one.
    ExportedKey* current_ = nullptr;
};

std::vector<ExportedKey> ParseExport(const std::string& content) {
    ExportedKeys keys;
    // When reading fails, keys already gathered are dropped too, so the result is the whole export
    // or nothing.
    if (!settings::ReadExport(content, keys))
        return {};
    return keys.Take();
}

}  // namespace

SettingsStore::SettingsStore(const std::filesystem::path&) {
    // FALSE leaves the mutex unowned at creation, so ownership comes from the wait below, whether
    // the mutex is new or was already there. The wait also ends when an earlier owner died without
    // releasing it, and Clear then removes a settings key left behind.
    lock_ = CreateMutexA(nullptr, FALSE, kStoreLockName);
    if (lock_ != nullptr)
        WaitForSingleObject(lock_, INFINITE);
    Clear();
}

SettingsStore::~SettingsStore() {
    // The keys must go before the mutex is released, or the next holder could see them or lose its
    // own.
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
        // RegCreateKeyExA also opens a key that already exists, so Clear will try to delete any
        // key named in the content, new or not.
        createdKeys_.insert(exported.path);
        for (const settings::ExportValue& value : exported.values) {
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
    // The settings key is added even if this object never wrote it, so one left by an earlier
    // program goes as well. Deleting an absent key just fails, and the result is ignored.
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
    // The final 1 overwrites an existing value. The file need not exist yet; Write creates it.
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
    // The error code keeps clearing an already empty store from throwing.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

}  // namespace zindle::testing

#endif
