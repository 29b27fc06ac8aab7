// The launcher's listing of the leaks at exit: the preload's record read back, wrapper frames
// told from the caller's, stacks folded and grouped, and the text that shows them.
#include "LeakListing.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zindle::run {
namespace {

// The record is given as text, so the numbers can be followed by hand. Each site line holds a
// block count, the bytes of all those blocks together, and then its frames.
TEST(LeakListingTest, ReadsTheRecordTheModulesAndTheFrames) {
    std::istringstream in(
        "zindle-leaks 1\n"
        "depth 8\n"
        "dropped 3\n"
        "module /usr/bin/prog\n"
        "module /lib/libc.so.6\n"
        "site 2 48 1:0x9e0ca 0:0x121b -:0x7f0000001000\n"
        "site 1 16 0:0x1428\n"
        "stack 7 0:0x1200 1:0x300\n"
        "fault 7 0 7 Zindle preload: block 0x10 released again\n"
        "faults-not-kept 2\n");
    LeakListing listing;
    std::string error;
    ASSERT_TRUE(ReadLeakRecord(in, listing, error)) << error;
    EXPECT_EQ(listing.depth, 8u);
    EXPECT_EQ(listing.dropped, 3u);
    // Both totals are sums over the site lines: 2 + 1 blocks and 48 + 16 bytes.
    EXPECT_EQ(listing.blocks, 3u);
    EXPECT_EQ(listing.bytes, 64u);
    ASSERT_EQ(listing.sites.size(), 2u);
    // The number before a frame's colon picks a module line, counted from 0 in the order they
    // appear, so 1:0x9e0ca lies in libc. A dash stands for no module, and the offset is then kept
    // whole.
    const std::vector<StackFrame>& frames = listing.sites[0].frames;
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].module, "/lib/libc.so.6");
    EXPECT_EQ(frames[0].offset, 0x9e0cau);
    EXPECT_EQ(frames[1].module, "/usr/bin/prog");
    EXPECT_EQ(frames[2].module, "");  // outside every module
    EXPECT_EQ(frames[2].offset, 0x7f0000001000u);
    // The three numbers of a fault line refer to stacks. The 0 in the middle leaves the found
    // stack empty, while both 7s lead to the same stack line with its two frames.
    ASSERT_EQ(listing.faults.size(), 1u);
    EXPECT_EQ(listing.faults[0].message, "Zindle preload: block 0x10 released again");
    ASSERT_EQ(listing.faults[0].allocated.size(), 2u);
    EXPECT_EQ(listing.faults[0].allocated[1].module, "/lib/libc.so.6");
    EXPECT_TRUE(listing.faults[0].found.empty());  // stack 0: none
    EXPECT_EQ(listing.faults[0].released.size(), 2u);
    EXPECT_EQ(listing.faultsNotKept, 2u);
}

