#include "stream/receive.h"

#include <cstring>

#include "extensions/hooks.h"
#include "frame/slots.h"
#include "stream/records.h"
#include "talvo.h"
#include "transport/packet.h"

namespace talvo {
namespace {

#if defined(TALVO_EXTENSIONS)
constexpr uint32_t kRxRecordSlots = RxRing::kCapacity / kRxRecordSize;  // 102,400

// Host time per record slot of each receive ring (slot = byte offset / 24), written when the
// record became whole, read when it is taken. Guarded by the port's receive lock. Records begin
// at multiples of 24 from the ring's start, which this file keeps true: appends are stamped
// here, takes move 24 bytes at a time, and a clear starts over at 0. 800 KB per port, a third
// of the ring's own size; pages that are never touched cost no memory.
int64_t g_rxStamps[kSlotCount][2][kRxRecordSlots];

// The records the append of n bytes completed, with usedBefore bytes in the ring before it.
void stampAppended(uint16_t d, uint8_t port, uint32_t usedBefore, uint32_t n, int64_t stamp)
    REQUIRES(g_buffers[d].rxLock[port - 1]) {
    const RxRing& ring = rxRing(d, port - 1);
    uint32_t first = usedBefore / kRxRecordSize;
    uint32_t end = (usedBefore + n) / kRxRecordSize;
    uint32_t base = ring.readOffset / kRxRecordSize;
    for (uint32_t i = first; i < end; ++i)
        g_rxStamps[d][port - 1][(base + i) % kRxRecordSlots] = stamp;
}

int64_t stampOfNext(uint16_t d, uint8_t port) REQUIRES(g_buffers[d].rxLock[port - 1]) {
    return g_rxStamps[d][port - 1][rxRing(d, port - 1).readOffset / kRxRecordSize];
}
#else
// Without the extensions nothing keeps stamps; d and port are named for the analysis alone.
void stampAppended([[maybe_unused]] uint16_t d, [[maybe_unused]] uint8_t port, uint32_t, uint32_t,
                   int64_t) REQUIRES(g_buffers[d].rxLock[port - 1]) {}
int64_t stampOfNext([[maybe_unused]] uint16_t d, [[maybe_unused]] uint8_t port)
    REQUIRES(g_buffers[d].rxLock[port - 1]) {
    return 0;
}
#endif

RxFrame decode(const uint8_t* rec, int64_t stamp) {
    RxFrame f;
    uint32_t idWord = rd32(rec + kRecordIdWord);
    uint32_t dlcWord = rd32(rec + kRecordDlcWord);
    f.canId = idWord & kExtendedIdMask;
    f.isExtended = uint8_t((idWord & kIdExtendedBit) != 0);
    f.isRtr = uint8_t((idWord & kIdRtrBit) != 0);
    f.dlc = uint8_t(dlcWord & 0x0F);
    f.dlcWordHighByte = uint8_t(dlcWord >> 24);
    std::memcpy(f.data, rec + kRecordData, sizeof f.data);
    f.trailerWord1 = rd32(rec + kRxRecordTrailer1);
    f.trailerWord2 = rd32(rec + kRxRecordTrailer2);
    f.hostTimeNs = stamp;
    return f;
}

}  // namespace

void receiveStream(uint16_t d, uint8_t port, const uint8_t* payload, uint32_t length) {
    // A length beyond what a report holds cannot be true of this packet: appending what is
    // there would shift every later record boundary, so the packet goes whole.
    if (length > kMaxPayload) {
        exRxMalformed(d, port);
        return;
    }
    const int64_t stamp = exHostNow();
    {
        LockGuard lock(g_buffers[d].rxLock[port - 1]);
        RxRing& ring = rxRing(d, port - 1);
        uint32_t usedBefore = ring.used;
        bool stored = ring.append(payload, length);
        if (stored) stampAppended(d, port, usedBefore, length, stamp);
        exRxAppended(d, port, usedBefore, length, stored, stamp);
    }
    exRxNotify(d);
}

uint32_t takeRxFrames(uint16_t d, uint8_t port, RxFrame* out, uint32_t max) {
    if (max > kRxTakeBatch) max = kRxTakeBatch;
    uint8_t records[kRxTakeBatch][kRxRecordSize];
    int64_t stamps[kRxTakeBatch];
    uint32_t n = 0;
    {
        LockGuard lock(g_buffers[d].rxLock[port - 1]);
        RxRing& ring = rxRing(d, port - 1);
        while (n < max && ring.used >= kRxRecordSize) {
            stamps[n] = stampOfNext(d, port);
            ring.take(records[n], kRxRecordSize);
            ++n;
        }
        exRxTaken(d, port);
    }
    // Decoded outside the lock: the reader thread waits for a take only as long as the copy.
    for (uint32_t i = 0; i < n; ++i)
        out[i] = decode(records[i], stamps[i]);
    return n;
}

}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t TALVO_GetCANRxMsgCount(uint16_t d, uint8_t port, uint32_t* msgCount) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    uint32_t used;
    {
        LockGuard lock(g_buffers[d].rxLock[port - 1]);
        used = rxRing(d, port - 1).used;
    }
    if (msgCount) *msgCount = used / kRxRecordSize;
    return 0;
}

TALVO_API uint32_t TALVO_GetCANRxMsg(uint16_t d, uint8_t port, uint8_t* dlcWordHighByte,
                                     uint8_t* isExtended, uint32_t* canId, uint8_t* isRtr,
                                     uint8_t* dlc, uint8_t* data, uint32_t* trailerWord1,
                                     uint32_t* trailerWord2) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    RxFrame f;
    if (takeRxFrames(d, port, &f, 1) == 0) return kStatusRxEmpty;
    if (dlcWordHighByte) *dlcWordHighByte = f.dlcWordHighByte;
    if (isExtended) *isExtended = f.isExtended;
    if (canId) *canId = f.canId;
    if (isRtr) *isRtr = f.isRtr;
    if (dlc) *dlc = f.dlc;
    if (data) std::memcpy(data, f.data, f.dlc < kMaxDlc ? f.dlc : kMaxDlc);
    if (trailerWord1) *trailerWord1 = f.trailerWord1;
    if (trailerWord2) *trailerWord2 = f.trailerWord2;
    return 0;
}

TALVO_API uint32_t TALVO_ClearCANRxBuf(uint16_t d, uint8_t port) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    LockGuard lock(g_buffers[d].rxLock[port - 1]);
    rxRing(d, port - 1).clear();
    exRxTaken(d, port);
    return 0;
}

}  // extern "C"
