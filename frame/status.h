// Library error numbers and how they become status codes.
#pragma once

#include <cstdint>

namespace talvo {

// Internal operations return a bare library error number n; the exported call that passes one
// on returns 0x10000 + n, so library failures stay apart from the module's own error bytes
// (1 to 255), which pass through unchanged.
enum LibError : uint32_t {
    kOk = 0,
    kErrDeviceNumber = 0x01,  // also: the device cannot be opened
    kErrModuleInUse = 0x02,
    kErrNotListed = 0x03,
    kErrReportTooLong = 0x05,
    kErrWriteFailed = 0x06,
    kErrQueueFull = 0x07,
    kErrTooManyOpen = 0x0A,
    kErrNotOpen = 0x0B,
};

constexpr uint32_t kLibraryBase = 0x10000;

// Codes from 0x100 up exist only in their full form.
constexpr uint32_t kStatusNoReply = 0x10100;
constexpr uint32_t kStatusPort = 0x10101;
constexpr uint32_t kStatusRxEmpty = 0x10102;
constexpr uint32_t kStatusTxFull = 0x10103;
constexpr uint32_t kStatusTooManyIds = 0x10104;

// The bare value TALVO_ScanDevice returns when enumeration cannot start.
constexpr uint32_t kStatusEnumeration = 4;

constexpr uint32_t toStatus(uint32_t libError) {
    return libError == kOk ? 0 : kLibraryBase + libError;
}

}  // namespace talvo
