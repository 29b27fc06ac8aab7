/* A string grown by one byte at a time through realloc: linear on an allocator that resizes
   in place, quadratic on one that moves the block every time. Prints the time taken. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
    const int steps = argc > 1 ? atoi(argv[1]) : 100000;
    const int repeats = argc > 2 ? atoi(argv[2]) : 20;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t total = 0;
    for (int repeat = 0; repeat < repeats; ++repeat) {
        char* text = malloc(1);
        text[0] = '\0';
        for (int i = 1; i <= steps; ++i) {
            text = realloc(text, (size_t)i + 1);
            text[i - 1] = 'x';
            text[i] = '\0';
        }
        total += strlen(text);
        free(text);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    printf("%zu bytes grown in %.3f ms per string\n", total, ms / repeats);
    return 0;
}
