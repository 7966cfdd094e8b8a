/* A program as a user of the installed packages writes it: it finds the module with serial
 * number C0FFEE, sends a frame on port 1 and waits, up to five seconds, for it on port 2 (the
 * emulated module's ports hang on one bus). Prints what failed and exits 1 on any failure.
 *
 * Built with pkg-config, or with CMake from the CMakeLists.txt beside it (find_package(talvo)):
 *   cc -o consumer consumer.c $(pkg-config --cflags --libs talvo)
 *   cmake -S . -B build && cmake --build build
 * Run on emulated modules (package libtalvo-emulated) instead of hardware:
 *   LD_LIBRARY_PATH=/usr/lib/$(gcc -print-multiarch)/talvo-emulated TALVO_EMULATED_MODULES=C0FFEE ./consumer */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <talvo.h>
#include <time.h>

static int fail(const char *what, uint32_t status) {
    fprintf(stderr, "consumer: %s failed: 0x%x\n", what, (unsigned)status);
    return 1;
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(void) {
    if (TALVO_GetDllVersion() != 2000000) return fail("TALVO_GetDllVersion", TALVO_GetDllVersion());
    uint32_t status = TALVO_ScanDevice();
    if (status != TALVO_NoError) return fail("TALVO_ScanDevice", status);
    uint16_t pids[256];
    uint32_t serials[256];
    const uint8_t n = TALVO_ListDevice(pids, serials);
    int found = -1;
    for (int i = 0; i < n; ++i)
        if (serials[i] == 0xC0FFEE) found = i;
    if (found < 0) {
        fprintf(stderr, "consumer: no module C0FFEE among the %u listed\n", n);
        return 1;
    }
    uint16_t dev;
    status = TALVO_OpenDevice(&dev, pids[found], serials[found]);
    if (status != TALVO_NoError) return fail("TALVO_OpenDevice", status);
    const uint8_t data[3] = {0xDE, 0xAD, 0x01};
    status = TALVO_SetCANTxMsg(dev, 1, 0, 0x123, 0, 3, data);
    if (status != TALVO_NoError) return fail("TALVO_SetCANTxMsg", status);
    uint32_t count = 0;
    const double deadline = now() + 5.0;
    while ((status = TALVO_GetCANRxMsgCount(dev, 2, &count)) == TALVO_NoError && count == 0 &&
           now() < deadline) {
        const struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
    if (status != TALVO_NoError) return fail("TALVO_GetCANRxMsgCount", status);
    if (count == 0) {
        fprintf(stderr, "consumer: the frame sent on port 1 did not reach port 2 in 5 s\n");
        return 1;
    }
    uint8_t hi, ext, rtr, dlc, rx[8];
    uint32_t id, t1, t2;
    status = TALVO_GetCANRxMsg(dev, 2, &hi, &ext, &id, &rtr, &dlc, rx, &t1, &t2);
    if (status != TALVO_NoError) return fail("TALVO_GetCANRxMsg", status);
    if (id != 0x123 || ext || rtr || dlc != 3 || memcmp(rx, data, 3) != 0) {
        fprintf(stderr, "consumer: received id %x ext %u rtr %u dlc %u, sent 123 0 0 3\n",
                (unsigned)id, ext, rtr, dlc);
        return 1;
    }
    status = TALVO_CloseDevice(dev);
    if (status != TALVO_NoError) return fail("TALVO_CloseDevice", status);
    printf("consumer: frame 123#DEAD01 went from C0FFEE:1 to C0FFEE:2\n");
    return 0;
}
