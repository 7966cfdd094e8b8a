// Received CAN frames: the stream branch of the report handler and the receive calls.
#pragma once

#include <cstdint>

namespace talvo {

// Appends the payload of one ':' packet from the module to the receive ring of `port` (1 or 2)
// under that port's receive lock. A payload that does not fit, an empty one, or one whose length
// field claims more than a report can hold, is dropped whole and silently.
void receiveStream(uint16_t deviceNumber, uint8_t port, const uint8_t* payload, uint32_t length);

// A received frame, decoded from its ring record, with the host time (ns) at which the report
// that completed the record was read (0 in a build without the extensions, which keeps none).
struct RxFrame {
    uint32_t canId;  // all 29 bits of the module's identifier word, for standard frames too
    uint8_t isExtended;
    uint8_t isRtr;
    uint8_t dlc;  // the DLC word's low 4 bits, as the module sent them (may exceed 8)
    uint8_t dlcWordHighByte;
    uint8_t data[8];
    uint32_t trailerWord1;  // the module's time stamp
    uint32_t trailerWord2;  // the module's frame counter
    int64_t hostTimeNs;
};

// The most frames one take copies under the port's receive lock: the reader thread, which
// appends under the same lock, waits for a take no longer than that copy.
constexpr uint32_t kRxTakeBatch = 256;

// Takes up to min(max, kRxTakeBatch) whole frames out of the receive ring of `port` (1 or 2,
// checked by the caller), oldest first, decoded outside the lock. Returns how many.
uint32_t takeRxFrames(uint16_t deviceNumber, uint8_t port, RxFrame* out, uint32_t max);

}  // namespace talvo
