/* One large block allocated, filled and released over and over, as a program that builds a
   large buffer per request does: on an allocator that maps and unmaps every such block, each
   round pays the mapping and the first touch of every page. Prints the time per round. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

int main(int argc, char** argv) {
    const size_t size = argc > 1 ? strtoul(argv[1], NULL, 10) : 300 * 1024;
    const int rounds = argc > 2 ? atoi(argv[2]) : 20000;
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    unsigned long sum = 0;
    for (int round = 0; round < rounds; ++round) {
        unsigned char* block = malloc(size);
        if (block == NULL)
            return 1;
        memset(block, round, size);
        sum += block[size / 2];
        free(block);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double us = (end.tv_sec - start.tv_sec) * 1e6 + (end.tv_nsec - start.tv_nsec) / 1e3;
    printf("%zu-byte block, %d rounds: %.2f us per round (%lu)\n", size, rounds, us / rounds, sum);
    return 0;
}
