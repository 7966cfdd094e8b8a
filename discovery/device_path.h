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

// Whether exactly four hex digits stand at `at`, as a USB ID is written: a fifth digit behind
// them makes the path someone else's, not a longer ID cut short. Their value goes to *id.
inline bool readId(const char* path, size_t at, uint16_t* id) {
    if (!path || std::strlen(path) < at + 4 || hexDigit(path[at + 4]) >= 0) return false;
    uint64_t v = 0;
    if (!parseDigits(std::string_view(path + at, 4), 16, 0xFFFF, &v)) return false;
    *id = uint16_t(v);
    return true;
}

// The ID at `at`, or 0 where readId finds none.
inline uint16_t idAt(const char* path, size_t at) {
    uint16_t id = 0;
    return readId(path, at, &id) ? id : 0;
}

}  // namespace talvo::device_path
