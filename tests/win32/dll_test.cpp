// talvo.dll as an application links it: through the import library, with the header's
// declarations. The process loads the DLL at start, so DllMain has run before the first test.
#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "talvo.h"
#if defined(TALVO_EXTENSIONS)
#include "talvo_ex.h"
#endif
#include "wine_devices.h"

namespace {

// The lookup does not raise the DLL's load count, so callers must not free the handle.
HMODULE dll() {
    return GetModuleHandleA("talvo.dll");
}

// Works from the loaded module's own path to its resource: ask for the block's size, fetch the
// block, then query the fixed part and the strings inside it.
TEST(Win32Dll, VersionResourceGives2000AsFileAndProductVersion) {
    EXPECT_EQ(TALVO_GetDllVersion(), 2000000u);

    char file[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(dll(), file, sizeof file), 0u);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(file, &handle);
    ASSERT_GT(size, 0u) << file << " has no version resource";
    // Serves as a byte buffer. The pointers VerQueryValueA hands back below point into it, so it
    // must be neither resized nor destroyed while they are in use.
    std::string info(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA(file, 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // An ASSERT, because the lines below read through `fixed` and need the whole structure to be
    // there.
    ASSERT_GE(length, sizeof *fixed);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each 32-bit half packs two 16-bit numbers, the high word first: 0x00020000 is 2 and then 0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020000u);  // 2.0
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00020000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));

    // The text versions, in the language and code page the resource names for itself.
    struct Translation {
        // The struct is laid over the resource's bytes, so the language must come before the code
        // page. Only the first pair is used.
        WORD language;
        WORD codePage;
    }* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, sizeof *translation);
    for (const char* key : {"FileVersion", "ProductVersion"}) {
        // The longest query, for ProductVersion, takes 16 + 8 + 1 + 14 = 39 characters and a
        // terminator, so 64 is enough.
        char query[64];
        // The string table is named by eight hex digits, so both numbers need their leading zeros:
        // language 0x0409 with code page 0x04b0 gives \StringFileInfo\040904b0\FileVersion.
        std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", translation->language,
                      translation->codePage, key);
        char* text = nullptr;
        ASSERT_TRUE(VerQueryValueA(info.data(), query, reinterpret_cast<void**>(&text), &length))
            << query;
        EXPECT_STREQ(text, "2.0.0.0") << key;
    }
}

// Present HID interfaces, counted with SetupAPI directly.
int presentHidInterfaces() {
    GUID hid;
    HidD_GetHidGuid(&hid);
    // DIGCF_DEVICEINTERFACE is needed because the GUID names an interface class, not a setup
    // class; DIGCF_PRESENT leaves out devices that are no longer attached.
    HDEVINFO set =
        SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // Failure is INVALID_HANDLE_VALUE here, not null. The -1 also fails the caller's test for at
    // least 2.
    if (set == INVALID_HANDLE_VALUE) return -1;
    SP_DEVICE_INTERFACE_DATA iface{};
    // Must be set before the enumeration: SetupAPI rejects a structure without its size, and the
    // count would then stay 0.
    iface.cbSize = sizeof iface;
    int n = 0;
    // `n` is both the next index and the count so far: with two interfaces, indexes 0 and 1
    // succeed, index 2 fails, and `n` is left at 2.
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &hid, DWORD(n), &iface))
        ++n;
    SetupDiDestroyDeviceInfoList(set);
    return n;
}

using talvo::test::underWine;

// Outside Wine the two preconditions are skipped, and the empty list holds only while no device
// that the DLL would list is attached.
TEST(Win32Dll, ScanFindsTheSystemsHidDevicesButListsNone) {
    // Wine's own mouse and keyboard are there to be enumerated and rejected: a scan that
    // enumerated nothing would pass for the wrong reason.
    if (underWine()) {
        ASSERT_TRUE(talvo::test::wineDevicesListed());
        ASSERT_GE(presentHidInterfaces(), 2);
    }
    // 0 and not 4: enumeration started, so DllMain installed the Windows backend.
    ASSERT_EQ(TALVO_ScanDevice(), 0u);

    uint16_t productIds[256];
    uint32_t serials[256];
    // A pattern instead of zeros, so that even a stored 0 would show. The byte repeats to 0xA5A5
    // in the 16-bit entries and 0xA5A5A5A5 in the 32-bit ones.
    std::memset(productIds, 0xA5, sizeof productIds);
    std::memset(serials, 0xA5, sizeof serials);
    EXPECT_EQ(TALVO_ListDevice(productIds, serials), 0u);
    for (uint16_t v : productIds)
        ASSERT_EQ(v, 0xA5A5);
    for (uint32_t v : serials)
        ASSERT_EQ(v, 0xA5A5A5A5u);

    // Nor can one of Wine's devices be opened by its identity (product 0002, serial "0000").
    uint16_t deviceNumber = 0xBEEF;
    EXPECT_EQ(TALVO_OpenDevice(&deviceNumber, 0x0002, 0), uint32_t(TALVO_ErrNotListed));
    // A refused open leaves the output alone. The marker cannot pass for a slot, since numbers
    // from 8 up are out of range.
    EXPECT_EQ(deviceNumber, 0xBEEF);
}

