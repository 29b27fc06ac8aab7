// The C++ faults of the comparison table: a leak through std::string, and new[] released by
// free. usage: cases_cpp CASE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void (*volatile release)(void*) = std::free;
static std::string* volatile kept;

static void leak_string() {
    kept = new std::string(200, 'x');
    kept = nullptr;
}

static void new_array_free() {
    char* block = new char[40];
    std::memset(block, 'n', 40);
    release(block);
}

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "";
    if (std::strcmp(name, "leak_string") == 0)
        leak_string();
    if (std::strcmp(name, "new_array_free") == 0)
        new_array_free();
    std::puts("went on");
    return 0;
}
