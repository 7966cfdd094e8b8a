// Wine's own HID mouse (vendor 845e, product 0001) and keyboard (845e/0002), which the tests use
// as stand-ins for a device. Wine's device service (winebus) makes them after the prefix has come
// up, so a test first waits for them, and tells a prefix that has lost them from a fault of the
// library.
#pragma once

#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace talvo::test {

inline bool underWine() {
    return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

// Whether a present HID interface has a path with these vendor and product digits
// (e.g. "vid_845e&pid_0002"), enumerated with SetupAPI directly.
inline bool hidInterfaceListed(const char* ids) {
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set =
        SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; !found && SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &iface); ++i) {
        DWORD size = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &iface, nullptr, 0, &size, nullptr);
        if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
        auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(size));
        if (!detail) continue;
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &iface, detail, size, nullptr, nullptr)) {
            std::string path = detail->DevicePath;
            for (char& c : path)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            found = path.find(ids) != std::string::npos;
        }
        std::free(detail);
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Waits up to 10 s for Wine's mouse and keyboard to be listed. A failure names the environment,
// not the library: the prefix's device service is gone or never came up.
inline testing::AssertionResult wineDevicesListed() {
    const DWORD start = GetTickCount();
    for (;;) {
        const bool mouse = hidInterfaceListed("vid_845e&pid_0001");
        const bool keyboard = hidInterfaceListed("vid_845e&pid_0002");
        if (mouse && keyboard) return testing::AssertionSuccess();
        if (GetTickCount() - start > 10000)
            return testing::AssertionFailure()
                   << "the test environment lost Wine's own HID devices: after 10 s "
                   << (mouse ? "" : "the mouse (845e/0001) ") << (!mouse && !keyboard ? "and " : "")
                   << (keyboard ? "" : "the keyboard (845e/0002) ")
                   << "is still not listed. Wine's device service (winebus) is not serving this "
                      "prefix (WINEPREFIX="
                   << (std::getenv("WINEPREFIX") ? std::getenv("WINEPREFIX") : "default")
                   << "); this says nothing about the library. Restart the server "
                      "(wineserver -k) and run tools/test-windows.sh again.";
        Sleep(50);
    }
}

}  // namespace talvo::test
