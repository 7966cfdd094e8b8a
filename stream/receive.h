// Received CAN frames: the stream branch of the report handler and the receive calls.
#pragma once

#include <cstdint>

namespace talvo {

// Appends the payload of one ':' packet from the module to the receive ring of `port` (1 or 2)
// under that port's receive lock. A payload that does not fit, an empty one, or one whose length
// field claims more than a report can hold, is dropped whole and silently.
void receiveStream(uint16_t deviceNumber, uint8_t port, const uint8_t* payload, uint32_t length);

}  // namespace talvo
