/* fork from a program whose other threads allocate all the while: each child allocates,
   frees and ends with exit(), so it writes a report and a log of its own; a child that hung
   on a lock some thread held at the fork would never end. Prints what the children said. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kThreads = 4, kChildren = 12 };

static atomic_int stop;

static void* churn(void* seed) {
    unsigned size = (unsigned)(size_t)seed;
    while (!atomic_load(&stop)) {
        size = size * 1103515245u + 12345u;
        char* block = malloc(size % 70000 + 1);
        block[0] = 1;
        free(block);
    }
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
    printf("%d of %d children ended\n", ended, kChildren);
    return 0;
}
