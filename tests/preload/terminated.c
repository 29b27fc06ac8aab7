/* A program that a signal ends, or that sets its own action for one. It knows nothing of
   Zindle.
     wait     leaks a block, starts a second thread, says whether SIGTERM looks untouched,
              waits to be killed
     int      the same, after setting SIGINT to its default action itself
     alone    the same without a second thread
     tasks    says how many threads the process has, having allocated
     handler  ends from its own SIGTERM handler, with status 3
     ignore   ignores SIGHUP, raises it and goes on
     threads  ends by pthread_exit in every thread, a forked child's only thread too */
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static char* kept;

__attribute__((noinline)) static char* keep_block(void) {
    char* block = malloc(40);
    strcpy(block, "still held when the signal came");
    return block;
}

static void on_term(int signal) {
    (void)signal;
    static const char text[] = "handled\n";
    write(1, text, sizeof text - 1);
    exit(3);
}

/* Forks from a thread other than the first; in the child that thread is the only one, and its
   end must end the child. */
static void* fork_and_end(void* unused) {
    (void)unused;
    free(keep_block());
    const pid_t child = fork();
    if (child == 0) {
        free(keep_block());
        pthread_exit(NULL);
    }
    int status = -1;
    alarm(20); /* a child that never ends fails the case rather than hangs it */
    waitpid(child, &status, 0);
    printf("child ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    fflush(stdout);
    return NULL;
}

/* A second thread of the program's, which has called malloc and waits. */
static volatile sig_atomic_t idle_allocated;

static void* idle(void* unused) {
    (void)unused;
    free(keep_block());
    idle_allocated = 1;
    for (;;)
        pause();
    return NULL;
}

static int thread_count(void) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == NULL)
        return -1;
    int count = 0;
    for (struct dirent* entry; (entry = readdir(tasks)) != NULL;)
        count += entry->d_name[0] != '.';
    closedir(tasks);
    return count;
}

static const char* disposition(int number) {
    struct sigaction current;
    if (sigaction(number, NULL, &current) != 0)
        return "unknown";
    if (current.sa_flags & SA_SIGINFO)
        return "handled";
    return current.sa_handler == SIG_DFL   ? "default"
           : current.sa_handler == SIG_IGN ? "ignored"
                                           : "handled";
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "wait";
    kept = keep_block();
    if (strcmp(mode, "int") == 0)
        signal(SIGINT, SIG_DFL);
    if (strcmp(mode, "handler") == 0)
        signal(SIGTERM, on_term);
    if (strcmp(mode, "threads") == 0) {
        pthread_t thread;
        pthread_create(&thread, NULL, fork_and_end, NULL);
        pthread_exit(NULL);
    }
    if (strcmp(mode, "tasks") == 0) {
        free(keep_block());
        printf("threads %d\n", thread_count());
        return 0;
    }
    if (strcmp(mode, "wait") == 0 || strcmp(mode, "int") == 0) {
        pthread_t thread;
        pthread_create(&thread, NULL, idle, NULL);
        /* the second thread has called the allocator before the program says it is ready */
        while (!idle_allocated)
            usleep(1000);
    }
    if (strcmp(mode, "ignore") == 0) {
        signal(SIGHUP, SIG_IGN);
        printf("SIGHUP %s\n", disposition(SIGHUP));
        fflush(stdout);
        raise(SIGHUP);
        puts("survived");
        return 0;
    }
    printf("SIGTERM %s\nSIGINT %s\nready %d\n", disposition(SIGTERM), disposition(SIGINT),
           (int)getpid());
    fflush(stdout);
    for (;;)
        pause();
}
