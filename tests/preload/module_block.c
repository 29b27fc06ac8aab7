/* A shared object that allocates for its loader: copied under many names, it stands for a
   program with more modules than there are contexts. */
#include <stdlib.h>

void* make_block(void) {
    /* Touched after the call, so that malloc is not a tail call: its caller must be here. */
    char* block = malloc(100);
    if (block != NULL)
        block[0] = 1;
    return block;
}
