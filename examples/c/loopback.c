/* Sends three frames on port 1 of the first module and prints what port 2 receives: on a module
 * whose two ports are wired to one bus (as the emulated module's are), the same three frames.
 *
 * Build it from the folder that holds include/ and lib/ (the unpacked Windows zip), with
 * MinGW-w64:
 *   x86_64-w64-mingw32-gcc examples/loopback.c -Iinclude -Llib -ltalvo -o loopback.exe
 * with MSVC:
 *   cl /I include examples\loopback.c lib\talvo.lib
 * or with CMake, through examples/CMakeLists.txt. Exit status 0 when all three came back.
 */
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
static void sleepMs(unsigned ms) {
    Sleep(ms);
}
#else
#include <time.h>
static void sleepMs(unsigned ms) {
    struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}
#endif

#include "talvo.h"

int main(void) {
    uint16_t productIds[256];
    uint32_t serials[256];
    uint32_t status = TALVO_ScanDevice();
    if (status != TALVO_NoError || TALVO_ListDevice(productIds, serials) == 0) {
        printf("no module found\n");
        return 1;
    }
    uint16_t device;
    status = TALVO_OpenDevice(&device, productIds[0], serials[0]);
    if (status != TALVO_NoError) {
        printf("module %08X cannot be opened, status 0x%X\n", (unsigned)serials[0],
               (unsigned)status);
        return 1;
    }
    /* Both ports at 500 kbit/s, sample point 87.5 %. */
    for (uint8_t port = 1; port <= 2 && status == TALVO_NoError; ++port)
        status = TALVO_SetCANBaudSP(device, port, 500000, 875);
    TALVO_ClearCANRxBuf(device, 2);

    const uint8_t data[3][8] = {{0x11}, {0x22, 0x22}, {0xDE, 0xAD, 0xBE, 0xEF}};
    const uint8_t lengths[3] = {1, 2, 4};
    for (int i = 0; i < 3 && status == TALVO_NoError; ++i)
        status = TALVO_SetCANTxMsg(device, 1, 0, 0x100 + (uint32_t)i, 0, lengths[i], data[i]);
    if (status != TALVO_NoError) {
        printf("setting up or sending failed, status 0x%X\n", (unsigned)status);
        TALVO_CloseDevice(device);
        return 1;
    }

    int received = 0;
    for (int waited = 0; received < 3 && waited < 5000; waited += 10) {
        uint8_t high, extended, remote, dlc, got[8];
        uint32_t id, stamp1, stamp2;
        if (TALVO_GetCANRxMsg(device, 2, &high, &extended, &id, &remote, &dlc, got, &stamp1,
                              &stamp2) != TALVO_NoError) {
            sleepMs(10);
            continue;
        }
        printf("port 2: %03X [%u]", (unsigned)id, (unsigned)dlc);
        for (uint8_t b = 0; b < dlc && b < 8; ++b)
            printf(" %02X", (unsigned)got[b]);
        printf("\n");
        if (id == 0x100u + (uint32_t)received && dlc == lengths[received] &&
            memcmp(got, data[received], dlc) == 0)
            ++received;
    }
    TALVO_CloseDevice(device);
    printf("%d of 3 frames came back\n", received);
    return received == 3 ? 0 : 1;
}
