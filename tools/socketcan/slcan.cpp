#include "tools/socketcan/slcan.h"

#include <cstring>

namespace talvo::slcan {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool hexNumber(const char* p, size_t digits, uint32_t* value) {
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int h = hexValue(p[i]);
        if (h < 0) return false;
        v = (v << 4) | uint32_t(h);
    }
    *value = v;
    return true;
}

}  // namespace

size_t encode(const Frame& frame, char* out) {
    size_t n = 0;
    const uint8_t dlc = frame.dlc > 8 ? 8 : frame.dlc;
    if (frame.extended) {
        out[n++] = frame.remote ? 'R' : 'T';
        const uint32_t id = frame.id & 0x1FFFFFFF;
        for (int shift = 28; shift >= 0; shift -= 4)
            out[n++] = kHex[(id >> shift) & 0xF];
    } else {
        out[n++] = frame.remote ? 'r' : 't';
        const uint32_t id = frame.id & 0x7FF;
        out[n++] = kHex[(id >> 8) & 0xF];
        out[n++] = kHex[(id >> 4) & 0xF];
        out[n++] = kHex[id & 0xF];
    }
    out[n++] = char('0' + dlc);
    if (!frame.remote) {
        for (uint8_t i = 0; i < dlc; ++i) {
            out[n++] = kHex[frame.data[i] >> 4];
            out[n++] = kHex[frame.data[i] & 0xF];
        }
    }
    out[n++] = '\r';
    return n;
}

Item parseLine(const char* line, size_t length) {
    Item item;
    if (length == 0) return item;
    const char kind = line[0];
    if (kind != 't' && kind != 'T' && kind != 'r' && kind != 'R') {
        item.kind = Item::Command;
        item.command = kind;
        const size_t copy =
            length - 1 < sizeof item.argument - 1 ? length - 1 : sizeof item.argument - 1;
        std::memcpy(item.argument, line + 1, copy);
        item.argument[copy] = 0;
        item.argumentLength = copy;
        return item;
    }
    Frame f;
    f.extended = kind == 'T' || kind == 'R';
    f.remote = kind == 'r' || kind == 'R';
    const size_t idDigits = f.extended ? 8 : 3;
    if (length < 1 + idDigits + 1) return item;
    if (!hexNumber(line + 1, idDigits, &f.id)) return item;
    if (f.id > (f.extended ? 0x1FFFFFFFu : 0x7FFu)) return item;
    const char dlc = line[1 + idDigits];
    if (dlc < '0' || dlc > '8') return item;
    f.dlc = uint8_t(dlc - '0');
    size_t at = 2 + idDigits;
    if (!f.remote) {
        if (length < at + 2u * f.dlc) return item;
        for (uint8_t i = 0; i < f.dlc; ++i) {
            uint32_t byte = 0;
            if (!hexNumber(line + at + 2 * i, 2, &byte)) return item;
            f.data[i] = uint8_t(byte);
        }
        at += 2u * f.dlc;
    }
    // What may follow: nothing, or a 4-digit timestamp.
    uint32_t stamp = 0;
    if (length != at && !(length == at + 4 && hexNumber(line + at, 4, &stamp))) return item;
    item.kind = Item::FrameLine;
    item.frame = f;
    return item;
}

}  // namespace talvo::slcan
