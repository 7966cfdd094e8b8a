#include "stream/transmit.h"

#include <cstring>

#include "extensions/hooks.h"
#include "frame/slots.h"
#include "stream/records.h"
#include "talvo.h"
#include "transport/channel.h"
#include "transport/packet.h"

namespace talvo {
namespace {

bool holdsRecords(uint16_t d, int port) {
    LockGuard lock(g_buffers[d].txLock[port - 1]);
    return txRing(d, port - 1).used != 0;
}

// Serve the port that was not served last if it holds records, otherwise the one served last;
// before any port has been served, port 1 first. 0: nothing to send.
int choosePort(uint16_t d) {
    const int last = g_buffers[d].lastServedPort;
    if (last == 0) {
        if (holdsRecords(d, 1)) return 1;
        return holdsRecords(d, 2) ? 2 : 0;
    }
    int other = 3 - last;
    if (holdsRecords(d, other)) return other;
    return holdsRecords(d, last) ? last : 0;
}

}  // namespace

void buildTxRecord(uint8_t record[16], uint8_t isExtended, uint32_t canId, uint8_t isRtr,
                   uint8_t dlc, const uint8_t* data) {
    uint32_t idWord =
        isExtended ? (canId & kExtendedIdMask) | kIdExtendedBit : canId & kStandardIdMask;
    if (isRtr) idWord |= kIdRtrBit;
    uint8_t length = dlc > kMaxDlc ? kMaxDlc : dlc;
    std::memset(record, 0, kTxRecordSize);
    wr32(record + kRecordIdWord, idWord);
    wr32(record + kRecordDlcWord, length);
    if (data && length) std::memcpy(record + kRecordData, data, length);
}

void transmitPump(uint16_t d) {
    int port = choosePort(d);
    if (port == 0) return;
    g_buffers[d].lastServedPort = uint8_t(port);

    uint8_t packet[kPacketHeaderSize + kMaxFramesPerReport * kTxRecordSize];
    uint32_t n;
    {
        LockGuard lock(g_buffers[d].txLock[port - 1]);
        TxRing& ring = txRing(d, port - 1);
        n = ring.used;
        if (n == 0) return;
        if (n > kMaxFramesPerReport * kTxRecordSize) n = kMaxFramesPerReport * kTxRecordSize;
        std::memset(packet, 0, kPacketHeaderSize + n);
        ring.take(packet + kPacketHeaderSize, n);
        exTxTaken(d, uint8_t(port), n / kTxRecordSize);
    }
    putHeader(packet, kStream, uint16_t(kStreamTxPort1 + port - 1), uint16_t(n));
    // The records have left the ring whether or not the report is queued; nothing is put back.
    if (sendReport(d, packet, kPacketHeaderSize + n) != kOk)
        exTxQueueFailed(d, uint8_t(port), n / kTxRecordSize);
}

}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t TALVO_SetCANTxMsg(uint16_t d, uint8_t port, uint8_t isExtended, uint32_t canId,
                                     uint8_t isRtr, uint8_t dlc, const uint8_t* data) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    uint8_t record[kTxRecordSize];
    buildTxRecord(record, isExtended, canId, isRtr, dlc, data);

    bool stored;
    {
        LockGuard lock(g_buffers[d].txLock[port - 1]);
        stored = txRing(d, port - 1).append(record, kTxRecordSize);
        if (stored) exTxAccepted(d, port);
    }
    HidChannel& ch = g_channels[d];
    if (ch.open.load(std::memory_order_acquire) != 1) return toStatus(kErrNotOpen);
    // The state of the report channel, not the fate of this frame: it takes precedence over a
    // full ring, and a stored frame is sent like any other. It is read before the writer is
    // woken, so that it tells what earlier writes did, never whether the writer already failed
    // to send this very frame.
    uint32_t e = ch.writeError.load(std::memory_order_relaxed);
    if (stored) wakeWriter(ch);
    if (e) return toStatus(e);
    return stored ? 0 : kStatusTxFull;
}

TALVO_API uint32_t TALVO_ClearCANTxBuf(uint16_t d, uint8_t port) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    LockGuard lock(g_buffers[d].txLock[port - 1]);
    txRing(d, port - 1).clear();
    return 0;
}

}  // extern "C"
