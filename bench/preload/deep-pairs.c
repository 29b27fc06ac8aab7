// Allocate-and-release pairs at the bottom of a call chain 12 frames deep, from THREADS
// threads at once, each pair's block released by the thread that allocated it or, every
// REMOTE-th pair, by the next thread (through a small hand-over slot): what a call stack per
// block and the quarantine cost per pair. Prints the median of 9 batches in nanoseconds of
// the thread's own processor time per pair (a loaded machine's other work left out).
//
// usage: deep-pairs [threads] [pairs per batch] [remote]   (defaults: 1, 200000, 0)
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kBatches = 9, kDepth = 12, kMaxThreads = 64 };

static long pairs = 200000;
static long remote = 0;
static int threads = 1;
struct Slot {
    _Alignas(64) _Atomic(void*) block;
};
static struct Slot handOver[kMaxThreads];
static double medians[kMaxThreads];

static double Now(void) {
    struct timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

static int Compare(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static double Pairs(int self) {
    double batch[kBatches];
    for (int b = 0; b < kBatches; ++b) {
        const double start = Now();
        for (long i = 0; i < pairs; ++i) {
            char* volatile block = malloc(16 + (size_t)(i & 7) * 16);
            block[0] = 1;
            if (remote != 0 && i % remote == 0)
                block = atomic_exchange(&handOver[(self + 1) % threads].block, block);
            free(block);
        }
        batch[b] = (Now() - start) / (double)pairs;
    }
    qsort(batch, kBatches, sizeof batch[0], Compare);
    return batch[kBatches / 2];
}

__attribute__((noinline)) static double Chain(int self, int depth) {
    if (depth == 0)
        return Pairs(self);
    const double result = Chain(self, depth - 1);
    __asm__ volatile("" ::: "memory");  // no tail call: every frame stays
    return result;
}

static void* Run(void* argument) {
    const int self = (int)(long)argument;
    medians[self] = Chain(self, kDepth);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc > 1)
        threads = atoi(argv[1]);
    if (argc > 2)
        pairs = atol(argv[2]);
    if (argc > 3)
        remote = atol(argv[3]);
    if (threads < 1 || threads > kMaxThreads || pairs < 1 || remote < 0)
        return 2;
    pthread_t running[kMaxThreads];
    for (int t = 0; t < threads; ++t)
        pthread_create(&running[t], NULL, Run, (void*)(long)t);
    for (int t = 0; t < threads; ++t)
        pthread_join(running[t], NULL);
    for (int t = 0; t < threads; ++t)
        free(atomic_load(&handOver[t].block));
    qsort(medians, (size_t)threads, sizeof medians[0], Compare);
    printf("deep pairs: %d threads, %.1f ns per pair\n", threads, medians[threads / 2]);
    return 0;
}
