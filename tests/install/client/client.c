/* A client linked against the installed library: allocate, measure, release. */
#include <stdio.h>
#include <string.h>

#include "zindle/zindle.h"

/* Takes one block through allocation, size query and release, then another through the calloc,
   realloc and free macros, returning 1 at the first failure. */
int main(void) {
    enum { kSize = 4000, kContext = 42 };
    char* block = (char*)ZindleAllocate(kSize, kContext, 0, __FILE__, __LINE__);
    if (block == NULL) {
        fprintf(stderr, "allocation failed\n");
        return 1;
    }
    memset(block, 0x5a, kSize);
    uint32_t size = 0;
    if (!ZindleQuery(block, &size) || size != kSize) {
        fprintf(stderr, "size query answered %u\n", (unsigned)size);
        return 1;
    }
    if (!ZindleRelease(block, kContext, 0, __FILE__, __LINE__)) {
        fprintf(stderr, "release failed\n");
        return 1;
    }
    /* The inline helpers of the installed header. */
    block = (char*)ZINDLE_CALLOC(10, 10, kContext);
    block = block != NULL ? (char*)ZINDLE_REALLOC(block, 9000, kContext) : NULL;
    /* Byte 99 is the last of the 10 * 10 zeroed bytes, so it shows that growing to 9000 kept them.
       The null test must come first, before the block is read. */
    if (block == NULL || block[99] != 0 || !ZINDLE_FREE(block, kContext)) {
        fprintf(stderr, "the helpers failed\n");
        return 1;
    }
    if (ZindleGetInterface() == NULL) {
        fprintf(stderr, "no interface object\n");
        return 1;
    }
    printf("client ok\n");
    return 0;
}
