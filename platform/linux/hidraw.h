// The Linux backend: HID interfaces through /sys/class/hidraw and the hidraw character devices.
#pragma once

#include "platform/platform.h"

namespace talvo::platform {

const Backend& hidrawBackend();

// Where the backend finds sysfs and the device nodes: "/sys" and "/dev" unless changed. Tests
// point them at a tree of their own. Call it only while no enumeration, probe or device of the
// backend is in use.
void setHidrawRoots(const char* sysRoot, const char* devRoot);

}  // namespace talvo::platform
