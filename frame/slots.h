// The slot table: eight device slots in static storage, indexed by device number, and the
// process-wide values beside it. Nothing here is allocated or freed at run time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "frame/status.h"
#include "frame/thread_safety.h"
#include "stream/ring.h"
#include "transport/channel.h"
#include "transport/packet.h"

namespace talvo {

constexpr uint16_t kSlotCount = 8;

// The last reply packet from the module. The reader thread copies a reply in and the exchange
// copies it out, each under replyLock, so a second reply that lands during the copy-out cannot
// tear it; replyReady is the hand-over, and replyArrived wakes the exchange waiting for it.
struct ReplyMailbox {
    Mutex replyLock;
    uint8_t reply[kReportDataSize] GUARDED_BY(replyLock);
    std::atomic<uint8_t> replyReady;
    std::condition_variable replyArrived;
};

// Per-slot CAN state. Its locks live from load to unload, whether the slot is open or not;
// opening clears the rings and the reply flag, closing leaves everything as it is.
struct CanPortBuffers {
    // rxLock[p] guards rx[p], txLock[p] guards tx[p]: reach the rings through rxRing() and
    // txRing(), which the analysis holds to that. The lock order is in frame/thread_safety.h.
    Mutex rxLock[2];
    Mutex txLock[2];
    Mutex commandLock;  // one exchange at a time on the device; before the mailbox's replyLock
    ReplyMailbox mailbox;
    RxRing rx[2];
    TxRing tx[2];
    // Port whose frames the transmit pump sent last: 0 (none yet), 1 or 2. Only the slot's
    // writer thread touches it.
    uint8_t lastServedPort;
};

extern HidChannel g_channels[kSlotCount];
extern CanPortBuffers g_buffers[kSlotCount];
extern std::atomic<int32_t> g_openDeviceCount;
// Counts of the performance counter per second; set by every scan, read by the writers.
extern std::atomic<double> g_perfFrequency;

// The rings of slot d, port index p (0 or 1), for the holder of that port's lock.
inline RxRing& rxRing(uint16_t d, int p) REQUIRES(g_buffers[d].rxLock[p]) {
    return g_buffers[d].rx[p];
}
inline TxRing& txRing(uint16_t d, int p) REQUIRES(g_buffers[d].txLock[p]) {
    return g_buffers[d].tx[p];
}

// The tests every call on a device begins with, in order: device number, open flag, port.
// Return 0 or the status code to give back.
inline uint32_t checkDevice(uint16_t deviceNumber) {
    if (deviceNumber >= kSlotCount) return toStatus(kErrDeviceNumber);
    if (g_channels[deviceNumber].open.load(std::memory_order_acquire) != 1)
        return toStatus(kErrNotOpen);
    return 0;
}
inline uint32_t checkDevicePort(uint16_t deviceNumber, uint8_t port) {
    if (uint32_t st = checkDevice(deviceNumber)) return st;
    if (port != 1 && port != 2) return kStatusPort;
    return 0;
}

// Clears what an earlier opening of the slot left in its rings and reply mailbox.
void resetSlotBuffers(uint16_t deviceNumber);

// Library load and unload (process attach and detach).
void libraryLoad();
void libraryUnload();

}  // namespace talvo
