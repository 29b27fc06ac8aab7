#include "log/ContextNames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log/MemoryLog.h"

namespace zindle {
namespace {

std::string ShortName(std::uint32_t id) {
    char buffer[kShortContextNameMax + 1];
    std::memset(buffer, '#', sizeof buffer);
    MemoryLog::GetShortContextName(id, buffer);
    return buffer;
}

std::string LongName(std::uint32_t id) {
    char buffer[kLongContextNameMax + 1];
    std::memset(buffer, '#', sizeof buffer);
    GetLongContextName(id, buffer);
    return buffer;
}

TEST(ContextNamesTest, FixedRowsAndFallback) {
    struct Case {
        std::uint32_t id;
        const char* shortForm;
        const char* longForm;
    };
    const Case cases[] = {
        {0, "Temp; 1", "Temp; 1"},
        {4, "Temp; 5", "Temp; 5"},
        {128, "UnknownMemory", "Unknown Memory"},
        {129, "AllMemory", "AllMemory"},
        {130, "ContextID_130", "ContextID_130"},
        {0x7FFFFFFFu, "ContextID_2147483647", "ContextID_2147483647"},
        {0x80000000u, "ContextID_-2147483648", "ContextID_-2147483648"},
        {0xFFFFFFFFu, "ContextID_-1", "ContextID_-1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShortName(c.id), c.shortForm) << c.id;
        EXPECT_EQ(LongName(c.id), c.longForm) << c.id;
    }
}

// The groups between the fixed rows: modules alike in both forms, then object types whose
// long form adds what the memory is, then buffers whose short form abbreviates the pointer.
TEST(ContextNamesTest, EveryRowHasBothFormsWithinTheirLengths) {
    for (std::uint32_t id = 0; id < kContextCount; ++id) {
        const std::string shortForm = ShortName(id);
        const std::string longForm = LongName(id);
        EXPECT_FALSE(shortForm.empty()) << id;
        EXPECT_LE(shortForm.size(), static_cast<std::size_t>(kShortContextNameMax)) << id;
        EXPECT_LE(longForm.size(), static_cast<std::size_t>(kLongContextNameMax)) << id;
        EXPECT_EQ(shortForm.find("ContextID_"), std::string::npos) << id;
        if (id >= 5 && id < 25) {
            EXPECT_EQ(shortForm, longForm) << id;
        }
        if (id >= 25 && id < 117) {
            EXPECT_EQ(longForm.rfind(shortForm, 0), 0u) << id;
            EXPECT_TRUE(longForm.ends_with(" Object")) << id;
        }
        if (id >= 117 && id < 128) {
            EXPECT_NE(shortForm.find("Ptr"), std::string::npos) << id;
            EXPECT_TRUE(longForm.ends_with("Pointer")) << id;
        }
    }
}

// A host's source answers for the contexts it names; the table answers for the rest, and again
// for all once the source is removed.
TEST(ContextNamesTest, InstalledSourceNamesItsContextsAndLeavesTheOthers) {
    SetLongContextNameSource([](std::uint32_t id, char* buffer) {
        if (id != 9)
            return false;
        std::strcpy(buffer, "libexample.so.1");
        return true;
    });
    EXPECT_EQ(LongName(9), "libexample.so.1");
    EXPECT_EQ(LongName(10), "ColorServer");
    SetLongContextNameSource(nullptr);
    EXPECT_EQ(LongName(9), "VectorKit");
}

}  // namespace
}  // namespace zindle