// A right first line is not enough: a site without frames and a site with a stray word after its
// frames are refused as well. A refusal must also leave a text in error for the user.
TEST(LeakListingTest, RefusesWhatIsNoRecord) {
    const char* const texts[] = {"", "something else\n", "zindle-leaks 1\nsite 1 16\n",
                                 "zindle-leaks 1\nsite 1 16 0:0x10 junk\n"};
    for (const char* text : texts) {
        std::istringstream in(text);
        LeakListing listing;
        std::string error;
        EXPECT_FALSE(ReadLeakRecord(in, listing, error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

// Module and function are weighed together. The loader's calloc is a wrapper but its
// _dl_new_object is not, and a libstdc++ frame counts even when no function name is known.
TEST(LeakListingTest, TellsWrapperFramesFromTheCallers) {
    const struct {
        const char* module;
        const char* function;
        bool wrapper;
    } cases[] = {
        {"/lib/x86_64-linux-gnu/libc.so.6", "__GI___strdup", true},
        {"/lib/x86_64-linux-gnu/libc.so.6", "__asprintf_chk", true},
        {"/lib/x86_64-linux-gnu/libc.so.6", "getline", true},
        {"/lib/x86_64-linux-gnu/libc.so.6", "__printf", false},  // allocates for itself
        {"/lib/x86_64-linux-gnu/libstdc++.so.6", "", true},
        {"/usr/bin/prog", "operator new(unsigned long)", true},
        {"/usr/bin/prog",
         "void std::vector<int, std::allocator<int> >::_M_realloc_insert<int const&>(int "
         "const&)",
         true},
        {"/usr/bin/prog", "__gnu_cxx::new_allocator<char>::allocate(unsigned long)", true},
        // A function of the program's that returns or takes a standard type is its own.
        {"/usr/bin/prog", "std::__cxx11::basic_string<char> make_label<int>(int)", false},
        {"/usr/bin/prog", "copy_name(std::string const&)", false},
        {"/usr/bin/prog", "copy_name", false},
        {"/usr/bin/python3.11", "_PyObject_Malloc", true},
        {"/usr/bin/python3.11", "PyMem_RawMalloc", true},
        {"/usr/bin/python3.11", "PyList_New", false},
        {"/lib64/ld-linux-x86-64.so.2", "calloc", true},
        {"/lib64/ld-linux-x86-64.so.2", "_dl_new_object", false},
        {"/usr/lib/libfoo.so.1.2", "foo_alloc", true},  // named with --skip
        {"/usr/lib/libfoo.sox", "foo_alloc", false},
    };
    // The name given matches libfoo.so.1.2 but not libfoo.sox, so a skipped module may be followed
    // by a version but not by more letters.
    const std::vector<std::string> skip = {"libfoo.so"};
    for (const auto& c : cases) {
        const StackFrame frame{c.module, 0x10, c.function, ""};
        EXPECT_EQ(IsWrapperFrame(frame, skip), c.wrapper) << c.module << " " << c.function;
    }
}

StackFrame Named(const char* module, std::uint64_t offset, const char* function) {
    return {module, offset, function, ""};
}

TEST(LeakListingTest, FoldsTheWrappersAndJoinsTheStacksThatBecomeTheSame) {
    // No such modules: the names given here are what there is to go by.
    const char* libc = "/nonexistent/libc.so.6";
    const char* prog = "/nonexistent/prog";
    LeakListing listing;
    // The first two stacks differ only in their strdup frame. Once it is folded away both read
    // remember, main, and they join into one site of 1 + 2 = 3 blocks and 10 + 30 = 40 bytes.
    listing.sites = {
        {1,
         10,
         {Named(libc, 0x100, "strdup"), Named(prog, 0x20, "remember"), Named(prog, 0x30, "main")}},
        // The same caller through another way into strdup.
        {2,
         30,
         {Named(libc, 0x180, "__strdup"), Named(prog, 0x20, "remember"),
          Named(prog, 0x30, "main")}},
        {1, 100, {Named(prog, 0x40, "build"), Named(prog, 0x30, "main")}},
        // Nothing but wrappers: the last frame stays.
        {1, 5, {Named(libc, 0x100, "strdup"), Named(libc, 0x200, "getline")}},
    };
    // Set by hand because this listing does not come from ReadLeakRecord. They must agree with the
    // sites above: 1 + 2 + 1 + 1 blocks and 10 + 30 + 100 + 5 bytes.
    listing.blocks = 5;
    listing.bytes = 145;
    SymbolizeAndGroup(listing, {});
    // Four sites become three, ordered by bytes after the joining: 100, 40, 5.
    ASSERT_EQ(listing.sites.size(), 3u);
    EXPECT_EQ(listing.sites[0].bytes, 100u);
    EXPECT_EQ(listing.sites[1].blocks, 3u);
    EXPECT_EQ(listing.sites[1].bytes, 40u);
    EXPECT_EQ(listing.sites[1].frames.front().function, "remember");
    EXPECT_EQ(listing.sites[1].frames.size(), 2u);
    // The outermost frame, getline, is the one kept, so that even a stack of wrappers alone still
    // has a place to show.
    EXPECT_EQ(listing.sites[2].frames.size(), 1u);
    EXPECT_EQ(listing.sites[2].frames.front().function, "getline");

    std::ostringstream text;
    // With a limit of 2 the sites of 100 and 40 bytes are written out, and the third appears only
    // in the closing line that sums up the rest.
    WriteLeaksText(listing, 2, text);
    const std::string shown = text.str();
    EXPECT_NE(shown.find("zindle-run: 5 blocks (145 bytes) still live at exit, from 3 call "
                         "sites, largest first:"),
              std::string::npos)
        << shown;
    // The module is shown by its file name without the folder, and frame #0 is the caller left
    // after folding.
    EXPECT_NE(shown.find("40 bytes in 3 blocks allocated at\n    #0 prog  remember  +0x20\n"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("and 1 more call site with 1 block (5 bytes)"), std::string::npos)
        << shown;
}

}  // namespace
}  // namespace zindle::run
