/*
 * Makes the temporary file for the leak record and, after the program has ended, turns that record
 * into messages on stderr and, if asked, a JSON file. MakeLeakRecordFile must come first, since
 * ReportLeaks reads the path it returned and then deletes the file. An empty path means no record,
 * and ReportLeaks answers false for it.
 */
#include "ExitLeaks.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

#include "LeakListing.h"

namespace zindle::run {
namespace {

// The text lists the largest sites; the JSON file has them all.
constexpr std::size_t kSitesInText = 25;

}  // namespace

std::string MakeLeakRecordFile() {
    // A relative TMPDIR is passed over for /tmp, so the path holds in whatever folder the program
    // works.
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp") +
        "/zindle-leaks-XXXXXX";
    // mkstemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0)
        return {};
    close(fd);
    return buffer.data();
}

bool ReportLeaks(const RunOptions& options, const std::string& recordPath) {
    if (recordPath.empty())
        return false;
    LeakListing listing;
    std::string error;
    bool read = false;
    {
        std::ifstream in(recordPath);
        // An empty file: the program ended without the preload's exit (exec of a program
        // without it, _exit, a signal).
        read = in && in.peek() != std::ifstream::traits_type::eof() &&
               ReadLeakRecord(in, listing, error);
    }
    unlink(recordPath.c_str());
    if (!read) {
        if (!error.empty())
            std::fprintf(stderr, "zindle-run: the leak record: %s\n", error.c_str());
        return false;
    }
    // Stacks are resolved and grouped only when leaks are listed or faults exist; the line of
    // totals does without.
    const bool listed = options.leaks || !options.leaksJson.empty();
    if (listed || !listing.faults.empty())
        SymbolizeAndGroup(listing, options.skip);
    WriteFaultsText(listing, std::cerr);
    if (!listed) {
        if (listing.blocks > 0 && !zindle::run::ReportIsNone(options)) {
            std::fprintf(stderr, "zindle-run: %s; --leaks lists them\n",
                         LeakTotals(listing).c_str());
        }
        return true;
    }
    if (options.leaks)
        WriteLeaksText(listing, kSitesInText, std::cerr);
    if (!options.leaksJson.empty()) {
        std::ofstream out(options.leaksJson);
        WriteLeaksJson(listing, out);
        // A JSON file that cannot be opened is reported, yet the answer stays true: it tells only
        // that the record was read.
        if (!out)
            std::fprintf(stderr, "zindle-run: cannot write %s\n", options.leaksJson.c_str());
    }
    return true;
}

}  // namespace zindle::run
