// Decoding: each signal's bytes are assembled into one integer (little-endian for Intel,
// big-endian for Motorola) and shifted and masked once; the reader has worked out which bytes and
// how far, and checked that they lie inside the message.
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "tools/dbc/dbc.h"

namespace talvo::dbc {

namespace {

// Masks the signal's bits out of what was shifted down, and extends the sign.
uint64_t finish(const Signal& s, uint64_t raw) {
    if (s.length < 64) {
        const uint64_t mask = (uint64_t(1) << s.length) - 1;
        raw &= mask;
        if (s.isSigned && s.type == ValueType::Integer && (raw >> (s.length - 1)) & 1) raw |= ~mask;
    }
    return raw;
}

}  // namespace

uint64_t extractRaw(const Signal& s, const uint8_t* data) {
    // Up to 9 bytes: a 64-bit signal that does not start on a byte boundary.
    unsigned __int128 v = 0;
    const uint8_t* p = data + s.firstByte;
    if (s.motorola) {
        for (uint32_t i = 0; i < s.byteCount; ++i)
            v = (v << 8) | p[i];
    } else {
        for (uint32_t i = s.byteCount; i-- > 0;)
            v = (v << 8) | p[i];
    }
    return finish(s, uint64_t(v >> s.shift));
}

double physical(const Signal& s, uint64_t raw) {
    double v;
    switch (s.type) {
        case ValueType::Float32: {
            float f;
            const uint32_t bits = uint32_t(raw);
            std::memcpy(&f, &bits, sizeof f);
            v = f;
            break;
        }
        case ValueType::Float64:
            std::memcpy(&v, &raw, sizeof v);
            break;
        default:
            v = s.isSigned ? double(int64_t(raw)) : double(raw);
            break;
    }
    return v * s.factor + s.offset;
}

size_t decode(const Message& message, const uint8_t* data, size_t length,
              std::vector<Decoded>* out) {
    const size_t n = message.signals.size();
    // Which signals are present, in the order that puts multiplexors first; the raw values of
    // multiplexors are looked at by index. Small messages keep it on the stack.
    constexpr size_t kOnStack = 64;
    bool presentStack[kOnStack];
    uint64_t rawStack[kOnStack];
    bool* present = presentStack;
    uint64_t* raw = rawStack;
    std::unique_ptr<bool[]> presentHeap;
    std::unique_ptr<uint64_t[]> rawHeap;
    if (n > kOnStack) {
        presentHeap.reset(new bool[n]);
        rawHeap.reset(new uint64_t[n]);
        present = presentHeap.get();
        raw = rawHeap.get();
    }
    // A classic frame's bytes as one word each way round, which most signals are shifted out of.
    uint64_t le = 0, be = 0;
    for (size_t b = 0; b < 8; ++b) {
        const uint64_t byte = b < length ? data[b] : 0;
        le |= byte << (8 * b);
        be |= byte << (56 - 8 * b);
    }
    for (const uint32_t i : message.decodeOrder) {
        const Signal& s = message.signals[i];
        present[i] = s.decodable() && s.endByte() <= length;
        if (present[i] && s.multiplexed) {
            const size_t m = size_t(s.multiplexor);
            bool selected = false;
            if (present[m])
                for (const auto& [low, high] : s.multiplexRanges)
                    selected = selected || (raw[m] >= low && raw[m] <= high);
            present[i] = selected;
        }
        if (!present[i]) continue;
        raw[i] = s.endByte() <= 8 ? finish(s, (s.motorola ? be : le) >> s.wordShift)
                                  : extractRaw(s, data);
    }
    size_t added = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!present[i]) continue;
        const Signal& s = message.signals[i];
        out->push_back(Decoded{&s, raw[i], physical(s, raw[i])});
        ++added;
    }
    return added;
}

size_t formatValue(const Decoded& d, char* buffer) {
    const Signal& s = *d.signal;
    char* end = buffer + 32;
    const double v = d.value == 0 ? 0.0 : d.value;  // no "-0"
    if (std::isnan(v)) {
        std::memcpy(buffer, "nan", 3);
        return 3;
    }
    if (std::isinf(v)) {
        const char* text = v < 0 ? "-inf" : "inf";
        const size_t n = std::strlen(text);
        std::memcpy(buffer, text, n);
        return n;
    }
    const bool unscaled = s.factor == 1 && s.offset == 0;
    std::to_chars_result r;
    if (unscaled && s.type == ValueType::Integer) {
        r = s.isSigned ? std::to_chars(buffer, end, int64_t(d.raw))
                       : std::to_chars(buffer, end, d.raw);
    } else if (unscaled && s.type == ValueType::Float32) {
        r = std::to_chars(buffer, end, float(v));
    } else if (unscaled) {
        r = std::to_chars(buffer, end, v);
    } else {
        // 0.1 * 3 is 0.30000000000000004 in binary; 15 digits show the 0.3 the file means.
        r = std::to_chars(buffer, end, v, std::chars_format::general, 15);
    }
    return size_t(r.ptr - buffer);
}

std::string formatValue(const Decoded& d) {
    char buffer[32];
    return std::string(buffer, formatValue(d, buffer));
}

}  // namespace talvo::dbc
