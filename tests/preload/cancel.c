/* malloc and free are no cancellation points, even when the log writes and flushes a line
 * for each of them: threads cancelled (deferred) while they allocate run their loop to its
 * end and are cancelled at the first real cancellation point after it. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

enum { kThreads = 8, kRounds = 500 };

static int finished[kThreads];
static pthread_barrier_t started;
static volatile int cancelSent;

/* Through a volatile pointer, so that the compiler keeps every call. */
static void Cycle(size_t size) {
    void* volatile block = malloc(size);
    free(block);
}

static void* Churn(void* argument) {
    int* done = argument;
    pthread_barrier_wait(&started);
    /* Every round after this one runs with the cancellation pending. */
    while (!__atomic_load_n(&cancelSent, __ATOMIC_ACQUIRE))
        Cycle(16);
    for (int i = 0; i < kRounds; ++i)
        Cycle(64 + (size_t)i);
    *done = 1;
    pthread_testcancel();
    return NULL;
}

int main(void) {
    pthread_t threads[kThreads];
    pthread_barrier_init(&started, NULL, kThreads + 1);
    for (int i = 0; i < kThreads; ++i)
        pthread_create(&threads[i], NULL, Churn, &finished[i]);
    pthread_barrier_wait(&started);
    for (int i = 0; i < kThreads; ++i)
        pthread_cancel(threads[i]);
    __atomic_store_n(&cancelSent, 1, __ATOMIC_RELEASE);
    int ran = 0;
    for (int i = 0; i < kThreads; ++i) {
        void* result = NULL;
        pthread_join(threads[i], &result);
        ran += finished[i] && result == PTHREAD_CANCELED;
    }
    printf("%d of %d threads ran their loop to its end\n", ran, kThreads);
    return 0;
}
