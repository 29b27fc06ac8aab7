// The folder sweep runs inside the allocator when the log rolls over to a new day: it must not
// call the system heap. This program counts every malloc made while the sweep runs, with a
// malloc of its own in front of the C library's.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/platform.h"

extern "C" void* __libc_malloc(std::size_t size);

namespace {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// The C library's own calls (opendir's among them) come here too.
extern "C" void* malloc(std::size_t size) {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace zindle::platform {
namespace {

namespace fs = std::filesystem;

struct Seen {
    std::set<std::string> names;
    int calls = 0;
};

// Dooms every file whose name starts with "old"; the names are kept only after the count.
bool DoomOld(const FolderEntry& entry, void* context) {
    auto* seen = static_cast<Seen*>(context);
    ++seen->calls;
    return std::strncmp(entry.name, "old", 3) == 0;
}

TEST(FolderSweepTest, ListsEveryFileOfManyListingsAndAllocatesNothing) {
    const fs::path folder =
        fs::temp_directory_path() / ("zindle-sweep-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder / "old.txt");  // a folder, never shown
    // More entries than one read of the folder returns, with the longest names there are.
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = (i % 2 == 0 ? "old" : "new") + std::to_string(i);
        name.resize(250, 'x');
        std::fclose(std::fopen((folder / (name + ".TxT")).c_str(), "w"));
    }
    std::fclose(std::fopen((folder / "old.log").c_str(), "w"));

    Seen seen;
    const std::string path = folder.string() + "//";
    counting = true;
    const bool listed = SweepFilesWithSuffix(path.c_str(), ".txt", &DoomOld, &seen);
    counting = false;

    EXPECT_TRUE(listed);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(seen.calls, kFiles);
    int left = 0;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        ++left;
        EXPECT_FALSE(name.size() > 250 && name.rfind("old", 0) == 0) << name << " stayed";
    }
    EXPECT_EQ(left, kFiles / 2 + 2);  // the new files, the folder and the other suffix
    fs::remove_all(folder);
}

TEST(FolderSweepTest, AFolderThatIsALinkOrMissingIsNotListed) {
    const fs::path base =
        fs::temp_directory_path() / ("zindle-sweep-link-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "real");
    std::fclose(std::fopen((base / "real" / "old.txt").c_str(), "w"));
    fs::create_directory_symlink(base / "real", base / "link");
    Seen seen;
    EXPECT_FALSE(SweepFilesWithSuffix((base / "link").c_str(), ".txt", &DoomOld, &seen));
    EXPECT_FALSE(SweepFilesWithSuffix((base / "link/").c_str(), ".txt", &DoomOld, &seen));
    EXPECT_FALSE(SweepFilesWithSuffix((base / "none").c_str(), ".txt", &DoomOld, &seen));
    EXPECT_EQ(seen.calls, 0);
    EXPECT_TRUE(fs::exists(base / "real" / "old.txt"));
    fs::remove_all(base);
}

}  // namespace
}  // namespace zindle::platform