// ---- Every device call on a slot that is not open -------------------------------------------

// Outputs the calls are given; a call that fails its device test must leave them alone.
struct Outputs {
    // The fields leave no padding: `u32` starts at byte 8, `data` at 20 and `ids` at 28, for 540
    // bytes in all. The test can therefore compare whole structures with memcmp.
    uint8_t u8[4];
    uint16_t u16[2];
    uint32_t u32[3];
    uint8_t data[8];
    uint32_t ids[128];
};
// Global, so that the captureless lambdas below can reach it. Some Set calls also take their input
// from it.
Outputs g_out;

struct DeviceCall {
    const char* name;
    // Takes the device number and port, and returns the call's status.
    std::function<uint32_t(uint16_t, uint8_t)> call;
};

// Each row fits one call to the common signature with its other arguments fixed; calls without a
// port leave that parameter unnamed. A new device call needs a row here and a higher count in the
// test below.
const DeviceCall kDeviceCalls[] = {
    {"CloseDevice", [](uint16_t d, uint8_t) { return TALVO_CloseDevice(d); }},
    {"GetFwVer", [](uint16_t d, uint8_t) { return TALVO_GetFwVer(d, &g_out.u16[0]); }},
    {"GetModuleStatus",
     [](uint16_t d, uint8_t) { return TALVO_GetModuleStatus(d, &g_out.u32[0]); }},
    {"GetINITPinStatus",
     [](uint16_t d, uint8_t) { return TALVO_GetINITPinStatus(d, &g_out.u8[0]); }},
    {"SetLED", [](uint16_t d, uint8_t) { return TALVO_SetLED(d, 1); }},
    {"SetSN", [](uint16_t d, uint8_t) { return TALVO_SetSN(d, 1); }},
    {"SetQCLedFlag", [](uint16_t d, uint8_t) { return TALVO_SetQCLedFlag(d, 1); }},
    {"ResetModule", [](uint16_t d, uint8_t) { return TALVO_ResetModule(d); }},
    {"ResetModuleWDT", [](uint16_t d, uint8_t) { return TALVO_ResetModuleWDT(d); }},
    {"GetCANRxMsgCount",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANRxMsgCount(d, p, &g_out.u32[0]); }},
    {"GetCANRxMsg",
     [](uint16_t d, uint8_t p) {
         // Every output gets an element of its own, which uses up all of `u8` and `u32`.
         return TALVO_GetCANRxMsg(d, p, &g_out.u8[0], &g_out.u8[1], &g_out.u32[0], &g_out.u8[2],
                                  &g_out.u8[3], g_out.data, &g_out.u32[1], &g_out.u32[2]);
     }},
    {"ClearCANRxBuf", [](uint16_t d, uint8_t p) { return TALVO_ClearCANRxBuf(d, p); }},
    {"SetCANTxMsg",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANTxMsg(d, p, 0, 1, 0, 8, g_out.data); }},
    {"ClearCANTxBuf", [](uint16_t d, uint8_t p) { return TALVO_ClearCANTxBuf(d, p); }},
    {"GetCANOPMode",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANOPMode(d, p, &g_out.u16[0], &g_out.u16[1]); }},
    {"SetCANOPMode", [](uint16_t d, uint8_t p) { return TALVO_SetCANOPMode(d, p, 1, 2); }},
    {"GetCANStatus",
     [](uint16_t d, uint8_t p) {
         return TALVO_GetCANStatus(d, p, &g_out.u32[0], &g_out.u32[1], &g_out.u32[2]);
     }},
    {"GetCANBaudSPEEP",
     [](uint16_t d, uint8_t p) {
         return TALVO_GetCANBaudSPEEP(d, p, &g_out.u32[0], &g_out.u32[1]);
     }},
    {"GetCANBaudSP",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBaudSP(d, p, &g_out.u32[0], &g_out.u32[1]); }},
    {"SetCANBaudSP", [](uint16_t d, uint8_t p) { return TALVO_SetCANBaudSP(d, p, 1, 2); }},
    {"GetCANFilter",
     [](uint16_t d, uint8_t p) {
         return TALVO_GetCANFilter(d, p, &g_out.u8[0], &g_out.u32[0], &g_out.u32[1]);
     }},
    {"SetCANFilter", [](uint16_t d, uint8_t p) { return TALVO_SetCANFilter(d, p, 1, 2, 3); }},
    {"GetCANHWSendMode",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANHWSendMode(d, p, &g_out.u8[0]); }},
    {"SetCANHWSendMode", [](uint16_t d, uint8_t p) { return TALVO_SetCANHWSendMode(d, p, 1); }},
    {"GetCANWhiteListMode",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANWhiteListMode(d, p, &g_out.u8[0]); }},
    {"SetCANWhiteListMode",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANWhiteListMode(d, p, 1); }},
    {"GetCANBlackListMode",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBlackListMode(d, p, &g_out.u8[0]); }},
    {"SetCANBlackListMode",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANBlackListMode(d, p, 1); }},
    {"GetCANRxFramePerSec",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANRxFramePerSec(d, p, &g_out.u16[0]); }},
    {"GetCANWhiteListCANID",
     [](uint16_t d, uint8_t p) {
         return TALVO_GetCANWhiteListCANID(d, p, &g_out.u16[0], g_out.ids);
     }},
    {"GetCANBlackListCANID",
     [](uint16_t d, uint8_t p) {
         return TALVO_GetCANBlackListCANID(d, p, &g_out.u16[0], g_out.ids);
     }},
    {"SetCANWhiteListCANID",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANWhiteListCANID(d, p, 2, g_out.ids); }},
    {"SetCANBlackListCANID",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANBlackListCANID(d, p, 2, g_out.ids); }},
    {"SetCANHWSendMsg",
     [](uint16_t d, uint8_t p) {
         return TALVO_SetCANHWSendMsg(d, p, 0, 1, 0, 8, g_out.data, 100, 0);
     }},
};

