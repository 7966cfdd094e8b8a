/* Loads libtalvo-emulated.so 100 times, each time opens eight modules, streams on them and
 * unloads the library with all of them still open. Every unload must really unmap the library,
 * and afterwards the process has the descriptors and threads it had before, and at most 1 MB
 * more resident memory than after the first round. */
#define _DEFAULT_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int entries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return strcmp(dir, "/proc/self/fd") == 0 ? n - 1 : n;
}

static long rssKb(void) {
    long pages = 0, resident = -1;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

typedef uint32_t (*ScanFn)(void);
typedef uint8_t (*ListFn)(uint16_t*, uint32_t*);
typedef uint32_t (*OpenFn)(uint16_t*, uint16_t, uint32_t);
typedef uint32_t (*TxFn)(uint16_t, uint8_t, uint8_t, uint32_t, uint8_t, uint8_t, const uint8_t*);
typedef uint32_t (*CountFn)(uint16_t, uint8_t, uint32_t*);

#define ROUNDS 100
#define MODULES 8

/* One round; 0 when it went as it should. */
static int round_(const char* path, int round) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "round %d: dlopen: %s\n", round, dlerror());
        return 1;
    }
    ScanFn scan = (ScanFn)dlsym(lib, "TALVO_ScanDevice");
    ListFn list = (ListFn)dlsym(lib, "TALVO_ListDevice");
    OpenFn open = (OpenFn)dlsym(lib, "TALVO_OpenDevice");
    TxFn tx = (TxFn)dlsym(lib, "TALVO_SetCANTxMsg");
    CountFn count = (CountFn)dlsym(lib, "TALVO_GetCANRxMsgCount");
    if (!scan || !list || !open || !tx || !count) {
        fprintf(stderr, "round %d: a call is missing\n", round);
        return 1;
    }
    uint16_t pids[256];
    uint32_t serials[256];
    if (scan() != 0 || list(pids, serials) != MODULES) {
        fprintf(stderr, "round %d: the scan did not list %d modules\n", round, MODULES);
        return 1;
    }
    uint16_t d[MODULES];
    for (int i = 0; i < MODULES; ++i) {
        if (open(&d[i], pids[i], serials[i]) != 0) {
            fprintf(stderr, "round %d: module %d did not open\n", round, i);
            return 1;
        }
    }
    /* Frames both ways on every module; the first one back on each port shows they flow. */
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < MODULES; ++i)
        for (uint8_t port = 1; port <= 2; ++port)
            for (int k = 0; k < 20; ++k)
                tx(d[i], port, 0, 0x100u + port, 0, 8, data);
    for (int i = 0; i < MODULES; ++i) {
        for (uint8_t port = 1; port <= 2; ++port) {
            uint32_t n = 0;
            for (int wait = 0; wait < 2000 && (count(d[i], port, &n) != 0 || n == 0); ++wait)
                usleep(1000);
            if (n == 0) {
                fprintf(stderr, "round %d: nothing came back on module %d port %d\n", round, i,
                        port);
                return 1;
            }
        }
        /* More frames underway as the library goes. */
        tx(d[i], 1, 0, 0x101, 0, 8, data);
    }
    if (dlclose(lib) != 0) {
        fprintf(stderr, "round %d: dlclose: %s\n", round, dlerror());
        return 1;
    }
    void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (still) {
        fprintf(stderr, "round %d: the library stayed mapped after dlclose\n", round);
        dlclose(still);
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    setenv("TALVO_EMULATED_MODULES", "A1,A2,A3,A4,A5,A6,A7,A8", 1);
    int fds = entries("/proc/self/fd");
    if (round_(argv[1], 0) != 0) return 1;
    /* Threads and memory from after the first round: a runtime may start a thread of its own
     * once the process has made one (ThreadSanitizer's background thread does), and a leak of
     * the library's shows over the 99 rounds after. */
    int threads = entries("/proc/self/task");
    long rss = rssKb();
    for (int r = 1; r < ROUNDS; ++r)
        if (round_(argv[1], r) != 0) return 1;
    int fdsAfter = entries("/proc/self/fd"), threadsAfter = entries("/proc/self/task");
    long rssAfter = rssKb();
    printf(
        "%d loads and unloads with %d modules open: descriptors %d -> %d, threads %d -> %d, "
        "resident %ld -> %ld kB (threads and memory after the first round)\n",
        ROUNDS, MODULES, fds, fdsAfter, threads, threadsAfter, rss, rssAfter);
    if (fdsAfter != fds || threadsAfter != threads) return 1;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    /* Under a sanitizer, the tool's own records grow with every load; LeakSanitizer looks for
     * what the library leaves behind instead. */
    if (rssAfter - rss >= 1024) {
        fprintf(stderr, "resident memory grew by %ld kB\n", rssAfter - rss);
        return 1;
    }
#endif
    return 0;
}
