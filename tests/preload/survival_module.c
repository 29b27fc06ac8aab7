/* A shared object for the preload's survival host: allocates for its loader, and (built with
   FORK_IN_CONSTRUCTOR) forks from its constructor, as some libraries do to probe the system. */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

void* make_block(size_t size) {
    /* Touched after the call, so that malloc is not a tail call: its caller must be here. */
    char* block = malloc(size);
    if (block != NULL)
        block[0] = 1;
    return block;
}

#ifdef FORK_IN_CONSTRUCTOR
__attribute__((constructor)) static void probe_in_child(void) {
    const pid_t child = fork();
    if (child == 0) {
        free(malloc(100));
        _exit(0);
    }
    if (child > 0)
        waitpid(child, NULL, 0);
}
#endif
