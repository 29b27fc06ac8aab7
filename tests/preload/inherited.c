/* A parent allocates blocks of every pool kind, releases some of them (held in a quarantine
 * for a while), forks, and its child releases every block the parent still held. The child's
 * log must know them all. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kBlocks = 300 };

static void (*volatile release)(void*) = free;

int main(void) {
    static char* blocks[kBlocks];
    static const size_t sizes[] = {24, 700, 12000, 100000};
    for (int i = 0; i < kBlocks; ++i) {
        blocks[i] = malloc(sizes[i % 4]);
        blocks[i][0] = (char)i;
    }
    /* Released before the fork: no line of the child's may name them. */
    for (int i = 0; i < kBlocks; i += 10) {
        release(blocks[i]);
        blocks[i] = NULL;
    }
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < kBlocks; ++i)
            release(blocks[i]);
        exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    printf("child %d ended with %d\n", (int)child, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    for (int i = 0; i < kBlocks; ++i)
        release(blocks[i]);
    return 0;
}
