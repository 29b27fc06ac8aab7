// A C++98 client of the C header's helpers, which the C++ header's error points to.
#include "zindle/zindle.h"

int main() {
    void* block = zindle_malloc(16, 7, __FILE__, __LINE__);
    return zindle_free(block, 7, __FILE__, __LINE__) ? 0 : 1;
}
