// Frames to send: the transmit rings, the transmit pump and the record both the put call and
// the hardware send message build.
#pragma once

#include <cstdint>

namespace talvo {

constexpr uint32_t kMaxFramesPerReport = 30;  // 480 payload bytes

// The 16-byte frame record: ID word (bit 31 extended, bit 30 RTR, identifier cut to 29 or 11
// bits), DLC word (dlc, at most 8), then min(dlc, 8) data bytes and zeros. Reads exactly that
// many bytes of data; a null data pointer reads as zeros.
void buildTxRecord(uint8_t record[16], uint8_t isExtended, uint32_t canId, uint8_t isRtr,
                   uint8_t dlc, const uint8_t* data);

// Installed as every open channel's idle handler; runs on the writer thread when its report
// queue is empty. Moves up to 30 records of one port into one ':' packet and queues it, serving
// the ports in turn while both hold records.
void transmitPump(uint16_t deviceNumber);

}  // namespace talvo
