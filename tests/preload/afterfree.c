/* Uses blocks after releasing them, as a faulty program does: a write into one (and into a
 * large buffer's first bytes), a read from another, and a second release of a third. Each
 * block is the only one of its pool. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Through volatile pointers, so that the compiler keeps every use. */
static void (*volatile release)(void*) = free;
static char* volatile stale;

static void write_after_release(void) {
    char* block = malloc(40);
    strcpy(block, "in use");
    release(block);
    stale = block;
    stale[3] = 'X';
}

static void write_after_release_of_a_buffer(void) {
    char* buffer = malloc(300000);
    memset(buffer, 'b', 300000);
    release(buffer);
    stale = buffer;
    stale[100] = 'X';
}

static int read_after_release(void) {
    char* block = malloc(300);
    block[0] = 'a';
    release(block);
    stale = block;
    return (unsigned char)stale[0];
}

static void release_twice(void) {
    char* block = malloc(3000);
    release(block);
    release(block);
}

int main(void) {
    write_after_release();
    write_after_release_of_a_buffer();
    printf("read %d\n", read_after_release());
    release_twice();
    puts("went on");
    return 0;
}
