// The platform seam on Windows, against the system itself: regions, heaps, the settings store,
// the log's files and the address-space queries.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <set>
#include <string>

#include "Win32TestSupport.h"
#include "platform/native.h"
#include "platform/win32/ReportSaving.h"
#include "support/TestSupport.h"

namespace zindle::platform {
namespace {

using zindle::testing::ReadWholeFile;
using zindle::testing::TemporaryFolder;
using zindle::testing::WriteWholeFile;

// The request of 5000 bytes spans two pages of 4096, hence the size of 8192, and the base lies on
// the 64 KB boundary at which Windows places new regions.
TEST(Win32RegionsTest, CommittedRegionIsZeroedWritableAndPageRounded) {
    void* base = CommitRegion(5000);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 65536, 0u);
    EXPECT_EQ(CommittedRegionSize(base, 5000), 8192u);
    const auto* bytes = static_cast<unsigned char*>(base);
    // The OR of the two bytes is 0 only when both are 0, so one check covers the first and the
    // last byte of the rounded region.
    EXPECT_EQ(bytes[0] | bytes[8191], 0);
    // This byte lies beyond the 5000 requested but within the second page; a region that was not
    // rounded up would fault here.
    static_cast<unsigned char*>(base)[8191] = 1;

    RegionInfo info;
    ASSERT_TRUE(QueryRegion(reinterpret_cast<std::uintptr_t>(base), &info));
    EXPECT_EQ(info.state, static_cast<std::uint32_t>(RegionState::Commit));
    ReleaseRegion(base, 5000);
    // Querying a released address still succeeds; the change shows in the state, not in the result
    // of the call.
    ASSERT_TRUE(QueryRegion(reinterpret_cast<std::uintptr_t>(base), &info));
    EXPECT_EQ(info.state, static_cast<std::uint32_t>(RegionState::Free));
    EXPECT_EQ(PageSize(), 4096u);
}

TEST(Win32HeapTest, PrivateHeapRefusesPointersItNeverGaveOut) {
    PrivateHeap* heap = CreatePrivateHeap();
    ASSERT_NE(heap, nullptr);
    void* block = PrivateHeapAllocate(heap, 100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(PrivateHeapSize(heap, block), 100u);

    int onStack = 0;
    void* foreign = HeapAlloc(GetProcessHeap(), 0, 100);
    // Three ways for a pointer to be wrong: memory of no heap, a block of another heap, and an
    // address inside a block of this very heap. Each must be refused without harm to the heap, as
    // the later calls on it show.
    void* const strangers[] = {&onStack, foreign, static_cast<char*>(block) + 8};
    for (void* stranger : strangers) {
        EXPECT_EQ(PrivateHeapSize(heap, stranger), kInvalidSize);
        EXPECT_FALSE(PrivateHeapFree(heap, stranger));
    }
    // The private heap refused this block, so it still belongs to the process heap and is released
    // there.
    HeapFree(GetProcessHeap(), 0, foreign);

    EXPECT_TRUE(PrivateHeapFree(heap, block));
    // The second free of the same block is refused, and the allocation after it shows that the
    // heap still works.
    EXPECT_FALSE(PrivateHeapFree(heap, block));
    EXPECT_NE(PrivateHeapAllocate(heap, 10), nullptr);
    DestroyPrivateHeap(heap);
}

// AlignedSize must give back the size asked for, not a rounded one: 13 bytes at alignment 64
// answer 13. Both it and AlignedFree are handed the alignment the block was allocated with.
TEST(Win32HeapTest, AlignedBlocksKeepTheirAlignmentAndRequestedSize) {
    for (const std::size_t alignment : {8u, 16u, 64u, 4096u}) {
        for (const std::size_t size : {1u, 13u, 5000u}) {
            void* block = AlignedAllocate(size, alignment);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
            EXPECT_EQ(AlignedSize(block, alignment), size);
            std::memset(block, 0xAB, size);
            EXPECT_TRUE(AlignedFree(block, alignment));
        }
    }
    EXPECT_EQ(AlignedSize(nullptr, 8), kInvalidSize);
}

TEST(Win32RegistryTest, ReadsValuesOfTheCurrentUsersKeyOnly) {
    // Declared outside the inner block because it is used again after that block ends, when the
    // destructor of settings has removed the key.
    RegistryHandle key = nullptr;
    {
        zindle::win32test::ScopedSettings settings;
        settings.SetDword("EnableLogging", 0x01020304);
        settings.SetQword("AllocationMode", 1);
        ASSERT_EQ(RegistryOpenKey(kHkeyCurrentUser, zindle::win32test::kSettingsKey, &key),
                  kErrorSuccess);
        std::uint32_t type = 0;
        std::uint32_t value = 0;
        // The size goes both ways: the buffer's capacity on the way in, the value's size on the
        // way out. It is set anew before each query, since the 8 left by the second one would
        // overstate the 4-byte buffer.
        std::uint32_t size = sizeof value;
        EXPECT_EQ(RegistryQueryValue(key, "EnableLogging", &type, &value, &size), kErrorSuccess);
        EXPECT_EQ(type, kRegistryTypeDword);
        EXPECT_EQ(value, 0x01020304u);
        size = sizeof value;
        // A QWORD needs 8 bytes and the buffer has 4, so the call reports the size needed instead
        // of a value.
        EXPECT_EQ(RegistryQueryValue(key, "AllocationMode", &type, &value, &size), kErrorMoreData);
        EXPECT_EQ(size, 8u);
        size = sizeof value;
        EXPECT_EQ(RegistryQueryValue(key, "Missing", &type, &value, &size), kErrorFileNotFound);
        // Closed before the scope ends, because Windows keeps a deleted key until its last handle
        // is closed.
        RegistryCloseKey(key);
    }
    EXPECT_EQ(RegistryOpenKey(kHkeyCurrentUser, zindle::win32test::kSettingsKey, &key),
              kErrorFileNotFound);
    EXPECT_EQ(key, nullptr);
}

TEST(Win32FilesTest, LogFileAppendsAndKeepsOtherWritersOut) {
    TemporaryFolder folder;
    const std::string path = (folder.Path() / "log.txt").string();
    WriteWholeFile(path, "old\r\n");

    const FileHandle file = OpenSharedAppend(path.c_str());
    ASSERT_NE(file, kInvalidFile);
    // The first handle is still open for writing, so a second writer is turned away; once it is
    // closed, the open further down succeeds.
    EXPECT_EQ(OpenSharedAppend(path.c_str()), kInvalidFile);
    EXPECT_EQ(WriteToFile(file, "new\r\n", 5), 5);
    EXPECT_TRUE(FlushFile(file));
    // Readers are let in while the log is open.
    EXPECT_EQ(ReadWholeFile(path), "old\r\nnew\r\n");
    CloseFile(file);

    const FileHandle again = OpenSharedAppend(path.c_str());
    ASSERT_NE(again, kInvalidFile);
    CloseFile(again);
    // Only the last folder of a path is created, so a missing parent makes the call fail.
    EXPECT_FALSE(CreateFolder((folder.Path() / "missing" / "deeper").string().c_str()));
    EXPECT_TRUE(CreateFolder((folder.Path() / "Log Files").string().c_str()));
    EXPECT_TRUE(PathExists((folder.Path() / "Log Files").string().c_str()));
    EXPECT_TRUE(DeleteFileAt(path.c_str()));
    EXPECT_FALSE(PathExists(path.c_str()));
}

// Gives an existing file a known last write time, at noon UTC to stay well clear of a change of
// date. FILE_WRITE_ATTRIBUTES is all the access that SetFileTime needs.
void SetWriteTime(const std::string& path, WORD year, WORD month, WORD day) {
    SYSTEMTIME utc{};
    utc.wYear = year;
    utc.wMonth = month;
    utc.wDay = day;
    utc.wHour = 12;
    FILETIME time;
    SystemTimeToFileTime(&utc, &time);
    const HANDLE file =
        CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
}

TEST(Win32FilesTest, SweepListsRegularFilesWithTheSuffixAndTheirUtcDates) {
    TemporaryFolder folder;
    // The first two names match, which shows that the suffix is compared without regard to case.
    // The third has the suffix only in its middle, the fourth has another one, and the folder
    // e.txt created below matches by name but is no regular file.
    for (const char* name : {"a.txt", "B.TXT", "c.txtold", "d.log"}) {
        WriteWholeFile(folder.Path() / name, "x");
    }
    CreateDirectoryA((folder.Path() / "e.txt").string().c_str(), nullptr);
    SetWriteTime((folder.Path() / "a.txt").string(), 2015, 3, 7);

    std::set<std::string> seen;
    // The lambda captures nothing, so the set it fills comes in through context. Its answer
    // decides the file's fate: true has the sweep delete it, false keeps it.
    auto visit = [](const FolderEntry& entry, void* context) {
        auto* names = static_cast<std::set<std::string>*>(context);
        const std::string name = entry.name;
        // Only a.txt was given a fixed time, so only its entry carries the date, as
        // "a.txt@2015-3-7"; the date of B.TXT would change with the day of the run.
        names->insert(name + (name == "a.txt" ? "@" + std::to_string(entry.year) + "-" +
                                                    std::to_string(entry.month) + "-" +
                                                    std::to_string(entry.day)
                                              : ""));
        return name == "B.TXT";  // the one file deleted
    };
    ASSERT_TRUE(SweepFilesWithSuffix(folder.Path().string().c_str(), ".txt", visit, &seen));
    EXPECT_EQ(seen, (std::set<std::string>{"B.TXT", "a.txt@2015-3-7"}));
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "B.TXT"));
    EXPECT_TRUE(std::filesystem::exists(folder.Path() / "a.txt"));

