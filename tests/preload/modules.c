/* Loads every shared object named on its command line and has each allocate a block; every
   other object's block is freed and the object unloaded again, the rest stay (so that the
   report shows their contexts): more modules than contexts, and dlclose. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    int loaded = 0;
    for (int i = 1; i < argc; ++i) {
        void* module = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
        if (module == NULL) {
            fprintf(stderr, "%s\n", dlerror());
            return 1;
        }
        void* (*make_block)(void) = (void* (*)(void))dlsym(module, "make_block");
        if (make_block == NULL)
            return 1;
        void* block = make_block();
        if (i % 2 == 0) {
            free(block);
            dlclose(module);
        }
        ++loaded;
    }
    printf("%d modules loaded\n", loaded);
    return 0;
}
