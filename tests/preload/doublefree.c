/* Releases blocks twice, and a pointer into memory nobody maps, as a faulty program does:
 * under the preload each is reported and the program carries on. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* Through a volatile pointer, so that the compiler neither drops the calls nor warns of them. */
static void (*volatile release)(void*) = free;

int main(void) {
    /* The only block of its pool: the pool goes back to the system with the first release. */
    char* alone = malloc(40);
    strcpy(alone, "alone");
    release(alone);
    release(alone);

    /* A block beside others: its pool stays mapped. */
    char* kept = malloc(200);
    char* beside = malloc(200);
    strcpy(beside, "beside");
    release(kept);
    release(kept);

    /* A region of its own, unmapped with its release. */
    char* large = malloc(1 << 20);
    memset(large, 1, 1 << 20);
    release(large);
    release(large);

    /* The same, aligned beyond the system's own alignment, and larger than any block the
       system would serve from its heap. */
    void* aligned = NULL;
    if (posix_memalign(&aligned, 256, 40 << 20) != 0)
        return 1;
    memset(aligned, 1, 40 << 20);
    release(aligned);
    release(aligned);

    /* An address in a page that is no longer mapped. */
    char* page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(page, 4096);
    release(page + 32);

    printf("survived %s\n", beside);
    release(beside);
    return 0;
}
