// The TALVO_Ex calls of talvo_ex.h, but the scan report (scan_report.cpp).
#include <chrono>
#include <cstddef>
#include <cstring>

#include "extensions/hooks.h"
#include "extensions/state.h"
#include "frame/slots.h"
#include "stream/receive.h"
#include "stream/records.h"
#include "talvo_ex.h"
#include "transport/packet.h"

namespace talvo {
namespace {

using Clock = std::chrono::steady_clock;

// The deadline of a time-out in ms; time_point::max() for TALVO_EX_INFINITE.
Clock::time_point deadlineOf(uint32_t timeoutMs) {
    if (timeoutMs == TALVO_EX_INFINITE) return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

uint32_t checkMask(uint16_t d, uint8_t portMask) {
    if (uint32_t st = checkDevice(d)) return st;
    if (portMask == 0 || portMask > 3) return kStatusPort;
    return 0;
}

// Ports of the mask that hold a whole frame, as a mask.
uint8_t portsWithFrames(uint16_t d, uint8_t portMask) {
    uint8_t ready = 0;
    for (int p = 0; p < 2; ++p) {
        if (!(portMask & (1 << p))) continue;
        LockGuard lock(g_buffers[d].rxLock[p]);
        if (rxRing(d, p).used >= kRxRecordSize) ready |= uint8_t(1 << p);
    }
    return ready;
}

bool unplugged(const ExSlot& x) {
    return x.state.load(std::memory_order_acquire) == uint32_t(ExState::Unplugged);
}

// Copies the fields of `ours` that fit the caller's struct, whose size field stays as it is.
template <typename T>
void writeSized(T* out, const T& ours) {
    uint32_t size = out->size;
    std::memcpy(static_cast<void*>(out), &ours, size < sizeof ours ? size : sizeof ours);
    out->size = size;
}

// The port's transmit path holds nothing: ring empty, every frame taken from it written or
// lost. Whether the last write has also been confirmed is asked separately.
bool portDrained(uint16_t d, int p) {
    uint32_t used;
    {
        LockGuard lock(g_buffers[d].txLock[p]);
        used = txRing(d, p).used;
    }
    const ExPort& port = g_ex[d].port[p];
    // Taken was written under the lock just taken, so it is current; sent and lost may lag,
    // which only delays the verdict.
    uint64_t done =
        port.txSent.load(std::memory_order_acquire) + port.txLost.load(std::memory_order_acquire);
    return used == 0 && done == port.txTaken.load(std::memory_order_relaxed);
}

}  // namespace
}  // namespace talvo

using namespace talvo;

extern "C" {

TALVO_API uint32_t TALVO_ExVersion(void) {
    return TALVO_EX_VERSION;
}

TALVO_API uint32_t TALVO_ExWaitRx(uint16_t d, uint8_t portMask, uint32_t timeoutMs,
                                  uint32_t* wakeReason, uint8_t* readyMask) {
    if (uint32_t st = checkMask(d, portMask)) return st;
    ExSlot& x = g_ex[d];
    const Clock::time_point deadline = deadlineOf(timeoutMs);

    uint32_t reason;
    uint8_t ready = 0;
    x.rxWaiters.fetch_add(1);
    {
        UniqueLock lock(x.waitLock);
        const uint32_t generation = x.generation.load();
        for (;;) {
            // Frames first, so that what is left after an unplug can still be taken.
            if ((ready = portsWithFrames(d, portMask)) != 0) {
                reason = TALVO_ExWakeFrames;
                break;
            }
            if (x.closing.load() || x.generation.load() != generation) {
                reason = TALVO_ExWakeClosed;
                break;
            }
            if (unplugged(x)) {
                reason = TALVO_ExWakeUnplugged;
                break;
            }
            if (timeoutMs == 0 || Clock::now() >= deadline) {
                reason = TALVO_ExWakeTimeout;
                break;
            }
            if (deadline == Clock::time_point::max())
                x.rxCv.wait(lock.native());
            else
                x.rxCv.wait_until(lock.native(), deadline);
        }
    }
    x.rxWaiters.fetch_sub(1);
    if (wakeReason) *wakeReason = reason;
    if (readyMask) *readyMask = ready;
    return 0;
}

TALVO_API uint32_t TALVO_ExGetRxHandle(uint16_t d, uint8_t port, TALVO_ExHandle* handle) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    if (!handle) return TALVO_ErrExArgument;
    const platform::Backend& os = platform::backend();
    if (!os.createSignal || !os.signalHandle) return TALVO_ErrExNotSupported;
    ExSlot& x = g_ex[d];
    ExPort& p = x.port[port - 1];
    LockGuard lock(g_buffers[d].rxLock[port - 1]);
    if (!p.signal) {
        platform::Signal* s = os.createSignal();
        if (!s) return TALVO_ErrExResource;
        // Made in the state the port is in: frames may have waited long before.
        if (rxRing(d, port - 1).used >= kRxRecordSize) os.raiseSignal(s);
        if (unplugged(x) || x.closing.load()) os.hangUpSignal(s);
        p.signal = s;
    }
    *handle = os.signalHandle(p.signal);
    return 0;
}

TALVO_API uint32_t TALVO_ExTakeRx(uint16_t d, uint8_t port, TALVO_ExFrame* frames,
                                  uint32_t capacity, uint32_t* taken) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    if (!frames || !taken || capacity == 0) return TALVO_ErrExArgument;
    const uint32_t stride = frames[0].size;
    if (stride < sizeof(TALVO_ExFrame)) return TALVO_ErrExStructSize;

