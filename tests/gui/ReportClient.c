/*
 * A host program for the report window tests: loads the library at run time, allocates a
 * little so the report has something to show, and either shows the report (mode "report")
 * or only unloads the library, so that a report at unload shows (mode "unload").
 * Prints one line per step on standard output, so a test can tell how far it got.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "zindle/zindle.h"

typedef void* (*AllocateFunction)(uint32_t, int32_t, uint32_t, const char*, int32_t);
typedef bool (*ReleaseFunction)(void*, int32_t, uint32_t, const char*, int32_t);
typedef void (*ReportFunction)(void);

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[2], "report") != 0 && strcmp(argv[2], "unload") != 0)) {
        fprintf(stderr, "usage: zindle-report-client LIBRARY report|unload\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    AllocateFunction allocate = (AllocateFunction)dlsym(library, "ZindleAllocate");
    ReleaseFunction release = (ReleaseFunction)dlsym(library, "ZindleRelease");
    ReportFunction report = (ReportFunction)dlsym(library, "ZindleReport");
    if (allocate == NULL || release == NULL || report == NULL) {
        fprintf(stderr, "missing export\n");
        return 3;
    }
    void* kept = allocate(3000, 42, 0, __FILE__, __LINE__);
    void* freed = allocate(100000, 7, 0, __FILE__, __LINE__);
    release(freed, 7, 0, __FILE__, __LINE__);
    printf("loaded %s\n", kept != NULL ? "with block" : "without block");
    fflush(stdout);

    if (strcmp(argv[2], "report") == 0) {
        report();
        printf("report returned\n");
        fflush(stdout);
    }
    dlclose(library);
    printf("unloaded\n");
    fflush(stdout);
    return 0;
}
