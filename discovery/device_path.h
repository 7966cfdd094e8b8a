// Where a device path carries the USB IDs: at fixed places, as Windows writes HID paths
// ("\\?\hid#vid_VVVV&pid_PPPP#..."), which every backend's paths follow. The scan and the scan
// report both read them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "discovery/hex.h"

namespace talvo::device_path {

constexpr size_t kVendorAt = 12;   // characters 12-15: the vendor ID's four hex digits
constexpr size_t kProductAt = 21;  // characters 21-24: the product ID's
constexpr size_t kMinLength = kProductAt + 4;

// The ID whose four hex digits stand at `at`, or 0 where the path is too short for them or they
// are not all hex digits.
inline uint16_t idAt(const char* path, size_t at) {
    if (!path || std::strlen(path) < at + 4) return 0;
    uint64_t v = 0;
    return parseDigits(std::string_view(path + at, 4), 16, 0xFFFF, &v) ? uint16_t(v) : 0;
}

}  // namespace talvo::device_path
