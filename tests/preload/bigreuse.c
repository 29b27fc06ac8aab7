/* Large blocks allocated, filled and released over and over, as a program that builds a large
 * buffer per request does. Under the preload the memory of one serves the next: each line
 * says whether a block came back at the address of the one released before it, and whether
 * calloc's block read as zeros. Then a write one byte past a block's end and a second release
 * of one, both of which must still be found. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Volatile, so that the compiler neither drops the faults nor warns of them. */
static void (*volatile release)(void*) = free;
static volatile size_t one_past_end = 300000;

static const char* same(const void* a, const void* b) {
    return a == b ? "reused" : "fresh";
}

int main(void) {
    char* first = malloc(300000);
    memset(first, 0xAB, 300000);
    free(first);
    char* second = malloc(300000);
    printf("malloc %s\n", same(first, second));
    free(second);

    /* 300000 bytes are discarded page by page, 50000 written over. */
    const size_t sizes[] = {300000, 50000};
    for (int i = 0; i < 2; ++i) {
        unsigned char* dirty = malloc(sizes[i]);
        memset(dirty, 0xEE, sizes[i]);
        free(dirty);
        unsigned char* zeroed = calloc(sizes[i], 1);
        size_t nonzero = 0;
        for (size_t at = 0; at < sizes[i]; ++at)
            nonzero += zeroed[at] != 0;
        printf("calloc %zu %s, %zu bytes not zero\n", sizes[i], same(dirty, zeroed), nonzero);
        free(zeroed);
    }

    char* overrun = malloc(300000);
    printf("overrun %s\n", same(first, overrun));
    ((volatile char*)overrun)[one_past_end] = 'x';
    free(overrun);

    char* twice = malloc(300000);
    free(twice);
    release(twice);
    printf("went on\n");
    return 0;
}
