// The packet layer: the report handler that sorts every incoming packet into the reply mailbox
// or a receive ring, and the exchange through which every query and setting is sent and its
// reply awaited.
#pragma once

#include <cstdint>

namespace talvo {

constexpr uint32_t kExchangeTimeoutMs = 1000;

// Installed as every open channel's report handler; runs on the reader thread.
void handleReport(uint16_t deviceNumber, const uint8_t* packet);

// Sends one request packet and waits up to 1000 ms for the module's '!' or '?' reply, one
// exchange at a time per device. On 0, the reply packet (at most 512 bytes, as far as its length
// field reaches inside them) has been copied to `reply`; bytes of `reply` behind it are left as
// they were, so a caller that zero-fills its buffer reads zeros past a short reply. Otherwise the
// status code: 0x10001, 0x1000B, 0x10005, 0x10007 or 0x10100, with `reply` untouched; 0x10100
// comes at once, without a send, when the device is already known to be unplugged, and within a
// millisecond when it becomes so during the wait.
// Blocks the calling thread; any number of threads may call it at once.
uint32_t exchange(uint16_t deviceNumber, const uint8_t* request, uint16_t requestLength,
                  uint8_t* reply);

}  // namespace talvo
