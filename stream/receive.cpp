#include "stream/receive.h"

#include <cstring>

#include "extensions/hooks.h"
#include "frame/slots.h"
#include "talvo.h"
#include "transport/packet.h"

namespace talvo {

void receiveStream(uint16_t d, uint8_t port, const uint8_t* payload, uint32_t length) {
    // A length beyond what a report holds cannot be true of this packet: appending what is
    // there would shift every later record boundary, so the packet goes whole.
    if (length > kMaxPayload) {
        exRxMalformed(d, port);
        return;
    }
    CanPortBuffers& b = g_buffers[d];
    const int64_t stamp = exHostNow();
    {
        std::lock_guard lock(b.rxLock[port - 1]);
        uint32_t usedBefore = b.rx[port - 1].used;
        bool stored = b.rx[port - 1].append(payload, length);
        exRxAppended(d, port, usedBefore, length, stored, stamp);
    }
    exRxNotify(d);
}

}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t TALVO_GetCANRxMsgCount(uint16_t d, uint8_t port, uint32_t* msgCount) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    CanPortBuffers& b = g_buffers[d];
    uint32_t used;
    {
        std::lock_guard lock(b.rxLock[port - 1]);
        used = b.rx[port - 1].used;
    }
    if (msgCount) *msgCount = used / kRxRecordSize;
    return 0;
}

TALVO_API uint32_t TALVO_GetCANRxMsg(uint16_t d, uint8_t port, uint8_t* dlcWordHighByte,
                                     uint8_t* isExtended, uint32_t* canId, uint8_t* isRtr,
                                     uint8_t* dlc, uint8_t* data, uint32_t* trailerWord1,
                                     uint32_t* trailerWord2) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    CanPortBuffers& b = g_buffers[d];
    uint8_t rec[kRxRecordSize];
    bool taken;
    {
        std::lock_guard lock(b.rxLock[port - 1]);
        taken = b.rx[port - 1].take(rec, kRxRecordSize);
        exRxTaken(d, port);
    }
    if (!taken) return kStatusRxEmpty;

    // Decoded outside the lock: the reader thread waits for it only as long as the copy.
    uint32_t idWord = rd32(rec);
    uint32_t dlcWord = rd32(rec + 4);
    uint8_t length = uint8_t(dlcWord & 0x0F);
    if (dlcWordHighByte) *dlcWordHighByte = uint8_t(dlcWord >> 24);
    if (isExtended) *isExtended = uint8_t((idWord >> 31) & 1);
    // All 29 identifier bits, for standard frames as well: the module's word is passed on, not
    // second-guessed.
    if (canId) *canId = idWord & 0x1FFFFFFF;
    if (isRtr) *isRtr = uint8_t((idWord >> 30) & 1);
    if (dlc) *dlc = length;
    if (data) std::memcpy(data, rec + 8, length < 8 ? length : 8);
    if (trailerWord1) *trailerWord1 = rd32(rec + 16);
    if (trailerWord2) *trailerWord2 = rd32(rec + 20);
    return 0;
}

TALVO_API uint32_t TALVO_ClearCANRxBuf(uint16_t d, uint8_t port) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    CanPortBuffers& b = g_buffers[d];
    std::lock_guard lock(b.rxLock[port - 1]);
    b.rx[port - 1].clear();
    exRxTaken(d, port);
    return 0;
}

}  // extern "C"
