/* The public header as a C program sees it: it compiles as strict C99 and links against the
 * shared library by name. */
#include <stdio.h>

#include "talvo.h"

int main(void) {
    uint16_t productIds[256];
    uint32_t serials[256];
    uint16_t dev = 0xFFFF;
    uint32_t scan = TALVO_ScanDevice();
    /* No module is attached here: the scan finds none (or cannot start where there is no
     * hidraw at all), and opening anything fails without touching the output. */
    if (scan != TALVO_NoError && scan != TALVO_ErrEnumeration) return 1;
    printf("%u module(s) listed\n", (unsigned)TALVO_ListDevice(productIds, serials));
    if (TALVO_OpenDevice(&dev, 1, 1) != TALVO_ErrNotListed || dev != 0xFFFF) return 1;
    if (TALVO_GetCANRxMsgCount(8, 1, NULL) != TALVO_ErrDeviceNumber) return 1;
    if (TALVO_SetCANTxMsg(0, 1, 0, 0x123, 0, 0, NULL) != TALVO_ErrNotOpen) return 1;
    return TALVO_GetDllVersion() == 2000000u ? 0 : 1;
}
