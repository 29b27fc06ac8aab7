/* A program that allocates 1000 blocks and then loses its image: by exec, abort or a fault.
 * Under a log written in batches, its lines must reach the file all the same. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static void* volatile blocks[1000];
    for (int i = 0; i < 1000; ++i)
        blocks[i] = malloc(100);
    const char* how = argc > 1 ? argv[1] : "";
    if (strcmp(how, "exec") == 0) {
        execl("/bin/true", "true", (char*)NULL);
        perror("execl");
    } else if (strcmp(how, "abort") == 0) {
        abort();
    } else if (strcmp(how, "segv") == 0) {
        raise(SIGSEGV);
    } else if (strcmp(how, "term") == 0) {
        kill(getpid(), SIGTERM);
        pause();
    }
    return 3;
}