    auto* out = reinterpret_cast<uint8_t*>(frames);
    uint32_t count = 0;
    while (count < capacity) {
        RxFrame batch[kRxTakeBatch];
        uint32_t n = takeRxFrames(d, port, batch, capacity - count);
        for (uint32_t i = 0; i < n; ++i) {
            const RxFrame& r = batch[i];
            TALVO_ExFrame f;
            f.size = stride;
            f.canId = r.canId;
            f.isExtended = r.isExtended;
            f.isRtr = r.isRtr;
            f.dlc = r.dlc;
            f.dlcWordHighByte = r.dlcWordHighByte;
            std::memcpy(f.data, r.data, sizeof f.data);
            f.trailerWord1 = r.trailerWord1;
            f.trailerWord2 = r.trailerWord2;
            f.reserved = 0;
            f.hostTimeNs = r.hostTimeNs;
            std::memcpy(out + size_t(count + i) * stride, &f, sizeof f);
        }
        count += n;
        if (n < kRxTakeBatch) break;  // the ring ran empty (or the capacity is reached)
    }
    *taken = count;
    return 0;
}

TALVO_API uint32_t TALVO_ExGetClock(TALVO_ExClock* clock) {
    if (!clock) return TALVO_ErrExArgument;
    if (clock->size < sizeof(TALVO_ExClock)) return TALVO_ErrExStructSize;
    TALVO_ExClock c = {};
    c.size = uint32_t(sizeof c);
    // Read host, wall, host, and pair the wall reading with the middle of the two host ones.
    int64_t before = exHostNow();
    int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    int64_t after = exHostNow();
    c.hostTimeNs = before + (after - before) / 2;
    c.wallTimeNs = wall;
    c.offsetNs = wall - c.hostTimeNs;
    writeSized(clock, c);
    return 0;
}

