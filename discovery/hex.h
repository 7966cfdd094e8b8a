// Numbers in text, as the library reads serial numbers and its tools read their arguments.
#pragma once

#include <cstdint>
#include <string_view>

namespace talvo {

// The value of one hex digit, either case, or -1.
constexpr int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads all of `text` as digits of `base` (2 to 16) worth at most `max`. false, with *out left
// alone: the text is empty, holds anything but such digits (no sign, prefix or blank), or is
// worth more than max.
constexpr bool parseDigits(std::string_view text, unsigned base, uint64_t max, uint64_t* out) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = hexDigit(c);
        if (d < 0 || unsigned(d) >= base) return false;
        if (uint64_t(d) > max || v > (max - uint64_t(d)) / base) return false;
        v = v * base + uint64_t(d);
    }
    *out = v;
    return true;
}

}  // namespace talvo
