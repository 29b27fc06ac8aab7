/* One thread allocating and releasing small blocks: under zindle-run --log every call is a
 * line of the log, so the run's time over the log's lines is the log's cost per line. A ring
 * of live blocks keeps the pools from emptying, so that nearly every line is an allocation or
 * a release. */
#include <stdio.h>
#include <stdlib.h>

enum { kRing = 1024 };

int main(int argc, char** argv) {
    const long cycles = argc > 1 ? atol(argv[1]) : 200000;
    static void* volatile ring[kRing];
    for (long i = 0; i < cycles; ++i) {
        free(ring[i % kRing]);
        ring[i % kRing] = malloc(32 + (size_t)(i & 255));
    }
    for (int i = 0; i < kRing; ++i)
        free(ring[i]);
    printf("%ld cycles\n", cycles);
    return 0;
}