// Relies on no earlier test having left a device open in slots 0, 3 or 7.
TEST(Win32Dll, EveryDeviceCallOnASlotThatIsNotOpenFails) {
    // Every call of the header but the version, scan, list and open calls takes a device.
    ASSERT_EQ(std::size(kDeviceCalls), 38u - 4u);
    Outputs pristine;
    std::memset(&pristine, 0xA5, sizeof pristine);
    g_out = pristine;

    struct Case {
        uint16_t deviceNumber;
        uint8_t port;
        uint32_t status;
    };
    // Slots run from 0 to 7, so 7 and 8 stand on either side of the limit: the first is merely not
    // open, the second is no slot at all. 65535 is the largest number the type can hold.
    const Case cases[] = {
        {0, 1, TALVO_ErrNotOpen},      {7, 2, TALVO_ErrNotOpen},
        {3, 7, TALVO_ErrNotOpen},  // the slot is tested before the port
        {8, 1, TALVO_ErrDeviceNumber}, {65535, 1, TALVO_ErrDeviceNumber},
    };
    for (const DeviceCall& c : kDeviceCalls) {
        for (const Case& k : cases) {
            EXPECT_EQ(c.call(k.deviceNumber, k.port), k.status)
                << "TALVO_" << c.name << " device " << k.deviceNumber << " port " << int(k.port);
        }
        // Checked once after all five cases, and `g_out` is not restored in between. A call that
        // wrote to it would make the later rows fail too, so the first one named is the one to
        // look at.
        EXPECT_EQ(std::memcmp(&g_out, &pristine, sizeof pristine), 0) << "TALVO_" << c.name;
    }
}

#if defined(TALVO_EXTENSIONS)
// The extensions are exported beside the 38, and the scan report names Wine's own HID devices
// as another vendor's.
TEST(Win32Dll, ExtensionsAreThereAndTheScanReportNamesOtherVendorsDevices) {
    EXPECT_EQ(TALVO_ExVersion(), TALVO_EX_VERSION);
    TALVO_ExClock clock = {};
    clock.size = sizeof clock;
    ASSERT_EQ(TALVO_ExGetClock(&clock), 0u);
    EXPECT_EQ(clock.offsetNs, clock.wallTimeNs - clock.hostTimeNs);
    // The product is 1.6e18, which fits in a signed 64-bit integer. A wall time given in
    // microseconds or milliseconds would fall far below it.
    EXPECT_GT(clock.wallTimeNs, 1600000000ll * 1000000000ll);

    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    uint32_t count = 0;
    // With no buffer and a capacity of 0, the call still succeeds and reports the number of
    // entries.
    ASSERT_EQ(TALVO_ExGetScanSkips(nullptr, 0, &count), 0u);
    if (underWine()) {
        ASSERT_GE(count, 2u);
    }
    // The extra element keeps `skips[0]` valid when the count is 0. It is not offered to the call,
    // whose capacity is `count`.
    std::vector<TALVO_ExSkip> skips(count + 1);
    skips[0].size = sizeof skips[0];
    // `count` goes in by value as the capacity and comes back through the pointer as the result.
    ASSERT_EQ(TALVO_ExGetScanSkips(skips.data(), count, &count), 0u);
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_NE(skips[i].path[0], 0) << "entry " << i;
        // Other vendors' devices may be skipped for other reasons, so only Wine's are held to this
        // one.
        if (underWine() && skips[i].vendorId == 0x845e) {
            EXPECT_EQ(skips[i].reason, uint32_t(TALVO_ExSkipOtherDevice)) << skips[i].path;
        }
    }
    uint32_t reason = 0;
    EXPECT_EQ(TALVO_ExWaitRx(0, 1, 0, &reason, nullptr), uint32_t(TALVO_ErrNotOpen));
}
#endif

}  // namespace
