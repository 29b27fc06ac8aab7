/* The helpers as C code uses them, through the macros that fill in file and line. */
#include <string.h>

#include "zindle/zindle.h"

enum { kContext = 60 };

/* Returns 0 when every step holds, otherwise the number of the step that failed, from 1 to 6. */
int ZindleCHelperRoundTrip(void) {
    unsigned char* bytes = (unsigned char*)ZINDLE_MALLOC(100, kContext);
    unsigned char* zeroed;
    void* aligned;
    size_t i;
    if (bytes == NULL)
        return 1;
    memset(bytes, 0x5A, 100);
    /* Index 99 is the last byte of the first 100, so this shows that growing to 7000 bytes kept
       the old contents to their end. */
    bytes = (unsigned char*)ZINDLE_REALLOC(bytes, 7000, kContext);
    if (bytes == NULL || bytes[99] != 0x5A)
        return 2;
    zeroed = (unsigned char*)ZINDLE_CALLOC(30, 10, kContext);
    if (zeroed == NULL)
        return 3;
    /* 30 elements of 10 bytes make the 300 bytes checked here. */
    for (i = 0; i < 300; ++i) {
        if (zeroed[i] != 0)
            return 4;
    }
    aligned = ZINDLE_ALIGNED_ALLOC(256, 40, kContext);
    if (aligned == NULL || (uintptr_t)aligned % 256 != 0)
        return 5;
    if (!ZINDLE_FREE(bytes, kContext) || !ZINDLE_FREE(zeroed, kContext) ||
        !ZINDLE_ALIGNED_FREE(aligned, kContext))
        return 6;
    return 0;
}