TALVO_API uint32_t TALVO_ExGetCounters(uint16_t d, uint8_t port, TALVO_ExCounters* counters) {
    if (uint32_t st = checkDevicePort(d, port)) return st;
    if (!counters) return TALVO_ErrExArgument;
    // The first layout ended before rxFramesMissed: a caller built with it gets what fits.
    if (counters->size < offsetof(TALVO_ExCounters, rxFramesMissed)) return TALVO_ErrExStructSize;
    const ExSlot& x = g_ex[d];
    const ExPort& p = x.port[port - 1];
    TALVO_ExCounters c = {};
    c.size = uint32_t(sizeof c);
    c.rxFramesStored = p.rxStored.load(std::memory_order_relaxed);
    c.rxFramesDropped = p.rxDropped.load(std::memory_order_relaxed);
    c.rxPacketsMalformed = p.rxMalformed.load(std::memory_order_relaxed);
    c.txFramesAccepted = p.txAccepted.load(std::memory_order_relaxed);
    c.txFramesSent = p.txSent.load(std::memory_order_relaxed);
    c.txFramesLost = p.txLost.load(std::memory_order_relaxed);
    c.reportsWritten = x.reportsWritten.load(std::memory_order_relaxed);
    c.writeErrors = x.writeErrors.load(std::memory_order_relaxed);
    c.readErrors = x.readErrors.load(std::memory_order_relaxed);
    c.unsolicitedReplies = x.unsolicitedReplies.load(std::memory_order_relaxed);
    c.exchangeTimeouts = x.exchangeTimeouts.load(std::memory_order_relaxed);
    c.rxFramesMissed = p.rxMissed.load(std::memory_order_relaxed);
    writeSized(counters, c);
    return 0;
}

TALVO_API uint32_t TALVO_ExGetDeviceState(uint16_t d, TALVO_ExDeviceState* state) {
    if (uint32_t st = checkDevice(d)) return st;
    if (!state) return TALVO_ErrExArgument;
    if (state->size < sizeof(TALVO_ExDeviceState)) return TALVO_ErrExStructSize;
    const ExSlot& x = g_ex[d];
    TALVO_ExDeviceState s = {};
    s.size = uint32_t(sizeof s);
    if (unplugged(x)) {
        s.state = TALVO_ExStateUnplugged;
        s.reason = x.goneReason;
        s.osError = x.goneOsError;
        s.sinceNs = x.goneSince;
    } else {
        s.state = TALVO_ExStatePresent;
    }
    writeSized(state, s);
    return 0;
}

TALVO_API uint32_t TALVO_ExDrainTx(uint16_t d, uint8_t portMask, uint32_t timeoutMs) {
    if (uint32_t st = checkMask(d, portMask)) return st;
    ExSlot& x = g_ex[d];
    HidChannel& ch = g_channels[d];
    const Clock::time_point deadline = deadlineOf(timeoutMs);

    uint32_t result;
    x.txWaiters.fetch_add(1);
    {
        UniqueLock lock(x.waitLock);
        const uint32_t generation = x.generation.load();
        for (;;) {
            bool drained = true;
            for (int p = 0; p < 2 && drained; ++p)
                if (portMask & (1 << p)) drained = portDrained(d, p);
            // The last write handed to the system must also have ended: a close cancels a
            // write still in progress.
            bool writeEnded = !ch.writeInFlight.load();
            if (drained && writeEnded) {
                // Drained, but the latest write failed: say so, as the put call would, and say
                // why where the device has gone, which is what a caller acts on.
                if (!ch.writeError.load())
                    result = 0;
                else
                    result =
                        unplugged(x) ? uint32_t(TALVO_ErrExUnplugged) : toStatus(kErrWriteFailed);
                break;
            }
            if (x.closing.load() || x.generation.load() != generation) {
                result = TALVO_ErrNotOpen;
                break;
            }
            if (unplugged(x)) {
                result = TALVO_ErrExUnplugged;
                break;
            }
            if (timeoutMs == 0 || Clock::now() >= deadline) {
                result = TALVO_ErrExTimeout;
                break;
            }
            // The writer wakes this wait after every write it starts. The end of the last one
            // is seen by the reader thread, which has no hook: that step alone is looked at
            // every 100 us, and only once everything else is done.
            Clock::time_point until = deadline;
            if (drained) {
                Clock::time_point soon = Clock::now() + std::chrono::microseconds(100);
                if (soon < until) until = soon;
            }
            if (until == Clock::time_point::max())
                x.txCv.wait(lock.native());
            else
                x.txCv.wait_until(lock.native(), until);
        }
    }
    x.txWaiters.fetch_sub(1);
    return result;
}

}  // extern "C"
