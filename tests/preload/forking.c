/* fork from a program whose other threads allocate all the while: each child runs threads of
   its own that allocate and release (the pools of the threads it does not have serve again)
   while it releases the blocks those threads held at the fork, allocates, frees and ends with
   exit(), so it writes a report and a log of its own; a child that hung on a lock some thread
   held at the fork, or lost its pools, would never end or would crash. Prints what the
   children said. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kThreads = 4, kChildren = 12, kHeld = 64, kChildThreads = 4 };

static atomic_int stop;
/* Blocks each parent thread holds for a while; the children release what they find here. */
static _Atomic(char*) held[kThreads][kHeld];

static void* churn(void* seed) {
    const size_t thread = (size_t)seed - 1;
    unsigned size = (unsigned)(size_t)seed;
    while (!atomic_load(&stop)) {
        size = size * 1103515245u + 12345u;
        char* block = malloc(size % 70000 + 1);
        block[0] = 1;
        free(atomic_exchange(&held[thread][size % kHeld], block));
    }
    return NULL;
}

static void* child_churn(void* seed) {
    unsigned size = (unsigned)(size_t)seed;
    char* kept[32] = {0};
    for (int round = 0; round < 64; ++round) {
        size = size * 1103515245u + 12345u;
        char* block = malloc(size % 6000 + 1);
        block[0] = 2;
        free(kept[size % 32]);
        kept[size % 32] = block;
    }
    for (int i = 0; i < 32; ++i)
        free(kept[i]);
    return NULL;
}

int main(void) {
    pthread_t threads[kThreads];
    for (size_t i = 0; i < kThreads; ++i)
        pthread_create(&threads[i], NULL, churn, (void*)(i + 1));
    int ended = 0;
    for (int child = 0; child < kChildren; ++child) {
        const pid_t pid = fork();
        if (pid == 0) {
            /* The threads first: the child's first calls into the allocator come from several
               threads at once, one of which opens the child's log. */
            pthread_t workers[kChildThreads];
            for (size_t i = 0; i < kChildThreads; ++i)
                pthread_create(&workers[i], NULL, child_churn, (void*)(i + 7));
            for (size_t t = 0; t < kThreads; ++t)
                for (size_t i = 0; i < kHeld; ++i)
                    free(atomic_exchange(&held[t][i], NULL));
            for (size_t i = 0; i < kChildThreads; ++i)
                pthread_join(workers[i], NULL);
            char* text = strdup("child");
            char* more = malloc(100000);
            memset(more, 0, 100000);
            free(more);
            free(text);
            exit(0);
        }
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0)
            ++ended;
    }
    atomic_store(&stop, 1);
    for (size_t i = 0; i < kThreads; ++i)
        pthread_join(threads[i], NULL);
    for (size_t t = 0; t < kThreads; ++t)
        for (size_t i = 0; i < kHeld; ++i)
            free(atomic_exchange(&held[t][i], NULL));
    printf("%d of %d children ended\n", ended, kChildren);
    return 0;
}
