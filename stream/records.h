// The frame records that stream packets carry, laid out the same by the library and by the
// module: an ID word (bit 31 extended, bit 30 remote, the identifier below), a DLC word, eight
// data bytes, and in a received record two trailer words after them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo {

constexpr uint32_t kRxRecordSize = 24;
constexpr uint32_t kTxRecordSize = 16;

constexpr uint32_t kIdExtendedBit = 0x80000000u;
constexpr uint32_t kIdRtrBit = 0x40000000u;
constexpr uint32_t kExtendedIdMask = 0x1FFFFFFF;
constexpr uint32_t kStandardIdMask = 0x7FF;
constexpr uint8_t kMaxDlc = 8;

// Byte offsets in a record.
constexpr size_t kRecordIdWord = 0;
constexpr size_t kRecordDlcWord = 4;
constexpr size_t kRecordData = 8;
constexpr size_t kRxRecordTrailer1 = 16;  // the module's time stamp
constexpr size_t kRxRecordTrailer2 = 20;  // the module's frame counter

// The most received records one packet carries: 21 x 24 = 504 of the 506 payload bytes.
constexpr uint32_t kMaxRxRecordsPerPacket = 21;

// A CAN frame's length on the bus in bits, with the most stuffing its bits can need: 55 + 10 per
// data byte with a standard identifier, 80 + 10 per byte with an extended one, the DLC counted
// for remote frames too, as canbusload counts by default. Of the 47 + 8n bits of a standard frame
// (67 + 8n extended), the 34 + 8n (54 + 8n) from the start of frame to the CRC are stuffed, at
// worst one stuff bit after the first 5 and after every 4 more; the rest are fixed.
constexpr unsigned canFrameBits(bool extended, unsigned dlc) {
    return (extended ? 80u : 55u) + 10u * (dlc < kMaxDlc ? dlc : kMaxDlc);
}

}  // namespace talvo
