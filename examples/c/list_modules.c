/* Lists the modules that are plugged in, with each one's firmware version.
 *
 * Build it from the folder that holds include/ and lib/ (the unpacked Windows zip), with
 * MinGW-w64:
 *   x86_64-w64-mingw32-gcc examples/list_modules.c -Iinclude -Llib -ltalvo -o list_modules.exe
 * with MSVC:
 *   cl /I include examples\list_modules.c lib\talvo.lib
 * or with CMake, through examples/CMakeLists.txt. Run it beside talvo.dll; beside
 * talvo-emulated.dll copied as talvo.dll, it lists emulated modules instead (set
 * TALVO_EMULATED_MODULES=C0FFEE,BEEF to choose them).
 */
#include <stdio.h>

#include "talvo.h"

int main(void) {
    uint32_t v = TALVO_GetDllVersion();
    printf("talvo %u.%u.%u.%u\n", (unsigned)(v / 1000000), (unsigned)(v / 10000 % 100),
           (unsigned)(v / 100 % 100), (unsigned)(v % 100));

    uint32_t status = TALVO_ScanDevice();
    if (status != TALVO_NoError) {
        printf("the scan failed, status 0x%X\n", (unsigned)status);
        return 1;
    }
    uint16_t productIds[256];
    uint32_t serials[256];
    uint8_t n = TALVO_ListDevice(productIds, serials);
    printf("%u module(s)\n", (unsigned)n);
    for (uint8_t i = 0; i < n; ++i) {
        printf("  #%u  product 0x%04X  serial %08X", (unsigned)i, (unsigned)productIds[i],
               (unsigned)serials[i]);
        uint16_t device;
        uint16_t firmware = 0;
        status = TALVO_OpenDevice(&device, productIds[i], serials[i]);
        if (status == TALVO_NoError) status = TALVO_GetFwVer(device, &firmware);
        if (status == TALVO_NoError)
            printf("  firmware 0x%04X\n", (unsigned)firmware);
        else
            printf("  (not opened, status 0x%X)\n", (unsigned)status);
        if (status == TALVO_NoError) TALVO_CloseDevice(device);
    }
    return 0;
}
