/* malloc/free pairs of one size in one loop, timed inside the process: what a pair costs the
 * allocator in front of it. Each block has a byte written in every page of it, as a program
 * writes into the buffers it asks for. usage: pairs [COUNT] [SIZE] */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    const long count = argc > 1 ? atol(argv[1]) : 20000000;
    const size_t size = argc > 2 ? (size_t)atol(argv[2]) : 64;
    char* volatile sink;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < count; ++i) {
        char* block = malloc(size);
        for (size_t at = 0; at < size; at += 4096)
            block[at] = (char)i;
        sink = block;
        free(block);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    (void)sink;
    const double ns = (end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec);
    printf("%.2f ns a pair\n", ns / (double)count);
    return 0;
}
