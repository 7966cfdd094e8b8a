// The device list: the library's catalogue of attached converter modules, sorted by product ID
// and serial number, rebuilt by every scan. Entries are heap-allocated and owned by the list.
// The list has no lock: scanning, listing, opening and closing are run one at a time by the
// application, and the reader and writer threads never touch it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

struct DeviceEntry {
    DeviceEntry* prev;
    DeviceEntry* next;
    char* devicePath;  // owned, malloc'ed; never leaves the library
    uint16_t productId;
    uint32_t serialNumber;
    int32_t inUse;  // 1 while a channel has the device open
};

extern DeviceEntry* g_deviceListHead;

// First entry with this product ID and serial number, walking from the head; nullptr if none.
DeviceEntry* findDevice(uint16_t productId, uint32_t serialNumber);

// Inserts in front of the first entry whose key (product ID, serial number) is greater than or
// equal to the new one's, so that of equal keys the later inserted stands first.
void insertSorted(DeviceEntry*& head, DeviceEntry* entry);
// Unlinks an entry; the head moves on if it was the first.
void unlink(DeviceEntry*& head, DeviceEntry* entry);
void releaseEntry(DeviceEntry* entry);
void releaseList(DeviceEntry*& head);

// The C library's strtoul(text, nullptr, 16) with a 32-bit unsigned long, as the serial and
// product ID texts have always been read: leading white space, an optional sign and "0x" are
// taken, conversion stops at the first non-hex character, no digits give 0, and a value beyond
// 32 bits gives 0xFFFFFFFF. A minus sign negates modulo 2^32.
uint32_t parseHex32(const char* text);

// The serial number of a probed device from its UTF-16 serial string: the text is narrowed to
// single-byte characters (at most 99, stopping at the first unit the C locale cannot narrow)
// and read as hexadecimal.
uint32_t serialFromUtf16(const char16_t* serial, size_t units);

}  // namespace talvo