    EXPECT_FALSE(
        SweepFilesWithSuffix((folder.Path() / "none").string().c_str(), ".txt", visit, &seen));
}

TEST(Win32FilesTest, HostPathIsThisProgramAndReportsTruncation) {
    char path[MAX_PATH];
    const std::size_t length = HostExecutablePath(path, sizeof path);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::strlen(path), length);
    EXPECT_EQ(zindle::win32test::ProgramFolder() / "zindle_win32_tests.exe",
              std::filesystem::path(path));

    char small[5];
    // A result equal to the buffer's size means truncation: 5 is returned, while 4 characters and
    // the terminating NUL are stored. A path that fits gives its length without the NUL.
    EXPECT_EQ(HostExecutablePath(small, sizeof small), sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(Win32AddressSpaceTest, WalkCoversTheWholeRangeRegionByRegion) {
    const AddressRange range = ApplicationAddressRange();
    EXPECT_EQ(range.lowest, 0x10000u);
    EXPECT_GE(range.highest, 0x7FFEFFFFu);
    std::uintptr_t address = range.lowest;
    std::uint64_t regions = 0;
    std::set<std::uint32_t> states;
    while (address < range.highest) {
        RegionInfo info;
        ASSERT_TRUE(QueryRegion(address, &info)) << std::hex << address;
        // A region of size 0 would leave the address where it is and the walk would never end.
        ASSERT_GT(info.size, 0u);
        states.insert(info.state);
        ++regions;
        // The size is compared with the distance left rather than added first, so the address
        // cannot wrap past the top of the pointer range. For example, with highest at 0x7FFEFFFF,
        // a region of 0x10000 bytes at 0x7FFE0000 exceeds the 0xFFFF left and ends the walk.
        if (info.size > range.highest - address)
            break;
        address += info.size;
    }
    EXPECT_GT(regions, 10u);
    // These are the values of MEM_COMMIT, MEM_RESERVE and MEM_FREE; the walk has to meet all three
    // and nothing else.
    EXPECT_EQ(states, (std::set<std::uint32_t>{0x1000, 0x2000, 0x10000}));
}

TEST(Win32ReportFileTest, SavedFileHoldsTheTextByteForByte) {
    TemporaryFolder folder;
    const std::string text = "Total Memory Quota: 2147 MB\r\n\r\nline\r\n";
    const std::string path = (folder.Path() / "report.txt").string();
    // The old content is longer than the report, so any of it left behind would show after the
    // text. The line ends of the text matter as well: a file written in text mode would turn each
    // "\r\n" into "\r\r\n".
    WriteWholeFile(path, std::string(500, 'x'));
    EXPECT_EQ(native::WriteReportFile(path.c_str(), text), native::SaveResult::Saved);
    EXPECT_EQ(ReadWholeFile(path), text);
    EXPECT_EQ(native::WriteReportFile((folder.Path() / "no" / "r.txt").string().c_str(), text),
              native::SaveResult::NotCreated);
}

}  // namespace
}  // namespace zindle::platform
