#include "stream/transmit.h"

#include <cstring>

#include "extensions/hooks.h"
#include "frame/slots.h"
#include "talvo.h"
#include "transport/channel.h"
#include "transport/packet.h"

namespace talvo {
namespace {

bool holdsRecords(CanPortBuffers& b, int port) {
    std::lock_guard lock(b.txLock[port - 1]);
    return b.tx[port - 1].used != 0;
}

// Serve the port that was not served last if it holds records, otherwise the one served last;
// before any port has been served, port 1 first. 0: nothing to send.
int choosePort(CanPortBuffers& b) {
    if (b.lastServedPort == 0) {
        if (holdsRecords(b, 1)) return 1;
        return holdsRecords(b, 2) ? 2 : 0;
    }
    int other = 3 - b.lastServedPort;
    if (holdsRecords(b, other)) return other;
    return holdsRecords(b, b.lastServedPort) ? b.lastServedPort : 0;
}

}  // namespace

void buildTxRecord(uint8_t record[16], uint8_t isExtended, uint32_t canId, uint8_t isRtr,
                   uint8_t dlc, const uint8_t* data) {
    uint32_t idWord = isExtended ? (canId & 0x1FFFFFFF) | 0x80000000u : canId & 0x7FF;
    if (isRtr) idWord |= 0x40000000u;
    uint8_t length = dlc > 8 ? 8 : dlc;
    std::memset(record, 0, 16);
    wr32(record, idWord);
    wr32(record + 4, length);
    if (data && length) std::memcpy(record + 8, data, length);
}

void transmitPump(uint16_t d) {
    CanPortBuffers& b = g_buffers[d];
    int port = choosePort(b);
    if (port == 0) return;
    b.lastServedPort = uint8_t(port);

    uint8_t packet[kPacketHeaderSize + kMaxFramesPerReport * kTxRecordSize];
    uint32_t n;
    {
        std::lock_guard lock(b.txLock[port - 1]);
        n = b.tx[port - 1].used;
        if (n == 0) return;
        if (n > kMaxFramesPerReport * kTxRecordSize) n = kMaxFramesPerReport * kTxRecordSize;
        std::memset(packet, 0, kPacketHeaderSize + n);
        b.tx[port - 1].take(packet + kPacketHeaderSize, n);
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

    CanPortBuffers& b = g_buffers[d];
    bool stored;
    {
        std::lock_guard lock(b.txLock[port - 1]);
        stored = b.tx[port - 1].append(record, kTxRecordSize);
        if (stored) exTxAccepted(d, port);
    }
    HidChannel& ch = g_channels[d];
    if (ch.open.load(std::memory_order_acquire) != 1) return toStatus(kErrNotOpen);
    // The state of the report channel, not the fate of this frame: it takes precedence over a
    // full ring, and a stored frame is sent like any other.
    if (uint32_t e = ch.writeError.load(std::memory_order_relaxed)) return toStatus(e);
    return stored ? 0 : kStatusTxFull;
}

TALVO_API uint32_t TALVO_ClearCANTxBuf(uint16_t d, uint8_t port) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    CanPortBuffers& b = g_buffers[d];
    std::lock_guard lock(b.txLock[port - 1]);
    b.tx[port - 1].clear();
    return 0;
}

}  // extern "C"
