/* An ordinary program with two faults for the preload to find: a block never freed and a
   write one byte past the end of another. It knows nothing of Zindle. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char* copy_name(const char* name) {
    char* copy = malloc(strlen(name) + 1);
    strcpy(copy, name);
    return copy;
}

/* Volatile, so that the compiler cannot see the overrun coming and refuse to build it. */
static volatile size_t one_past_end = 25;

static void fill_past_end(void) {
    char* buffer = malloc(24);
    memset(buffer, 'x', one_past_end);
    free(buffer);
}

int main(void) {
    char* name = copy_name("never freed");
    printf("%s\n", name);
    name = NULL;
    fill_past_end();
    return 0;
}
