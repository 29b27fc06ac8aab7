/* Memory that comes back is used again: fills 200 MB with 64-byte blocks, frees them all,
   then fills 200 MB with 1,000-byte blocks, and prints the peak resident memory. An allocator
   that keeps the freed memory for the class it was cut for peaks near twice what one that
   hands it to the other class does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

static void** fill(size_t total, size_t size, size_t* count) {
    *count = total / size;
    void** blocks = malloc(*count * sizeof *blocks);
    if (blocks == NULL)
        return NULL;
    for (size_t i = 0; i < *count; ++i) {
        blocks[i] = malloc(size);
        if (blocks[i] == NULL) {
            *count = i;
            break;
        }
        memset(blocks[i], (int)(i & 0xFF), size);
    }
    return blocks;
}

static void release(void** blocks, size_t count) {
    for (size_t i = 0; i < count; ++i)
        free(blocks[i]);
    free(blocks);
}

int main(int argc, char** argv) {
    const size_t megabytes = argc > 1 ? (size_t)atol(argv[1]) : 200;
    const size_t total = megabytes << 20;
    size_t count = 0;
    void** small = fill(total, 64, &count);
    if (small == NULL || count != total / 64)
        return 1;
    release(small, count);
    void** large = fill(total, 1000, &count);
    if (large == NULL || count != total / 1000)
        return 1;
    release(large, count);
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("peak resident memory: %ld KB\n", usage.ru_maxrss);
    return 0;
}
