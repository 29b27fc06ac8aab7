/* 64-byte malloc/free pairs in one loop, timed inside the process: what a pair costs the
 * allocator in front of it. usage: pairs [COUNT] */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    const long count = argc > 1 ? atol(argv[1]) : 20000000;
    void* volatile sink;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (long i = 0; i < count; ++i) {
        void* block = malloc(64);
        sink = block;
        free(block);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    (void)sink;
    const double ns = (end.tv_sec - start.tv_sec) * 1e9 + (end.tv_nsec - start.tv_nsec);
    printf("%.2f ns a pair\n", ns / (double)count);
    return 0;
}
