/* A program as a user of the release archive writes it: talvo.h from the archive's include/,
 * linked against its import library, nothing of the build tree. Run beside the archive's
 * talvo.dll it finds no module (Wine has none of ours); run beside talvo-emulated.dll copied as
 * talvo.dll, with TALVO_EMULATED_MODULES=C0FFEE,BEEF, it lists, opens, queries and sends.
 *
 *   consumer.exe none | emulated          (exit status 0 when every check holds)
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "talvo.h"

static int failures = 0;

#define CHECK(cond, ...)                                        \
    do {                                                        \
        if (!(cond)) {                                          \
            printf("consumer: FAILED %s: ", #cond);             \
            printf(__VA_ARGS__);                                \
            printf("\n");                                       \
            ++failures;                                         \
        }                                                       \
    } while (0)

static int emulated(void) {
    uint16_t pids[256];
    uint32_t serials[256];
    uint8_t n = TALVO_ListDevice(pids, serials);
    CHECK(n == 2, "%u modules listed, not 2", n);
    if (n != 2) return 1;
    CHECK(serials[0] == 0xBEEF && serials[1] == 0xC0FFEE, "serials %X, %X", (unsigned)serials[0],
          (unsigned)serials[1]);

    uint16_t d = 0xFFFF;
    uint32_t rc = TALVO_OpenDevice(&d, pids[1], 0xC0FFEE);
    CHECK(rc == TALVO_NoError && d == 0, "open: status 0x%X, device %u", (unsigned)rc, d);
    if (rc != TALVO_NoError) return 1;
    uint16_t fw = 0;
    rc = TALVO_GetFwVer(d, &fw);
    CHECK(rc == TALVO_NoError && fw == 0x0203, "firmware: status 0x%X, version 0x%04X",
          (unsigned)rc, fw);

    /* Port 1's frame is heard by port 2 of the same module. */
    const uint8_t data[8] = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4};
    rc = TALVO_SetCANTxMsg(d, 1, 0, 0x123, 0, 8, data);
    CHECK(rc == TALVO_NoError, "send: status 0x%X", (unsigned)rc);
    uint32_t count = 0;
    for (int waited = 0; waited < 5000 && count == 0; waited += 5) {
        Sleep(5);
        TALVO_GetCANRxMsgCount(d, 2, &count);
    }
    CHECK(count == 1, "%u frames received on port 2 within 5 s, not 1", (unsigned)count);
    uint8_t high, ext, rtr, dlc, got[8] = {0};
    uint32_t id = 0, t1, t2;
    rc = TALVO_GetCANRxMsg(d, 2, &high, &ext, &id, &rtr, &dlc, got, &t1, &t2);
    CHECK(rc == TALVO_NoError && id == 0x123 && dlc == 8 && memcmp(got, data, 8) == 0,
          "receive: status 0x%X, id 0x%X, dlc %u", (unsigned)rc, (unsigned)id, dlc);
    rc = TALVO_CloseDevice(d);
    CHECK(rc == TALVO_NoError, "close: status 0x%X", (unsigned)rc);
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    CHECK(TALVO_GetDllVersion() == 2000000, "version %u", (unsigned)TALVO_GetDllVersion());
    uint32_t rc = TALVO_ScanDevice();
    CHECK(rc == TALVO_NoError, "scan: status 0x%X", (unsigned)rc);
    if (strcmp(mode, "none") == 0) {
        uint16_t pids[256];
        uint32_t serials[256];
        uint8_t n = TALVO_ListDevice(pids, serials);
        CHECK(n == 0, "%u modules listed where there are none", n);
    } else if (strcmp(mode, "emulated") == 0) {
        emulated();
    } else {
        printf("usage: consumer none|emulated\n");
        return 2;
    }
    printf("consumer %s: %s\n", mode, failures ? "FAILED" : "passed");
    return failures ? 1 : 0;
}
