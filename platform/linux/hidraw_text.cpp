/*
 * Turns device text into numbers and back: HID names, device paths, uevent lines and UTF-8
 * strings. makeDevicePath builds a path from a HID name and a node name, and parseDevicePath takes
 * one apart again, both relying on parseHidName and isNodeName to decide what is well formed. The
 * parsers share small hex readers and report malformed input by returning false. No state is kept
 * between calls.
 */
#include "platform/linux/hidraw_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace talvo::hidraw {
namespace {

constexpr char kPathPrefix[] = "\\\\?\\hid#vid_";
constexpr size_t kPathPrefixLength = sizeof kPathPrefix - 1;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads 1 to maxDigits hex digits at *p and moves *p past them.
bool readHex(const char** p, size_t maxDigits, uint32_t* value) {
    uint32_t v = 0;
    size_t n = 0;
    for (; n < maxDigits && hexDigit((*p)[n]) >= 0; ++n)
        v = v * 16 + uint32_t(hexDigit((*p)[n]));
    // Looking one digit further makes an overlong field fail instead of being split: with
    // maxDigits 4, "12345" is rejected, not read as 0x1234.
    if (n == 0 || hexDigit((*p)[n]) >= 0) return false;  // none, or more than maxDigits
    *p += n;
    *value = v;
    return true;
}

// Exactly four lowercase hex digits, as the path carries the IDs.
bool readPathId(const char* p, uint16_t* id) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = hexDigit(p[i]);
        // makeDevicePath prints the IDs with %04x, so uppercase can't come from it. A terminating
        // NUL also fails here, which stops the loop before it reads past the string.
        if (d < 0 || (p[i] >= 'A' && p[i] <= 'F')) return false;
        v = v * 16 + uint32_t(d);
    }
    *id = uint16_t(v);
    return true;
}

}  // namespace

bool isNodeName(const char* name) {
    if (std::strncmp(name, "hidraw", 6) != 0) return false;
    size_t digits = std::strspn(name + 6, "0123456789");
    return digits >= 1 && digits <= 10 && name[6 + digits] == '\0';
}

bool parseHidName(const char* name, HidName* out) {
    const char* p = name;
    uint32_t bus, vendor, product, sequence;
    // readHex must succeed before p is advanced over the separator. "0003:046D:C52B.0001" gives
    // bus 3, vendor 0x046D, product 0xC52B and sequence 1.
    if (!readHex(&p, 4, &bus) || *p++ != ':') return false;
    if (!readHex(&p, 4, &vendor) || *p++ != ':') return false;
    if (!readHex(&p, 4, &product) || *p++ != '.') return false;
    if (!readHex(&p, 8, &sequence) || *p != '\0') return false;
    *out = {uint16_t(bus), uint16_t(vendor), uint16_t(product), sequence};
    return true;
}

// Returns a malloc'd string that the caller must free, or null if a name is malformed or memory
// runs out. The IDs must equal those inside hidName, or parseDevicePath will refuse the result.
char* makeDevicePath(uint16_t vendorId, uint16_t productId, const char* hidName,
                     const char* nodeName) {
    HidName parsed;
    // Names that pass contain no '#', the separator parseDevicePath splits on.
    if (!parseHidName(hidName, &parsed) || !isNodeName(nodeName)) return nullptr;
    // This call only measures; its format and arguments must stay identical to those of the second
    // call, which fills the buffer.
    int length = std::snprintf(nullptr, 0, "\\\\?\\hid#vid_%04x&pid_%04x#%s#%s", vendorId,
                               productId, hidName, nodeName);
    if (length < 0) return nullptr;
    auto* path = static_cast<char*>(std::malloc(size_t(length) + 1));
    if (!path) return nullptr;
    std::snprintf(path, size_t(length) + 1, "\\\\?\\hid#vid_%04x&pid_%04x#%s#%s", vendorId,
                  productId, hidName, nodeName);
    return path;
}

bool parseDevicePath(const char* path, DevicePath* out) {
    if (std::strncmp(path, kPathPrefix, kPathPrefixLength) != 0) return false;
    const char* p = path + kPathPrefixLength;
    DevicePath parts{};
    if (!readPathId(p, &parts.vendorId) || std::strncmp(p + 4, "&pid_", 5) != 0) return false;
    // Four ID digits plus the five characters of "&pid_".
    p += 9;
    if (!readPathId(p, &parts.productId) || p[4] != '#') return false;
    p += 5;

    const char* hash = std::strchr(p, '#');
    // The length has to be checked before the copy into the fixed-size field.
    if (!hash || size_t(hash - p) > kMaxHidNameLength) return false;
    std::memcpy(parts.hidName, p, size_t(hash - p));
    parts.hidName[hash - p] = '\0';
    const char* node = hash + 1;
    if (std::strlen(node) > kMaxNodeNameLength || !isNodeName(node)) return false;
    std::strcpy(parts.nodeName, node);

    HidName hid;
    if (!parseHidName(parts.hidName, &hid)) return false;
    // The IDs appear twice in a path, and both copies must agree. *out is written only after this
    // last check, so a failure leaves it untouched.
    if (hid.vendorId != parts.vendorId || hid.productId != parts.productId) return false;
    *out = parts;
    return true;
}

