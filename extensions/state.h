// What the extensions keep per device slot, beside the slot table: counters, the device state,
// the ports' signals, and what waiters sleep on. (The host stamps of the receive rings are
// stream/'s, beside the rings.)
// Static storage, like the slot table; nothing here is allocated at run time but the signals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>

#include "extensions/rx_loss.h"
#include "frame/slots.h"
#include "platform/platform.h"
#include "stream/ring.h"

namespace talvo {

struct ExPort {
    std::atomic<uint64_t> rxStored, rxDropped, rxMalformed;
    std::atomic<uint64_t> txAccepted, txSent, txLost;
    // Frames the pump took out of the transmit ring; drained once sent + lost reach it.
    std::atomic<uint64_t> txTaken;
    // Guarded by the port's receive lock: made by the first handle call after an open.
    platform::Signal* signal;
    // Frames lost before the library, from the module's counts per second. Guarded by the
    // port's receive lock; rxMissed is its estimate, for readers without the lock.
    RxLossEstimator loss;
    std::atomic<uint64_t> rxMissed;
};

enum class ExState : uint32_t { Present = 1, Unplugged = 2 };

struct ExSlot {
    ExPort port[2];
    std::atomic<uint64_t> reportsWritten, writeErrors, readErrors;
    std::atomic<uint64_t> unsolicitedReplies, exchangeTimeouts;

    std::atomic<uint32_t> state;  // ExState
    // Written before `state` turns Unplugged (release), read after it (acquire).
    uint32_t goneReason;  // TALVO_ExReason...
    int32_t goneOsError;
    int64_t goneSince;
    Mutex goneLock;  // one thread declares the unplug; taken with no other lock held

    std::atomic<bool> exchangeWaiting;
    std::atomic<int64_t> lastReplyNs;      // host time the latest reply was read
    std::atomic<int64_t> exchangeAskedNs;  // host time the latest exchange began, before its send
    std::atomic<bool> lastWriteFailed;     // for logging the first failure of a run only

    // Waiters sleep on these under waitLock; closing and a new generation end their waits.
    // Before the rings' locks: a waiter looks at the rings holding it.
    Mutex waitLock;
    std::condition_variable rxCv, txCv;
    std::atomic<int32_t> rxWaiters, txWaiters;
    std::atomic<bool> closing;
    std::atomic<uint32_t> generation;

    // What exOpened replaced, for exOpenUndone to put back when the open fails after it.
    struct {
        uint32_t state, goneReason;
        int32_t goneOsError;
        int64_t goneSince;
        bool closing;
    } beforeOpen;
};

extern ExSlot g_ex[kSlotCount];

// Adds n to a counter that only one thread at a time writes (the writer thread, or the holder
// of the ring's lock): a load and a store, without the locked instruction of fetch_add, which
// would cost the put call a third of its time.
inline void bump(std::atomic<uint64_t>& counter, uint64_t n,
                 std::memory_order order = std::memory_order_relaxed) {
    counter.store(counter.load(std::memory_order_relaxed) + n, order);
}

// Host monotonic time in ns from the backend's performance counter.
int64_t exCounterToNs(int64_t counter, int64_t frequency);

// Records an unplug (first one wins), hangs the handles up and wakes every waiter.
void exDeclareGone(uint16_t d, const platform::Failure& why);

// Wakes the waiters of one kind, if any.
void exWake(ExSlot& x, std::condition_variable& cv, std::atomic<int32_t>& waiters);

// TALVO_DEBUG logging: on when TALVO_DEBUG is set to anything but "" or "0"; the environment is
// read again at each scan and open.
void exDebugRefresh();
bool exDebugOn();
void exDebug(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// "no access (EACCES 13, open /dev/hidraw3)"-style text of a failure, into buf.
const char* exFailureText(const platform::Failure& f, char* buf, size_t size);
// The same without the reason: "open error 13, /dev/hidraw3".
const char* exFailureDetail(const platform::Failure& f, char* buf, size_t size);
uint32_t exReasonCode(platform::FailReason r);

}  // namespace talvo
