// Leaks made through the allocation wrappers a program calls without thinking of them
// (strdup, std::string, std::vector), and blocks released through the wrong family. It knows
// nothing of Zindle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Through volatile pointers, so that the compiler neither sees the mismatch nor warns of it.
static void (*volatile release_by_free)(void*) = std::free;
static void release_by_delete(int* block) {
    delete block;
}
static void (*volatile release_int)(int*) = release_by_delete;

__attribute__((noinline)) static char* remember_name(const char* name) {
    return strdup(name);
}

__attribute__((noinline)) static std::string* keep_label(int number) {
    return new std::string("a label long enough to need a buffer of its own, number " +
                           std::to_string(number));
}

__attribute__((noinline)) static std::vector<int>* collect_numbers() {
    auto* numbers = new std::vector<int>();
    for (int i = 0; i < 100; ++i)
        numbers->push_back(i);
    return numbers;
}

int main() {
    char* name = remember_name("never freed");
    std::string* label = keep_label(7);
    std::vector<int>* numbers = collect_numbers();
    std::printf("%s, %zu, %zu\n", name, label->size(), numbers->size());

    char* array = new char[16];
    std::strcpy(array, "array");
    release_by_free(array);
    int* single = static_cast<int*>(std::malloc(sizeof(int)));
    *single = 1;
    release_int(single);
    std::puts("released the wrong way");
    return 0;
}
