// The Windows backend: SetupAPI enumeration of HID interfaces, the HID class driver's identity
// calls, overlapped file I/O on the device, Win32 events, threads and timers.
#pragma once

#include "platform/platform.h"

namespace talvo::platform {

const Backend& win32Backend();

}  // namespace talvo::platform
