#include "transport/exchange.h"

#include <chrono>
#include <cstring>

#include "extensions/hooks.h"
#include "frame/slots.h"
#include "frame/status.h"
#include "stream/receive.h"
#include "transport/channel.h"
#include "transport/packet.h"

namespace talvo {

void handleReport(uint16_t d, const uint8_t* packet) {
    switch (packet[0]) {
        case kPositiveReply:
        case kNegativeReply: {
            exReplyArrived(d);
            // Whatever the length field says, nothing past the 512 bytes that arrived is copied.
            ReplyMailbox& mb = g_buffers[d].mailbox;
            {
                LockGuard lock(mb.replyLock);
                std::memcpy(mb.reply, packet, packetBytesInReport(packet));
                mb.replyReady.store(1, std::memory_order_release);
            }
            mb.replyArrived.notify_one();
            break;
        }
        case kStream: {
            uint16_t code = rd16(packet + 2);
            if (code == kStreamRxPort1 || code == kStreamRxPort1 + 1)
                receiveStream(d, uint8_t(code - kStreamRxPort1 + 1), packet + kPacketHeaderSize,
                              rd16(packet + 4));
            break;
        }
        default:  // requests echoed back, or anything else the module has no business sending
            break;
    }
}

uint32_t exchange(uint16_t d, const uint8_t* request, uint16_t requestLength, uint8_t* reply) {
    if (d >= kSlotCount) return toStatus(kErrDeviceNumber);
    HidChannel& ch = g_channels[d];
    if (ch.open.load(std::memory_order_acquire) != 1) return toStatus(kErrNotOpen);

    CanPortBuffers& buf = g_buffers[d];
    ReplyMailbox& mb = buf.mailbox;
    LockGuard command(buf.commandLock);
    if (ch.open.load(std::memory_order_acquire) != 1) return toStatus(kErrNotOpen);

    // A module known to be gone answers nothing: the wait would end the same way a second later.
    if (exUnplugged(d)) {
        exExchangeTimedOut(d);
        return kStatusNoReply;
    }
    // Replies are not matched to requests: whatever arrived before this point, late or unasked,
    // is discarded here, and the first reply after it completes the exchange.
    mb.replyReady.store(0, std::memory_order_relaxed);
    exExchangeWaiting(d, true);
    if (uint32_t r = sendReport(d, request, requestLength)) {
        exExchangeWaiting(d, false);
        return toStatus(r);
    }

    const platform::Backend& os = platform::backend();
    uint32_t start = os.tickCount();
    UniqueLock lock(mb.replyLock);
    while (mb.replyReady.load(std::memory_order_acquire) == 0) {
        // Unsigned difference: right across the wrap of the tick count. After the deadline
        // the flag is looked at once more before giving up.
        if (os.tickCount() - start > kExchangeTimeoutMs || exUnplugged(d)) {
            if (mb.replyReady.load(std::memory_order_acquire) != 0) break;
            exExchangeWaiting(d, false);
            exExchangeTimedOut(d);
            return kStatusNoReply;
        }
        // The report handler ends the wait the moment a reply is in; without one, the deadline
        // and an unplug are looked at every millisecond, on the tick count it is measured on.
        mb.replyArrived.wait_for(lock.native(), std::chrono::milliseconds(1));
    }

    std::memcpy(reply, mb.reply, packetBytesInReport(mb.reply));
    mb.replyReady.store(0, std::memory_order_relaxed);
    return 0;
}

}  // namespace talvo
