/* The faults of the detection table, one per case, each made in a function named for it so
 * that a report can be seen to name the caller's file and line. The program prints
 * "went on" when it gets past its fault. usage: cases CASE */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Through volatile pointers, so that the compiler keeps every faulty use. */
static void (*volatile release)(void*) = free;
static char* volatile kept;
static volatile char sink;

static void leak_strdup(void) {
    kept = strdup("a name that is never freed");
    kept = NULL;
}

static void overrun(size_t by) {
    char* block = malloc(24);
    memset(block, 'a', 24 + by);
    release(block);
}

static void overrun_1(void) { overrun(1); }
static void overrun_8(void) { overrun(8); }
static void overrun_100(void) { overrun(100); }

static void underrun(size_t by) {
    char* block = malloc(24);
    memset(block - by, 'u', by);
    release(block);
}

static void underrun_1(void) { underrun(1); }
static void underrun_8(void) { underrun(8); }

static void double_release(void) {
    char* block = malloc(40);
    release(block);
    release(block);
}

static void write_after_release(void) {
    char* block = malloc(40);
    release(block);
    kept = block;
    kept[3] = 'X';
}

static void read_after_release(void) {
    char* block = malloc(40);
    memset(block, 'r', 40);
    release(block);
    kept = block;
    sink = kept[3];
}

int main(int argc, char** argv) {
    static const struct {
        const char* name;
        void (*make)(void);
    } cases[] = {
        {"leak_strdup", leak_strdup},
        {"overrun_1", overrun_1},
        {"overrun_8", overrun_8},
        {"overrun_100", overrun_100},
        {"underrun_1", underrun_1},
        {"underrun_8", underrun_8},
        {"double_release", double_release},
        {"write_after_release", write_after_release},
        {"read_after_release", read_after_release},
    };
    const char* name = argc > 1 ? argv[1] : "";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (strcmp(name, cases[i].name) == 0)
            cases[i].make();
    }
    puts("went on");
    return 0;
}
