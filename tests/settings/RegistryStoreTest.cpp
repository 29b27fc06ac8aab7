// The settings store through the seam, on either target: the same export text gives the same
// answers from the POSIX settings file and from the Windows registry, so the suites that set
// their settings as export text test one behaviour on both.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "settings/RegistryFormat.h"
#include "settings/SettingsStore.h"
#include "support/SettingsStore.h"
#include "support/TestSupport.h"

namespace zindle::platform {
namespace {

using zindle::testing::kSettingsKeyPath;
using zindle::testing::SettingsStore;
using zindle::testing::TemporaryFolder;
using namespace std::string_literals;

// Holds what one read returned. When the open fails, type and size stay 0 and data stays empty;
// when the data does not fit, type and size are still filled in but data stays empty.
struct Answer {
    long result = -1;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::string data;
};

// Reads `name` of the settings key with a buffer of `capacity` bytes (at most 64).
Answer Query(const char* name, std::uint32_t capacity = 64) {
    Answer answer;
    RegistryHandle key = nullptr;
    answer.result = settings::OpenKey(kHkeyCurrentUser, kSettingsKeyPath, &key);
    if (answer.result != kErrorSuccess) {
        // A failed open must also leave the handle null, so every key-missing case below checks
        // this too.
        EXPECT_EQ(key, nullptr);
        return answer;
    }
    char buffer[64] = {};
    // Size goes both ways: it carries the buffer's capacity into the call and comes back as the
    // byte count of the value, which may be larger than the capacity when the result is
    // kErrorMoreData.
    answer.size = capacity;
    answer.result = settings::QueryValue(key, name, &answer.type, buffer, &answer.size);
    // The length is passed because values hold NUL bytes: dword 2a comes back as the four bytes 2a
    // 00 00 00, and a plain C string copy would keep just the first.
    if (answer.result == kErrorSuccess)
        answer.data.assign(buffer, answer.size);
    // Reached whether or not the value was found, so an opened key is closed on both paths.
    settings::CloseKey(key);
    return answer;
}

// Tests append value lines straight after this text, so they land under the settings key. Written
// alone it gives a key with no values.
const std::string kHeader = zindle::settings::SettingsExportText("");

TEST(RegistryStoreTest, ValueFormsReadAlikeOnEveryTarget) {
    struct Case {
        const char* label;
        std::string values;
        const char* name;
        long result;
        std::uint32_t type;
        std::string data;
    };
    // Expected data is raw bytes, low byte first for numbers. The s suffix keeps embedded NULs in
    // the expected string. A string value counts its closing NUL: say "hi" is eight characters, so
    // nine bytes, and the empty string is one byte.
    const Case cases[] = {
        {"dword", "\"A\"=dword:0000002a\r\n", "A", kErrorSuccess, kRegistryTypeDword,
         "\x2a\0\0\0"s},
        {"short dword", "\"A\"=dword:1\r\n", "A", kErrorSuccess, kRegistryTypeDword, "\1\0\0\0"s},
        {"qword", "\"A\"=hex(b):1,2,3,4,5,6,7,8\r\n", "A", kErrorSuccess, kRegistryTypeQword,
         "\1\2\3\4\5\6\7\x08"s},
        {"binary over lines", "\"A\"=hex:01,02,\\\r\n  03\r\n", "A", kErrorSuccess,
         kRegistryTypeBinary, "\1\2\3"s},
        {"string", "\"A\"=\"say \\\"hi\\\"\"\r\n", "A", kErrorSuccess, kRegistryTypeString,
         "say \"hi\"\0"s},
        {"empty string", "\"A\"=\"\"\r\n", "A", kErrorSuccess, kRegistryTypeString, "\0"s},
        {"names ignore case", "\"Name\"=dword:1\r\n", "NAME", kErrorSuccess, kRegistryTypeDword,
         "\1\0\0\0"s},
        {"later value wins", "\"A\"=dword:1\r\n\"A\"=dword:2\r\n", "A", kErrorSuccess,
         kRegistryTypeDword, "\2\0\0\0"s},
        {"removed value", "\"A\"=dword:1\r\n\"A\"=-\r\n", "A", kErrorFileNotFound, 0, ""},
        {"malformed line skipped", "\"A\"=dword:xyz\r\n\"B\"=dword:3\r\n", "A", kErrorFileNotFound,
         0, ""},
        {"missing value", "\"B\"=dword:1\r\n", "A", kErrorFileNotFound, 0, ""},
    };
    TemporaryFolder folder;
    SettingsStore store(folder.Path());
    for (const Case& c : cases) {
        // Each write replaces the whole content, so no value from an earlier case can answer for a
        // later one.
        store.Write(kHeader + c.values);
        const Answer answer = Query(c.name);
        EXPECT_EQ(answer.result, c.result) << c.label;
        // The type and data given for the not-found cases are fillers and are not compared.
        if (c.result == kErrorSuccess) {
            EXPECT_EQ(answer.type, c.type) << c.label;
            EXPECT_EQ(answer.data, c.data) << c.label;
        }
    }
}

// Both values are just too big for a four-byte buffer or clearly so: the qword needs eight bytes,
// and "yes!" fills all four with its letters and needs a fifth for the NUL. The caller must learn
// the needed size from the failed call.
TEST(RegistryStoreTest, DataLargerThanTheBufferReportsItsSize) {
    TemporaryFolder folder;
    SettingsStore store(folder.Path());
    store.Write(kHeader + "\"Q\"=hex(b):01,00,00,00,00,00,00,00\r\n\"S\"=\"yes!\"\r\n");
    const Answer qword = Query("Q", 4);
    EXPECT_EQ(qword.result, kErrorMoreData);
    EXPECT_EQ(qword.type, kRegistryTypeQword);
    EXPECT_EQ(qword.size, 8u);
    const Answer text = Query("S", 4);
    EXPECT_EQ(text.result, kErrorMoreData);
    EXPECT_EQ(text.size, 5u);  // the NUL counts
}

TEST(RegistryStoreTest, KeyIsMissingUnlessTheTextNamesItUnderTheCurrentUser) {
    const std::string path = kSettingsKeyPath;
    // Cuts the last component off, so A\B\C gives A\B. The path must contain a backslash;
    // otherwise the parent would equal the path and its case would name the real key.
    const std::string parent = path.substr(0, path.rfind('\\'));
    struct Case {
        const char* label;
        std::string content;
    };
    // Each text departs from a readable export in one respect: the first line is absent, the root
    // differs, the key stops one level short, or the minus sign deletes the key instead of
    // creating it.
    const Case cases[] = {
        {"no header", "[HKEY_CURRENT_USER\\" + path + "]\r\n\"A\"=dword:1\r\n"},
        {"another root", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\" + path + "]\r\n\"A\"=dword:1\r\n"},
        {"the parent key", "REGEDIT4\r\n[HKEY_CURRENT_USER\\" + parent + "]\r\n\"A\"=dword:1\r\n"},
        {"deleted key", "REGEDIT4\r\n[-HKEY_CURRENT_USER\\" + path + "]\r\n"},
    };
    TemporaryFolder folder;
    SettingsStore store(folder.Path());
    for (const Case& c : cases) {
        // A readable value goes in first on every pass, so the not-found answer afterwards must
        // come from the new content and not from a store that never worked.
        store.Write(kHeader + "\"A\"=dword:1\r\n");
        ASSERT_EQ(Query("A").result, kErrorSuccess) << c.label;
        store.Write(c.content);  // replaces what was there
        EXPECT_EQ(Query("A").result, kErrorFileNotFound) << c.label;
    }
    // Query gives the same code for a missing key and a missing value, so this result alone does
    // not tell the two apart.
    store.Write(kHeader);
    EXPECT_EQ(Query("A").result, kErrorFileNotFound);  // the key alone has no values
}

TEST(RegistryStoreTest, StoreLeavesNoKeyBehind) {
    {
        TemporaryFolder folder;
        SettingsStore store(folder.Path());
        store.Write(kHeader + "\"A\"=dword:1\r\n");
        ASSERT_EQ(Query("A").result, kErrorSuccess);
        store.Clear();
        EXPECT_EQ(Query("A").result, kErrorFileNotFound);
        // Written again after Clear, so that a value is still present when the block ends and the
        // store's destructor has to remove it. The store is declared after the folder and is
        // therefore destroyed first, while the folder still exists.
        store.Write(kHeader + "\"A\"=dword:1\r\n");
    }
    TemporaryFolder folder;
    // Nothing is written through this second store, so a value found here could only be left over
    // from the first.
    SettingsStore store(folder.Path());
    EXPECT_EQ(Query("A").result, kErrorFileNotFound);
}

}  // namespace
}  // namespace zindle::platform
