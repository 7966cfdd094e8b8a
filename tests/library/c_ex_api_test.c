/* The extension header as a C program sees it: strict C99, linked against the shared library
 * by name, with the struct layouts that bindings (ctypes, for one) write down by hand. */
#include <stddef.h>
#include <stdio.h>

#include "talvo_ex.h"

#define CHECK(cond)                                                     \
    do {                                                                \
        if (!(cond)) {                                                  \
            fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__); \
            return 1;                                                   \
        }                                                               \
    } while (0)

int main(void) {
    TALVO_ExClock clock;
    TALVO_ExSkip skip;
    uint32_t count = 99;
    CHECK(sizeof(TALVO_ExFrame) == 40);
    CHECK(offsetof(TALVO_ExFrame, data) == 12);
    CHECK(offsetof(TALVO_ExFrame, trailerWord1) == 20);
    CHECK(offsetof(TALVO_ExFrame, hostTimeNs) == 32);
    /* The first layout's 11 counters, then rxFramesMissed. */
    CHECK(offsetof(TALVO_ExCounters, rxFramesMissed) == 8 + 11 * 8);
    CHECK(sizeof(TALVO_ExCounters) == 8 + 12 * 8);
    CHECK(sizeof(TALVO_ExDeviceState) == 24);
    CHECK(sizeof(TALVO_ExClock) == 32);
    CHECK(offsetof(TALVO_ExSkip, path) == 24 && sizeof(TALVO_ExSkip) == 24 + 512 + 64);
    CHECK(TALVO_ExVersion() == TALVO_EX_VERSION);
    clock.size = sizeof clock;
    CHECK(TALVO_ExGetClock(&clock) == TALVO_NoError);
    CHECK(clock.offsetNs == clock.wallTimeNs - clock.hostTimeNs);
    CHECK(TALVO_ExWaitRx(8, 1, 0, NULL, NULL) == TALVO_ErrDeviceNumber);
    CHECK(TALVO_ExDrainTx(0, 3, 0) == TALVO_ErrNotOpen);
    skip.size = sizeof skip;
    CHECK(TALVO_ExGetScanSkips(&skip, 1, &count) == TALVO_NoError && count != 99);
    return 0;
}
