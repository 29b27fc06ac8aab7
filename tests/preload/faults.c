/* Touches memory after its release, once the allocator has let it go, as a faulty program
 * does: a write into a block whose pool was emptied, a read of an extra-large block, or of one
 * whose region has gone back to the system since; with blocks guarded, a read of a small or a large
 * block after its release, or a write past the end of a live one or before its start. "own-handler"
 * first puts a SIGSEGV handler of the program's own in place, which must still be called. Nothing
 * after the touch should run. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Through volatile pointers, so that the compiler keeps every use. */
static void (*volatile release)(void*) = free;
static char* volatile stale;

enum { kBlocks = 3 * 2048, kBlockSize = 40 };

/* Blocks of another small size (small blocks share their part of a quarantine) released one
 * after the other, enough to push every earlier small release out of it. */
static void release_plenty(void) {
    for (int i = 0; i < 8000; ++i) {
        char* block = malloc(400);
        memset(block, 1, 400);
        release(block);
    }
}

/* Three pools' worth of one size; all but the first block released, so that only the first
 * pool stays. */
static void write_after_release_into_emptied_pool(void) {
    static char* blocks[kBlocks];
    for (int i = 0; i < kBlocks; ++i) {
        blocks[i] = malloc(kBlockSize);
        strcpy(blocks[i], "in use");
    }
    for (int i = 1; i < kBlocks; ++i)
        release(blocks[i]);
    release_plenty();
    stale = blocks[kBlocks - 100];
    stale[3] = 'X';
}

/* Larger than any region an allocator keeps to serve again: its region is given back. */
static int read_after_release_of_large_block(void) {
    char* block = malloc(96u << 20);
    memset(block, 'a', 96u << 20);
    release(block);
    stale = block;
    return stale[100];
}

/* A large block released, then as many others as it takes for the oldest kept region (the
 * first) to go back to the system: its addresses are left with nothing mapped. */
static int read_after_release_of_given_back_block(void) {
    enum { kLarge = 96u << 20, kLater = 10 };
    char* first = malloc(kLarge);
    memset(first, 'a', 4096);
    release(first);
    for (int i = 0; i < kLater; ++i) {
        char* later = malloc(kLarge);
        later[0] = 'b';
        release(later);
    }
    stale = first;
    return stale[100];
}

/* Only a guarded block's pages are closed at once: the quarantine or the pool keeps others. */
static int read_after_release_of_small_block(void) {
    char* block = malloc(300);
    memset(block, 'a', 300);
    release(block);
    stale = block;
    return stale[7];
}

/* Larger than a small slot: guarded in a large one, closed as soon. */
static int read_after_release_of_guarded_large_block(void) {
    char* block = malloc(200000);
    memset(block, 'a', 200000);
    release(block);
    stale = block;
    return stale[150000];
}

/* Past a thread's first allocations, the first block of a call stack not seen before is
 * guarded without any asking. */
static int read_after_release_of_a_sites_first_block(void) {
    for (int i = 0; i < 10000; ++i) {
        char* warm = malloc(32);
        warm[0] = 'w';
        release(warm);
    }
    char* block = malloc(300);
    memset(block, 'a', 300);
    release(block);
    stale = block;
    return stale[7];
}

/* One byte before the block: its header's page is read-only where its start is guarded. */
static void write_before_the_start(void) {
    char* block = malloc(300);
    stale = block;
    stale[-1] = 'u';
    release(block);
}

/* Far enough past the end to leave the slack an alignment leaves. */
static void write_past_the_end(void) {
    char* block = malloc(300);
    stale = block;
    for (int i = 0; i < 400; ++i)
        stale[i] = 'o';
    release(block);
}

static void own_handler(int signal, siginfo_t* info, void* context) {
    (void)context;
    static const char text[] = "own handler called for SIGSEGV on the stale block\n";
    if (signal == SIGSEGV && info->si_addr == stale + 3)
        write(STDOUT_FILENO, text, sizeof text - 1);
    _exit(3);
}

int main(int argc, char** argv) {
    const char* how = argc > 1 ? argv[1] : "pool";
    if (strcmp(how, "own-handler") == 0) {
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_sigaction = own_handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, NULL);
    }
    if (strcmp(how, "large") == 0)
        printf("read %d\n", read_after_release_of_large_block());
    else if (strcmp(how, "given-back") == 0)
        printf("read %d\n", read_after_release_of_given_back_block());
    else if (strcmp(how, "small") == 0)
        printf("read %d\n", read_after_release_of_small_block());
    else if (strcmp(how, "large-guarded") == 0)
        printf("read %d\n", read_after_release_of_guarded_large_block());
    else if (strcmp(how, "first-of-site") == 0)
        printf("read %d\n", read_after_release_of_a_sites_first_block());
    else if (strcmp(how, "underrun") == 0)
        write_before_the_start();
    else if (strcmp(how, "overrun") == 0)
        write_past_the_end();
    else
        write_after_release_into_emptied_pool();
    puts("went on");
    return 0;
}
