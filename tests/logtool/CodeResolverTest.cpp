// Module sources of the preload's log lines, resolved to the function they lie in; other
// sources left as they are.
#include "CodeResolver.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <fstream>

#include "support/TestSupport.h"

namespace zindle::logtool {
namespace {

__attribute__((noinline)) int ResolverProbe(int value) {
    asm volatile("" ::: "memory");
    return value * 3 + 1;
}

// The probe as the preload logs a caller: its module's path and the address as the module's
// file numbers it, one byte past the start (a return address lies after its call).
std::pair<std::string, int32_t> ProbePlace() {
    Dl_info info{};
    link_map* map = nullptr;
    auto* address = reinterpret_cast<void*>(&ResolverProbe);
    EXPECT_NE(dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP), 0);
    char path[4096] = {};
    EXPECT_GT(readlink("/proc/self/exe", path, sizeof path - 1), 0);
    const auto offset = reinterpret_cast<std::uintptr_t>(address) - map->l_addr + 1;
    return {path, static_cast<int32_t>(offset)};
}

TEST(CodeResolverTest, ModuleOffsetResolvesToItsFunction) {
    ASSERT_EQ(ResolverProbe(1), 4);
    const auto place = ProbePlace();
    CodeResolver resolver;
    resolver.Resolve({place});
    const CodePlace* found = resolver.Find(place.first, place.second);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found->function.find("ResolverProbe"), std::string::npos) << found->function;
}

TEST(CodeResolverTest, SourcesThatAreNoModulesStayUnresolved) {
    testing::TemporaryFolder folder;
    const std::string text = (folder.Path() / "main.cpp").string();
    std::ofstream(text) << "int main() {}\n";
    CodeResolver resolver;
    resolver.Resolve({{text, 12}, {"main.cpp", 12}, {"", 0}, {"/no/such/module.so", 100}});
    EXPECT_TRUE(resolver.Empty());
    EXPECT_FALSE(CodeResolver::IsModule(text));
    EXPECT_FALSE(CodeResolver::IsModule("main.cpp"));
    EXPECT_EQ(resolver.Find(text, 12), nullptr);
}

}  // namespace
}  // namespace zindle::logtool
