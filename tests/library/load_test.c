/* Loads the shared library the way an application does, calls it, and unloads it again. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (int round = 0; round < 2; ++round) {
        void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            return 1;
        }
        uint32_t (*version)(void) = (uint32_t(*)(void))dlsym(lib, "TALVO_GetDllVersion");
        uint32_t (*close)(uint16_t) = (uint32_t(*)(uint16_t))dlsym(lib, "TALVO_CloseDevice");
        if (!version || !close || version() != 2000000u || close(0) != 0x1000Bu) {
            fprintf(stderr, "unexpected answers from the loaded library\n");
            return 1;
        }
        /* Loading and unloading with no other call succeeds; so does a second time. */
        if (dlclose(lib) != 0) return 1;
    }
    puts("loaded, called and unloaded twice");
    return 0;
}
