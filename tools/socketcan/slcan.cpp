/*
 * Converts CAN frames to slcan text lines and back. encode() ends its line with '\r', while
 * parseLine() expects that byte already cut off. The two treat bad values differently: encode()
 * masks or clamps them and still writes a line, whereas parseLine() rejects the line.
 */
#include "tools/socketcan/slcan.h"

#include <cstring>
#include <string_view>

#include "discovery/hex.h"

namespace talvo::slcan {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Exactly `digits` hex digits at p, worth at most `max`.
bool hexNumber(const char* p, size_t digits, uint64_t max, uint64_t* value) {
    return parseDigits(std::string_view(p, digits), 16, max, value);
}

}  // namespace

size_t encode(const Frame& frame, char* out) {
    size_t n = 0;
    // The clamp also keeps the data loop below inside the 8 bytes of frame.data.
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

// Item starts out as Bad, so each early return reports a malformed line; the frame is built in a
// local and copied only once the whole line has passed.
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
    // Type, identifier and DLC digit must be present before they are read: at least 5 characters
    // for 't', 10 for 'T'.
    if (length < 1 + idDigits + 1) return item;
    uint64_t id = 0;
    if (!hexNumber(line + 1, idDigits, f.extended ? 0x1FFFFFFF : 0x7FF, &id)) return item;
    f.id = uint32_t(id);
    const char dlc = line[1 + idDigits];
    if (dlc < '0' || dlc > '8') return item;
    f.dlc = uint8_t(dlc - '0');
    size_t at = 2 + idDigits;
    if (!f.remote) {
        if (length < at + 2u * f.dlc) return item;
        for (uint8_t i = 0; i < f.dlc; ++i) {
            uint64_t byte = 0;
            if (!hexNumber(line + at + 2 * i, 2, 0xFF, &byte)) return item;
            f.data[i] = uint8_t(byte);
        }
        at += 2u * f.dlc;
    }
    // What may follow: nothing, or a 4-digit timestamp.
    uint64_t stamp = 0;
    // For t1232AABB, at is 5 + 4 = 9, so only lengths 9 and 13 pass; the timestamp is checked as
    // hex, then dropped.
    if (length != at && !(length == at + 4 && hexNumber(line + at, 4, 0xFFFF, &stamp))) return item;
    item.kind = Item::FrameLine;
    item.frame = f;
    return item;
}

}  // namespace talvo::slcan
