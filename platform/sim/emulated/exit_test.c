/* A program that ends with a module open and frames still queued, neither closing it nor
 * unloading the library: the emulated modules' teardown has to run at exit all the same, and
 * before the objects it uses are destroyed (a sanitizer build shows any use after free). */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef uint32_t (*Scan)(void);
typedef uint8_t (*List)(uint16_t*, uint32_t*);
typedef uint32_t (*Open)(uint16_t*, uint16_t, uint32_t);
typedef uint32_t (*Send)(uint16_t, uint8_t, uint8_t, uint32_t, uint8_t, uint8_t, const uint8_t*);

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    setenv("TALVO_EMULATED_MODULES", "C0FFEE,BEEF", 1);
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    Scan scan = (Scan)dlsym(lib, "TALVO_ScanDevice");
    List list = (List)dlsym(lib, "TALVO_ListDevice");
    Open open = (Open)dlsym(lib, "TALVO_OpenDevice");
    Send send = (Send)dlsym(lib, "TALVO_SetCANTxMsg");
    uint16_t pids[256], dev;
    uint32_t serials[256];
    if (scan() != 0 || list(pids, serials) != 2 || open(&dev, pids[1], serials[1]) != 0) {
        fprintf(stderr, "the emulated module C0FFEE cannot be opened\n");
        return 1;
    }
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t id = 0; id < 100; ++id)
        if (send(dev, 1, 0, id, 0, 8, data) != 0) return 1;
    puts("exiting with module C0FFEE open");
    return 0;
}
