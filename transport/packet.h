// The packet carried in the 512 data bytes of every report, and little-endian field access.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

constexpr size_t kReportSize = 513;      // report-ID byte + report data
constexpr size_t kReportDataSize = 512;  // what a packet may occupy
constexpr size_t kPacketHeaderSize = 6;  // kind, reserved, code (16), length (16)
constexpr size_t kMaxPayload = kReportDataSize - kPacketHeaderSize;  // 506

enum PacketKind : uint8_t {
    kQuery = '$',
    kSetting = '#',
    kStream = ':',
    kPositiveReply = '!',
    kNegativeReply = '?',
};

// Stream codes.
constexpr uint16_t kStreamTxPort1 = 0x00;  // host to module; port 2 is 0x01
constexpr uint16_t kStreamRxPort1 = 0x10;  // module to host; port 2 is 0x11
constexpr uint16_t kStreamReset = 0xE0;
constexpr uint16_t kStreamResetWdt = 0xE1;

// Payload values are not aligned (a 32-bit value may start at an odd offset): always go
// byte by byte.
inline uint16_t rd16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t rd32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void wr16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void wr32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Writes a packet header at p (the caller has zeroed the buffer).
inline void putHeader(uint8_t* p, uint8_t kind, uint16_t code, uint16_t length) {
    p[0] = kind;
    p[1] = 0;
    wr16(p + 2, code);
    wr16(p + 4, length);
}

// The port (1 or 2) a host-to-module stream report carries frames for, or 0 for any other
// report. `report` begins with the report-ID byte.
inline uint8_t streamPortOf(const uint8_t* report) {
    const uint8_t* packet = report + 1;
    if (packet[0] != kStream) return 0;
    uint16_t code = rd16(packet + 2);
    if (code == kStreamTxPort1 || code == kStreamTxPort1 + 1)
        return uint8_t(code - kStreamTxPort1 + 1);
    return 0;
}

// The length field of a report's packet; `report` begins with the report-ID byte.
inline uint16_t payloadLengthOf(const uint8_t* report) {
    return rd16(report + 1 + 4);
}

// Bytes of a packet from the module that lie inside its 512: a length field that claims more
// than the report holds is cut to what arrived.
inline size_t packetBytesInReport(const uint8_t* packet) {
    size_t n = kPacketHeaderSize + rd16(packet + 4);
    return n > kReportDataSize ? kReportDataSize : n;
}

}  // namespace talvo
