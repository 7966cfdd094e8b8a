// The text the hidraw backend reads from sysfs and the device paths it hands to the core. No OS
// header, so that all of it can be tested without a kernel device.
//
// Device paths. The core finds the USB IDs at fixed places in a path (vendor digits at
// characters 12-15, product digits at 21-24, as in the HID paths of another platform), and tells
// attachments apart by the path alone. hidraw node names are reused as soon as a device goes,
// so the path also names the HID device the node belongs to: the kernel names HID devices
// BBBB:VVVV:PPPP.NNNN with a sequence number NNNN that grows with every device it adds, so the
// name is new for every attachment until reboot. The path is
//
//     \\?\hid#vid_VVVV&pid_PPPP#<HID device name>#<hidraw node name>
//
// with the IDs as four lowercase hex digits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::hidraw {

constexpr size_t kMaxHidNameLength = 63;
constexpr size_t kMaxNodeNameLength = 31;

struct DevicePath {
    uint16_t vendorId;
    uint16_t productId;
    char hidName[kMaxHidNameLength + 1];    // "0003:1209:0001.000A"
    char nodeName[kMaxNodeNameLength + 1];  // "hidraw3"
};

// Parts of a HID device name BBBB:VVVV:PPPP.NNNN (hex, the kernel writes upper case).
struct HidName {
    uint16_t bus;
    uint16_t vendorId;
    uint16_t productId;
    uint32_t sequence;
};

// "hidraw" followed by 1 to 10 decimal digits, nothing else.
bool isNodeName(const char* name);
// BBBB:VVVV:PPPP.NNNN with hex digits in both cases and a sequence of 1 to 8 digits.
bool parseHidName(const char* name, HidName* out);

// The path of node `nodeName` of HID device `hidName`, NUL-terminated and allocated with malloc.
// nullptr when either name is not well formed or memory runs out.
char* makeDevicePath(uint16_t vendorId, uint16_t productId, const char* hidName,
                     const char* nodeName);
// The parts of a path that makeDevicePath would have made, checked for consistency (the IDs in
// front match those in the HID device name). false for anything else.
bool parseDevicePath(const char* path, DevicePath* out);

// The value of `key` in uevent text (lines of KEY=value), copied NUL-terminated into `out`.
// false when the key is missing or its value does not fit.
bool ueventValue(const char* text, size_t length, const char* key, char* out, size_t outSize);
// HID_ID's value "BBBB:VVVVVVVV:PPPPPPPP" (hex); the IDs are the low 16 bits of their fields.
bool parseHidId(const char* value, uint16_t* bus, uint16_t* vendorId, uint16_t* productId);

// UTF-8 to UTF-16 into `out`, which holds `outUnits` code units, NUL-terminated. Input that is
// not UTF-8 becomes U+FFFD; text that does not fit is cut at a whole character. Returns the
// units written before the NUL.
size_t utf8ToUtf16(const char* in, size_t inLength, char16_t* out, size_t outUnits);

}  // namespace talvo::hidraw
