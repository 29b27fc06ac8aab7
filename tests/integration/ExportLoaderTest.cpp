// The loader every host shares: it binds all six exports or nothing, says why it failed, and
// its unload really unmaps the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "ZindleExports.h"
#include "support/TestSupport.h"

namespace zindle::testing {
namespace {

using client::LoadZindleExports;
using client::UnloadZindleExports;
using client::ZindleExports;

TEST(ExportLoader, BindsAllSixAndUnloadUnmaps) {
    const std::string path = (BinaryFolder() / client::kZindleLibraryFile).string();
    ZindleExports exports;
    std::string error;
    ASSERT_TRUE(LoadZindleExports(path, exports, &error)) << error;
    EXPECT_TRUE(exports.Loaded());
    EXPECT_NE(exports.getInterface, nullptr);
    EXPECT_NE(exports.allocate, nullptr);
    EXPECT_NE(exports.release, nullptr);
    EXPECT_NE(exports.query, nullptr);
    EXPECT_NE(exports.log, nullptr);
    EXPECT_NE(exports.report, nullptr);
    void* block = exports.allocate(24, 3, 0, "loader.cpp", 1);
    std::uint32_t size = 0;
    EXPECT_TRUE(exports.query(block, &size));
    EXPECT_EQ(size, 24u);
    EXPECT_TRUE(exports.release(block, 3, 0, "loader.cpp", 2));
    EXPECT_TRUE(client::ZindleStillMapped(path));
    UnloadZindleExports(exports);
    EXPECT_FALSE(exports.Loaded());
    EXPECT_EQ(exports.allocate, nullptr);
    EXPECT_FALSE(client::ZindleStillMapped(path));
    UnloadZindleExports(exports);  // a second unload does nothing
}

TEST(ExportLoader, FailuresSayWhyAndLeaveNothingLoaded) {
    const struct {
        const char* name;
        std::string path;
        std::string error;  // how the message starts
    } cases[] = {
        {"no such file", (BinaryFolder() / "no-such-library.so").string(), "cannot load "},
        {"another library", "libm.so.6", "missing export ZindleGetInterface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZindleExports exports;
        exports.log = reinterpret_cast<ZindleLogFunction*>(1);  // stale: must be cleared
        std::string error;
        EXPECT_FALSE(LoadZindleExports(c.path, exports, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(exports.Loaded());
        EXPECT_EQ(exports.log, nullptr);
    }
    ZindleExports exports;
    EXPECT_FALSE(LoadZindleExports("libm.so.6", exports, nullptr));  // no message asked for
    EXPECT_FALSE(LoadZindleExports((BinaryFolder() / client::kZindleLibraryFile).string(), exports,
                                   nullptr, client::ZindleBinding::kByOrdinal))
        << "ordinals are a Windows notion";
}

// A host that cannot go on without the library ends with the reason and its status.
TEST(ExportLoaderDeathTest, OrExitEndsWithTheReason) {
    EXPECT_EXIT(client::LoadZindleExportsOrExit("libm.so.6", 7), ::testing::ExitedWithCode(7),
                "missing export ZindleGetInterface");
}

}  // namespace
}  // namespace zindle::testing
