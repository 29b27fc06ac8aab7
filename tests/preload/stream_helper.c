/* The program side of the launcher's end-to-end cases:
     closed-stderr FILE  started with descriptor 2 closed: opens FILE for appending (it gets
                         descriptor 2), appends one line, then damages and frees a block, which
                         makes the preload speak; FILE must hold the line only.
     replaced-stderr FILE  puts FILE on descriptor 2 with dup2, appends one line, then damages
                         and frees a block; FILE must hold the line only, and the message
                         must reach the standard error the program was started with.
     vfork               a vfork child that ends with _exit before any exec; the parent then
                         ends with _exit itself. The child shares the parent's memory and must
                         leave no report; the parent must leave one.
     static              nothing; built statically to be refused coverage. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile size_t past_end = 20; /* volatile: the compiler cannot see the overrun */

/* Through a volatile pointer: else the compiler drops the whole block, overrun and all. */
static char* volatile damaged;

static void overrun_and_free(void) {
    damaged = malloc(16);
    memset(damaged, 'x', past_end);
    free(damaged);
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "closed-stderr") == 0) {
        const int fd = open(argv[2], O_WRONLY | O_APPEND);
        if (fd != 2) {
            printf("the file got descriptor %d, not 2\n", fd);
            return 1;
        }
        (void)write(fd, "the program's line\n", 19);
        overrun_and_free();
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "replaced-stderr") == 0) {
        const int fd = open(argv[2], O_WRONLY | O_APPEND);
        if (fd < 0 || dup2(fd, 2) != 2)
            return 1;
        close(fd);
        (void)write(2, "the program's line\n", 19);
        overrun_and_free();
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "vfork") == 0) {
        char* kept = malloc(100);
        const pid_t child = vfork();
        if (child == 0)
            _exit(7);
        int status = 0;
        waitpid(child, &status, 0);
        printf("child %d\n", WEXITSTATUS(status));
        fflush(stdout);
        kept[0] = 1;
        _exit(0);
    }
    return argc == 2 && strcmp(argv[1], "static") == 0 ? 0 : 2;
}
