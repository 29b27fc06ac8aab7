/*
 * Checks the registry kept in a text file: how its lines become typed values, and how OpenKey,
 * QueryValue and CloseKey answer for them. The fixture points ZINDLE_REGISTRY at a file in a
 * temporary folder, and a test writes that file before it opens the key. Most cases go through
 * Query, which writes, opens, reads and closes in one go. Other tests call the functions directly
 * to check sizes, closed handles and the places searched when the variable is not set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "platform/platform.h"
#include "settings/RegistryFormat.h"
#include "settings/SettingsStore.h"
#include "support/TestSupport.h"

namespace zindle::platform {
namespace {

using zindle::testing::TemporaryFolder;
using zindle::testing::WriteWholeFile;
namespace fs = std::filesystem;

constexpr char kKey[] = "Software\\Test";
// Made by the exporter itself, with the format's first line and the section of kKey, so a test can
// append value lines straight after it.
const std::string kHeader = settings::ExportText(kKey, "");

// Sets an environment variable for one scope.
class ScopedEnvironment {
  public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        // Copied into a string at once, since the text getenv points to may change with the next
        // setenv.
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        // An empty old_ means the variable was not set, which differs from set but empty, so it is
        // removed again. Nested scopes undo themselves in reverse order.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the callers here pass
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

struct Answer {
    long result = -1;
    std::uint32_t type = 0;
    std::string data;
};

class RegistryFileTest : public ::testing::Test {
  protected:
    RegistryFileTest()
        : file_(folder_.Path() / "registry.reg"), store_("ZINDLE_REGISTRY", file_.c_str()) {}

    // Opens kKey in a store holding `content` and reads `name` with a buffer of 64 bytes.
    Answer Query(const std::string& content, const char* name) {
        WriteWholeFile(file_, content);
        Answer answer;
        RegistryHandle key = nullptr;
        answer.result = settings::OpenKey(kHkeyCurrentUser, kKey, &key);
        // Even a failed open has to leave the handle null, which is checked for each case that
        // ends here.
        if (answer.result != kErrorSuccess) {
            EXPECT_EQ(key, nullptr);
            return answer;
        }
        char buffer[64];
        // Goes in as the room in the buffer and comes back as the length of the value, so the
        // bytes are taken by count and zeros among them survive. A value longer than 64 bytes
        // leaves the data empty.
        std::uint32_t size = sizeof buffer;
        answer.result = settings::QueryValue(key, name, &answer.type, buffer, &size);
        if (answer.result == kErrorSuccess)
            answer.data.assign(buffer, size);
        settings::CloseKey(key);
        return answer;
    }

    // The order of these members matters: the path is built from the folder, and the variable from
    // the path. On the way out the variable is restored before the folder goes.
    TemporaryFolder folder_;
    fs::path file_;
    ScopedEnvironment store_;
};

using namespace std::string_literals;

TEST_F(RegistryFileTest, ValueForms) {
    struct Case {
        const char* label;
        std::string content;
        const char* name;
        long result;
        std::uint32_t type;
        std::string data;
    };
    const std::string h = kHeader;
    // The data are the stored bytes: 0000002a gives 2a 00 00 00, lowest byte first, and a string
    // counts its closing NUL. The s suffix is needed because a plain literal would end at its
    // first zero. In the malformed case, one accepted line would be enough for A to be found.
    const Case cases[] = {
        {"dword", h + "\"A\"=dword:0000002a\r\n", "A", kErrorSuccess, kRegistryTypeDword,
         "\x2a\0\0\0"s},
        {"short dword", h + "\"A\"=DWORD:1\n", "A", kErrorSuccess, kRegistryTypeDword, "\1\0\0\0"s},
        {"qword", h + "\"A\"=hex(b):01,02,03,04,05,06,07,08\r\n", "A", kErrorSuccess,
         kRegistryTypeQword, "\1\2\3\4\5\6\7\x08"s},
        {"binary over lines", h + "\"A\"=hex:01,02,\\\r\n  03,ff\r\n", "A", kErrorSuccess,
         kRegistryTypeBinary, "\1\2\3\xff"s},
        {"empty binary", h + "\"A\"=hex:\r\n", "A", kErrorSuccess, kRegistryTypeBinary, ""},
        {"other type", h + "\"A\"=hex(7):61,00,00\r\n", "A", kErrorSuccess, 7, "a\0\0"s},
        {"string escapes", h + "\"A\"=\"say \\\"hi\\\" \\\\ \\n\"\r\n", "A", kErrorSuccess,
         kRegistryTypeString, "say \"hi\" \\ \\n\0"s},
        {"escaped name", h + "\"A\\\"B\"=dword:1\r\n", "A\"B", kErrorSuccess, kRegistryTypeDword,
         "\1\0\0\0"s},
        {"default value", h + "@=\"d\"\r\n", "", kErrorSuccess, kRegistryTypeString, "d\0"s},
        {"names ignore case", h + "\"Name\"=dword:1\r\n", "NAME", kErrorSuccess, kRegistryTypeDword,
         "\1\0\0\0"s},
        {"later value wins", h + "\"A\"=dword:1\r\n\"A\"=dword:2\r\n", "A", kErrorSuccess,
         kRegistryTypeDword, "\2\0\0\0"s},
        {"removed value", h + "\"A\"=dword:1\r\n\"A\"=-\r\n", "A", kErrorFileNotFound, 0, ""},
        {"missing value", h + "\"B\"=dword:1\r\n", "A", kErrorFileNotFound, 0, ""},
        {"value of another key", h + "[HKEY_CURRENT_USER\\Software\\Other]\r\n\"A\"=dword:1\r\n",
         "A", kErrorFileNotFound, 0, ""},
        {"sections merge",
         h + "[HKCU\\Software\\Other]\r\n[hkey_current_user\\SOFTWARE\\test\\]\r\n\"A\"=dword:"
             "3\r\n",
         "A", kErrorSuccess, kRegistryTypeDword, "\3\0\0\0"s},
        {"version 5 header with comments",
         "\xEF\xBB\xBF; exported\r\nWindows Registry Editor Version 5.00\r\n\r\n"
         "[HKEY_CURRENT_USER\\Software\\Test]\r\n; note\r\n\"A\"=dword:4\r\n",
         "A", kErrorSuccess, kRegistryTypeDword, "\4\0\0\0"s},
        {"malformed lines skipped",
         h + "\"A\"=dword:xyz\r\n\"A\"=dword:123456789\r\n\"A\"=hex:1,zz\r\n\"A\"=hex:100\r\n"
             "\"A\"=\"open\r\n\"A\"=hex(:00\r\n\"A\"=hex(4)00\r\n\"A\"\r\n\"A\"=\"x\" y\r\n"
             "A=dword:1\r\n\"A\"=word:1\r\n",
         "A", kErrorFileNotFound, 0, ""},
        {"good line after bad ones", h + "\"A\"=dword:\r\n\"A\"=dword:5\r\n", "A", kErrorSuccess,
         kRegistryTypeDword, "\5\0\0\0"s},
    };
    for (const Case& c : cases) {
        const Answer answer = Query(c.content, c.name);
        EXPECT_EQ(answer.result, c.result) << c.label;
        // After a failure type and data have no meaning, so only the result is compared.
        if (c.result == kErrorSuccess) {
            EXPECT_EQ(answer.type, c.type) << c.label;
            EXPECT_EQ(answer.data, c.data) << c.label;
        }
    }
}

TEST_F(RegistryFileTest, KeyIsMissingWithoutAUsableFile) {
    struct Case {
        const char* label;
        std::string content;
    };
    // The header must come before any section, and the root name must end where the backslash
    // begins, so HKEY_CURRENT_USERX does not pass as a longer spelling.
    const Case cases[] = {
        {"no header", "[HKEY_CURRENT_USER\\Software\\Test]\r\n\"A\"=dword:1\r\n"},
        {"header not first", "[HKEY_CURRENT_USER\\Software\\Test]\r\nREGEDIT4\r\n"},
        {"empty file", ""},
        {"another root", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\Software\\Test]\r\n"},
        {"root name run on", "REGEDIT4\r\n[HKEY_CURRENT_USERX\\Software\\Test]\r\n"},
        {"deleted key", "REGEDIT4\r\n[-HKEY_CURRENT_USER\\Software\\Test]\r\n"},
        {"unclosed section", "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\Test\r\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Query(c.content, "A").result, kErrorFileNotFound) << c.label;
    }
    fs::remove(file_);
    // Starts as some address that is not null, so the check below proves that OpenKey cleared it.
    RegistryHandle key = &key;
    EXPECT_EQ(settings::OpenKey(kHkeyCurrentUser, kKey, &key), kErrorFileNotFound);
    EXPECT_EQ(key, nullptr);
    // Another root is refused as a bad handle and not reported as a missing key.
    EXPECT_EQ(settings::OpenKey(kHkeyLocalMachine, kKey, &key), kErrorInvalidHandle);
}

TEST_F(RegistryFileTest, Utf16FileWithByteOrderMark) {
    const std::string text = std::string(kHeader) + "\"\xC3\xA9t\xC3\xA9\"=dword:00000006\r\n";
    std::string utf16 = "\xFF\xFE";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::uint32_t code = byte;
        // The only two-byte letters in the text begin with C3, and this turns them into one code:
        // C3 A9 becomes C0 | 29 = E9. The index moves on by one more, so that the second byte is
        // not written as a letter of its own.
        if (byte == 0xC3)
            code = 0xC0 | (static_cast<unsigned char>(text[++i]) & 0x3F);
        // Low byte first, as the mark FF FE at the front announces.
        utf16 += static_cast<char>(code & 0xFF);
        utf16 += static_cast<char>(code >> 8);
    }
    // The name is asked for in UTF-8 although the file holds UTF-16, so the reader has to convert
    // before it compares.
    const Answer answer = Query(utf16, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(answer.result, kErrorSuccess);
    EXPECT_EQ(answer.data, "\6\0\0\0"s);
}

TEST_F(RegistryFileTest, QueryFollowsTheRegistryContract) {
    WriteWholeFile(file_, std::string(kHeader) + "\"Q\"=hex(b):01,02,03,04,05,06,07,08\r\n");
    RegistryHandle key = nullptr;
    ASSERT_EQ(settings::OpenKey(kHkeyCurrentUser, kKey, &key), kErrorSuccess);

    std::uint32_t type = 0;
    std::uint32_t size = 0;
    EXPECT_EQ(settings::QueryValue(key, "Q", &type, nullptr, &size), kErrorSuccess);
    EXPECT_EQ(size, 8u);  // the size alone is asked for
    unsigned char small[4] = {9, 9, 9, 9};
    size = sizeof small;
    // A buffer too small gets nothing, not even a part: the 9 stays. The size needed and the type
    // are still filled in, so that a caller can make room and ask again.
    EXPECT_EQ(settings::QueryValue(key, "Q", &type, small, &size), kErrorMoreData);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, kRegistryTypeQword);
    EXPECT_EQ(small[0], 9);
    // With no place for any answer, the call only tells whether the value exists.
    EXPECT_EQ(settings::QueryValue(key, "Q", nullptr, nullptr, nullptr), kErrorSuccess);

    settings::CloseKey(key);
    size = 4;
    // A closed key must be recognised as such, and so must null and a root that was never opened.
    EXPECT_EQ(settings::QueryValue(key, "Q", &type, small, &size), kErrorInvalidHandle);
    EXPECT_EQ(settings::QueryValue(nullptr, "Q", &type, small, &size), kErrorInvalidHandle);
    EXPECT_EQ(settings::QueryValue(kHkeyCurrentUser, "Q", &type, small, &size),
              kErrorInvalidHandle);
    // Closing what is not an open key changes nothing.
    settings::CloseKey(key);
    settings::CloseKey(nullptr);
    settings::CloseKey(kHkeyLocalMachine);
}

TEST_F(RegistryFileTest, HostileFilesNeverCrash) {
    // A fixed seed gives the same junk on each run, so a failure can be repeated.
    std::mt19937 random(1234);
    std::string junk = kHeader;
    for (int i = 0; i < 1 << 16; ++i)
        junk += static_cast<char>(random() & 0xFF);
    std::string quotes = kHeader;
    // Goes round the nine characters that have a meaning in the format, quotes, backslashes, line
    // ends and brackets among them, to keep the parser switching state.
    for (int i = 0; i < 1 << 16; ++i)
        quotes += "\"\\\"=\\\r\n[\\"[i % 9];
    const std::string contents[] = {
        junk,
        quotes,
        std::string(kHeader) + "\"A\"=hex:" + std::string(2 << 20, ',') + "\r\n",
        std::string(kHeader) + "\"A\"=\"" + std::string(2 << 20, 'x') + "\"\r\n",
        std::string(kHeader) + std::string(1 << 20, '\\'),
        std::string(kHeader) + "\"A\"=hex(ffffffffff):00\r\n\"A\"=hex(" + std::string(1000, '1') +
            "):00\r\n\"\0\"=dword:1\r\n"s,
        "\xFF\xFE\x00\xD8\x00"s,  // UTF-16 with a lone surrogate and an odd byte
    };
    for (const std::string& content : contents) {
        const Answer answer = Query(content, "A");
        // Either result is acceptable for such input; what counts is that no answer is longer than
        // the 64 bytes of Query's buffer.
        if (answer.result == kErrorSuccess) {
            EXPECT_LE(answer.data.size(), 64u);
        }
    }
    // A long string is there but does not fit a small buffer.
    EXPECT_EQ(Query(contents[3], "A").result, kErrorMoreData);
}

TEST_F(RegistryFileTest, OversizedFileIsNotRead) {
    WriteWholeFile(file_, std::string(kHeader) + "\"A\"=dword:1\r\n");
    // The file still begins with a valid header and value, so a reader that took its first part
    // would find the key. At 17 MiB, the size alone makes it fail.
    fs::resize_file(file_, 17u << 20);  // the tail is NUL bytes
    RegistryHandle key = nullptr;
    EXPECT_EQ(settings::OpenKey(kHkeyCurrentUser, kKey, &key), kErrorFileNotFound);
}

TEST_F(RegistryFileTest, StoreLocationFallsBackThroughTheEnvironment) {
    TemporaryFolder home;
    const fs::path config = home.Path() / "config";
    fs::create_directories(config / "zindle");
    fs::create_directories(home.Path() / ".config" / "zindle");
    // The two files hold 1 and 2, so the number read tells which of them was used, and 0 means
    // that the key did not open.
    WriteWholeFile(config / "zindle" / "registry.reg", std::string(kHeader) + "\"A\"=dword:1\r\n");
    WriteWholeFile(home.Path() / ".config" / "zindle" / "registry.reg",
                   std::string(kHeader) + "\"A\"=dword:2\r\n");
    // Set for the whole test, so that the real home folder of whoever runs it is never read.
    ScopedEnvironment homeVariable("HOME", home.Path().c_str());

    auto read = [] {
        RegistryHandle key = nullptr;
        if (settings::OpenKey(kHkeyCurrentUser, kKey, &key) != kErrorSuccess)
            return 0u;
        std::uint32_t value = 0;
        std::uint32_t size = sizeof value;
        settings::QueryValue(key, "A", nullptr, &value, &size);
        settings::CloseKey(key);
        return value;
    };
    {
        // Lifts the fixture's variable for this block only; while it is set, the other places are
        // not tried.
        ScopedEnvironment store("ZINDLE_REGISTRY", nullptr);
        {
            ScopedEnvironment xdg("XDG_CONFIG_HOME", config.c_str());
            EXPECT_EQ(read(), 1u);
        }
        // The earlier XDG_CONFIG_HOME scope has ended and put the old value back, so the variable
        // has to be removed here for HOME's .config to be reached.
        ScopedEnvironment xdg("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(read(), 2u);
    }
    // The fixture's variable is back. The file under HOME still holds 2, so the 0 shows that a
    // named file that is missing does not lead on to the other places.
    EXPECT_EQ(read(), 0u);  // ZINDLE_REGISTRY names a file that does not exist
}

}  // namespace
}  // namespace zindle::platform
