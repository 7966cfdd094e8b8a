// The Windows backend: SetupAPI enumeration of HID interfaces, the HID class driver's identity
// calls, overlapped file I/O on the device, Win32 events, threads and timers.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace talvo::platform {

const Backend& win32Backend();

// The HANDLE of a device that openExclusive opened, as an integer, for the backend's tests.
uintptr_t deviceHandle(Device* device);

}  // namespace talvo::platform
