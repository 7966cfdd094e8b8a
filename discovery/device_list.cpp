/*
 * Keeps entries in a doubly linked list ordered by product ID and then serial number, and reads
 * the hexadecimal text those numbers come from. The list functions take the head by reference, so
 * an entry can be unlinked from one list and inserted into another without being copied.
 */
#include "discovery/device_list.h"

#include <cstdlib>

#include "discovery/hex.h"

namespace talvo {

DeviceEntry* g_deviceListHead = nullptr;

DeviceEntry* findDevice(uint16_t productId, uint32_t serialNumber) {
    for (DeviceEntry* e = g_deviceListHead; e; e = e->next)
        if (e->productId == productId && e->serialNumber == serialNumber) return e;
    return nullptr;
}

void insertSorted(DeviceEntry*& head, DeviceEntry* entry) {
    // Trails one step behind e, so it ends as the tail to append to, or null for an empty list.
    DeviceEntry* last = nullptr;
    for (DeviceEntry* e = head; e; last = e, e = e->next) {
        bool before = entry->productId < e->productId ||
                      (entry->productId == e->productId && entry->serialNumber <= e->serialNumber);
        if (!before) continue;
        entry->next = e;
        entry->prev = e->prev;
        if (e->prev)
            e->prev->next = entry;
        else
            head = entry;
        e->prev = entry;
        return;
    }
    entry->prev = last;
    entry->next = nullptr;
    if (last)
        last->next = entry;
    else
        head = entry;
}

void unlink(DeviceEntry*& head, DeviceEntry* entry) {
    if (entry->prev)
        entry->prev->next = entry->next;
    else
        head = entry->next;
    if (entry->next) entry->next->prev = entry->prev;
    // The entry is detached but not freed; the caller now owns it.
    entry->prev = entry->next = nullptr;
}

void releaseEntry(DeviceEntry* entry) {
    std::free(entry->devicePath);
    std::free(entry);
}

void releaseList(DeviceEntry*& head) {
    while (DeviceEntry* e = head) {
        // Read before the entry is freed.
        head = e->next;
        releaseEntry(e);
    }
}

namespace {
bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
}  // namespace

uint32_t parseHex32(const char* s) {
    while (isSpace(*s))
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    // The prefix counts only with a digit after it: "0x1F" gives 31, while "0xg" stops at the x
    // and gives 0.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hexDigit(s[2]) >= 0) s += 2;
    uint64_t value = 0;
    bool overflow = false;
    for (int d; (d = hexDigit(*s)) >= 0; ++s) {
        value = value * 16 + uint64_t(d);
        if (value > 0xFFFFFFFFu) {
            overflow = true;
            // Held at the limit so that further digits cannot wrap the 64-bit value.
            value = 0xFFFFFFFFu;
        }
    }
    if (overflow) return 0xFFFFFFFFu;
    // "-1" gives 0xFFFFFFFF.
    return negative ? uint32_t(0u - uint32_t(value)) : uint32_t(value);
}

uint32_t serialFromUtf16(const char16_t* serial, size_t units) {
    char text[100] = {};
    for (size_t i = 0; i < units && i < sizeof text - 1; ++i) {
        // The C locale narrows only 7-bit characters; the conversion ends at the first other.
        if (serial[i] == 0 || serial[i] > 0x7F) break;
        text[i] = char(serial[i]);
    }
    return parseHex32(text);
}

}  // namespace talvo
