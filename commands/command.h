// The common shape of every query and setting call: the device (and port) tests, the request
// built in a zero-filled buffer, one exchange, and the reply mapped to a status code. Each
// exported call then reads as its code, its payload and its reply layout.
#pragma once

#include <cstdint>
#include <cstring>

#include "transport/packet.h"

namespace talvo {

// What a request carries after its header. Values are written byte by byte, little-endian.
struct Payload {
    uint8_t bytes[kReportDataSize + 8 - kPacketHeaderSize];  // room for a list one too long
    uint16_t length = 0;

    Payload& u8(uint8_t v) {
        bytes[length++] = v;
        return *this;
    }
    Payload& u16(uint16_t v) {
        wr16(bytes + length, v);
        length += 2;
        return *this;
    }
    Payload& u32(uint32_t v) {
        wr32(bytes + length, v);
        length += 4;
        return *this;
    }
};

// The reply of one exchange. The buffer starts zeroed and the exchange copies only what the
// reply's length field covers, so fixed offsets beyond a short reply read as zeros, never as
// bytes of an earlier reply.
struct Reply {
    uint8_t packet[kReportDataSize] = {};
    // Outputs are written only from a '!' reply. A '?' reply whose error byte is 0 returns 0 too,
    // with the outputs left alone, so the status code alone cannot tell.
    bool positive = false;

    const uint8_t* payload() const { return packet + kPacketHeaderSize; }
    // Payload bytes the reply really holds, as far as they lie inside the report.
    uint16_t payloadLength() const {
        uint16_t n = rd16(packet + 4);
        return n > kMaxPayload ? uint16_t(kMaxPayload) : n;
    }
};

// A module command ('$' or '#' with a module code).
uint32_t moduleCommand(uint16_t deviceNumber, uint8_t kind, uint16_t code, const Payload* payload,
                       Reply& reply);
// A port command: code (port << 8) | n; a port other than 1 or 2 gives 0x10101 after the
// device tests, and nothing is sent.
uint32_t portCommand(uint16_t deviceNumber, uint8_t port, uint8_t kind, uint8_t n,
                     const Payload* payload, Reply& reply);

// Output writers: a null output pointer is skipped.
inline void out8(uint8_t* out, const uint8_t* p) {
    if (out) *out = p[0];
}
inline void out16(uint16_t* out, const uint8_t* p) {
    if (out) *out = rd16(p);
}
inline void out32(uint32_t* out, const uint8_t* p) {
    if (out) *out = rd32(p);
}

}  // namespace talvo