// Finds the first "key=value" line in text, which needs no terminating NUL. An empty value counts
// as found.
bool ueventValue(const char* text, size_t length, const char* key, char* out, size_t outSize) {
    const size_t keyLength = std::strlen(key);
    size_t at = 0;
    while (at < length) {
        const char* line = text + at;
        const void* nl = std::memchr(line, '\n', length - at);
        size_t lineLength = nl ? size_t(static_cast<const char*>(nl) - line) : length - at;
        at += lineLength + 1;
        // The length test comes first because it keeps line[keyLength] and the memcmp inside the
        // line. Requiring '=' there stops a key from matching a longer one that starts with it.
        if (lineLength <= keyLength || line[keyLength] != '=' ||
            std::memcmp(line, key, keyLength) != 0)
            continue;
        size_t valueLength = lineLength - keyLength - 1;
        // A value that doesn't fit with its NUL is refused, not truncated.
        if (valueLength + 1 > outSize) return false;
        std::memcpy(out, line + keyLength + 1, valueLength);
        out[valueLength] = '\0';
        return true;
    }
    return false;
}

// Fields may be zero-padded to eight digits, and the low 16 bits are kept:
// "0003:0000046D:0000C52B" gives 3, 0x046D and 0xC52B.
bool parseHidId(const char* value, uint16_t* bus, uint16_t* vendorId, uint16_t* productId) {
    const char* p = value;
    uint32_t b, v, pr;
    if (!readHex(&p, 8, &b) || *p++ != ':') return false;
    if (!readHex(&p, 8, &v) || *p++ != ':') return false;
    if (!readHex(&p, 8, &pr) || *p != '\0') return false;
    *bus = uint16_t(b);
    *vendorId = uint16_t(v);
    *productId = uint16_t(pr);
    return true;
}

// Returns the units written without the terminator. Input ends at inLength or at the first NUL.
size_t utf8ToUtf16(const char* in, size_t inLength, char16_t* out, size_t outUnits) {
    if (outUnits == 0) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    size_t written = 0;
    size_t at = 0;
    while (at < inLength && s[at] != 0) {
        // These defaults stand for a malformed sequence: one U+FFFD, then decoding resumes at the
        // very next byte.
        uint32_t cp = 0xFFFD;
        size_t used = 1;
        const unsigned char lead = s[at];
        // 4 marks a byte that can't start a sequence.
        size_t extra = lead < 0x80                   ? 0
                       : lead >= 0xC2 && lead < 0xE0 ? 1
                       : lead >= 0xE0 && lead < 0xF0 ? 2
                       : lead >= 0xF0 && lead < 0xF5 ? 3
                                                     : 4;
        if (extra == 0) {
            cp = lead;
        } else if (extra < 4 && inLength - at > extra) {
            // The mask keeps the lead's payload bits. E2 82 AC starts as 2, becomes 0x82, then
            // 0x20AC.
            uint32_t v = lead & (0x3F >> extra);
            size_t i = 1;
            for (; i <= extra && (s[at + i] & 0xC0) == 0x80; ++i)
                v = (v << 6) | (s[at + i] & 0x3F);
            static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
            // Rejects cut-off sequences, overlong forms, surrogates and values above U+10FFFF.
            bool valid = i > extra && v >= kSmallest[extra] && v <= 0x10FFFF &&
                         !(v >= 0xD800 && v <= 0xDFFF);
            if (valid) {
                cp = v;
                used = extra + 1;
            }
        }
        const size_t units = cp >= 0x10000 ? 2 : 1;
        // One unit stays reserved for the terminator, and a surrogate pair is never split.
        if (written + units > outUnits - 1) break;
        if (units == 2) {
            // U+1F600 leaves 0xF600 after the subtraction, giving D83D and DE00.
            out[written++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out[written++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out[written++] = char16_t(cp);
        }
        at += used;
    }
    out[written] = 0;
    return written;
}

}  // namespace talvo::hidraw
