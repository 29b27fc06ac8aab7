// A host program for the report window tests: loads the library at run time, allocates a
// little so the report has something to show, and either shows the report (mode "report")
// or only unloads the library, so that a report at unload shows (mode "unload").
// Prints one line per step on standard output, so a test can tell how far it got.
#include <cstdio>
#include <cstring>

#include "ZindleExports.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "report") != 0 && std::strcmp(argv[2], "unload") != 0)) {
        std::fprintf(stderr, "usage: zindle-report-client LIBRARY report|unload\n");
        return 2;
    }
    zindle::client::ZindleExports library = zindle::client::LoadZindleExportsOrExit(argv[1]);
    void* kept = library.allocate(3000, 42, 0, __FILE__, __LINE__);
    void* freed = library.allocate(100000, 7, 0, __FILE__, __LINE__);
    library.release(freed, 7, 0, __FILE__, __LINE__);
    std::printf("loaded %s\n", kept != nullptr ? "with block" : "without block");
    std::fflush(stdout);

    if (std::strcmp(argv[2], "report") == 0) {
        library.report();
        std::printf("report returned\n");
        std::fflush(stdout);
    }
    zindle::client::UnloadZindleExports(library);
    std::printf("unloaded\n");
    std::fflush(stdout);
    return 0;
}
