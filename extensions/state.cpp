// The hooks the core calls, and the per-slot state they keep.
#include "extensions/state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "extensions/hooks.h"
#include "talvo_ex.h"
#include "transport/channel.h"
#include "transport/packet.h"

namespace talvo {

// Static storage starts zeroed, so a slot never opened has state 0, which is neither Present nor
// Unplugged. Ports are numbered 1 and 2 in the hooks' arguments but 0 and 1 in the arrays, hence
// the port - 1 in the hooks below.
ExSlot g_ex[kSlotCount];

namespace {

std::atomic<bool> g_debug{false};

// Hangs up the port's signal under its receive lock.
void hangUp(uint16_t d, int p) {
    const platform::Backend& os = platform::backend();
    LockGuard lock(g_buffers[d].rxLock[p]);
    // A port has no signal until a handle is asked for, and a backend may leave an entry of its
    // function table null; either case makes this a no-op. The lock keeps exClosed from destroying
    // the signal between the test and the call.
    if (g_ex[d].port[p].signal && os.hangUpSignal) os.hangUpSignal(g_ex[d].port[p].signal);
}

}  // namespace

int64_t exCounterToNs(int64_t counter, int64_t frequency) {
    if (frequency == 1000000000 || frequency <= 0) return counter;
    // Whole seconds and the remainder are scaled apart, because counter * 1000000000 overflows 64
    // bits once the counter passes about 9.2e9, some 15 minutes at 10 MHz. At that frequency a
    // counter of 25000003 gives 2 * 1000000000 plus 5000003 * 1000000000 / 10000000 = 500000300,
    // so 2500000300 ns.
    return counter / frequency * 1000000000 + counter % frequency * 1000000000 / frequency;
}

int64_t exHostNow() {
    const platform::Backend& os = platform::backend();
    return exCounterToNs(os.perfCounter(), os.perfFrequency());
}

// Callers make their change first and wake afterwards, so a waiter that counts itself in later
// finds the change already made. Call it without waitLock, which it takes itself, and without a
// ring lock, which comes after waitLock in the lock order.
void exWake(ExSlot& x, std::condition_variable& cv, std::atomic<int32_t>& waiters) {
    if (waiters.load() == 0) return;
    // Taking the lock orders this wake after a waiter's last look, which it makes holding it.
    { LockGuard lock(x.waitLock); }
    cv.notify_all();
}

uint32_t exReasonCode(platform::FailReason r) {
    switch (r) {
        case platform::FailReason::None:
            return TALVO_ExReasonNone;
        case platform::FailReason::NoAccess:
            return TALVO_ExReasonNoAccess;
        case platform::FailReason::Busy:
            return TALVO_ExReasonBusy;
        case platform::FailReason::Gone:
            return TALVO_ExReasonGone;
        case platform::FailReason::Io:
            return TALVO_ExReasonIo;
        case platform::FailReason::Resource:
            return TALVO_ExReasonResource;
        default:
            return TALVO_ExReasonOther;
    }
}

void exDeclareGone(uint16_t d, const platform::Failure& why) {
    ExSlot& x = g_ex[d];
    {
        LockGuard lock(x.goneLock);
        // A read and a write can both report the same unplug; the later caller leaves here, so the
        // first reason and time stand and the handles are hung up once.
        if (x.state.load() == uint32_t(ExState::Unplugged)) return;
        // A failure without a recorded reason is stored as Gone, so that an unplugged slot does
        // not show reason None.
        x.goneReason = why.reason == platform::FailReason::None ? uint32_t(TALVO_ExReasonGone)
                                                                : exReasonCode(why.reason);
        x.goneOsError = why.osError;
        x.goneSince = exHostNow();
        // Stored last, with release: whoever reads Unplugged through an acquire load, as
        // exUnplugged does, also sees the three fields above.
        x.state.store(uint32_t(ExState::Unplugged), std::memory_order_release);
    }
    char text[160];
    exDebug("device %u: unplugged: %s", unsigned(d), exFailureText(why, text, sizeof text));
    // From here on goneLock is released, since hangUp takes the receive locks and exWake takes
    // waitLock, and goneLock is not held together with another lock. The state is already
    // Unplugged, so a thread woken here finds the reason for its wake.
    hangUp(d, 0);
    hangUp(d, 1);
    exWake(x, x.rxCv, x.rxWaiters);
    exWake(x, x.txCv, x.txWaiters);
}

// ---- Device life --------------------------------------------------------------------------------

void exOpened(uint16_t d) {
    ExSlot& x = g_ex[d];
    const int64_t now = exHostNow();
    // The snapshot has to come before the resets below, or exOpenUndone would put back the cleared
    // values.
    x.beforeOpen = {x.state.load(), x.goneReason, x.goneOsError, x.goneSince, x.closing.load()};
    for (int i = 0; i < 2; ++i) {
        ExPort& p = x.port[i];
        {
            LockGuard lock(g_buffers[d].rxLock[i]);
            p.loss.reset(now);
        }
        p.rxMissed = 0;
        p.rxStored = 0;
        p.rxDropped = 0;
        p.rxMalformed = 0;
        p.txAccepted = 0;
        p.txSent = 0;
        p.txLost = 0;
        p.txTaken = 0;
    }
    x.reportsWritten = 0;
    x.writeErrors = 0;
    x.readErrors = 0;
    x.unsolicitedReplies = 0;
    x.exchangeTimeouts = 0;
    x.goneReason = 0;
    x.goneOsError = 0;
    x.goneSince = 0;
    x.exchangeWaiting = false;
    x.lastWriteFailed = false;
    x.state.store(uint32_t(ExState::Present), std::memory_order_release);
    {
        // Both change under waitLock, so a waiter sees them together. The raised generation ends a
        // wait left over from an earlier opening, which would otherwise find closing false again
        // and sleep on.
        LockGuard lock(x.waitLock);
        x.closing = false;
        x.generation.fetch_add(1);
    }
}

// Puts back the device state that exOpened saved. The counters stay at zero and the generation
// stays raised. As in exDeclareGone, the reason fields are written before the state that publishes
// them.
void exOpenUndone(uint16_t d) {
    ExSlot& x = g_ex[d];
    x.goneReason = x.beforeOpen.goneReason;
    x.goneOsError = x.beforeOpen.goneOsError;
    x.goneSince = x.beforeOpen.goneSince;
    x.state.store(x.beforeOpen.state, std::memory_order_release);
    LockGuard lock(x.waitLock);
    x.closing = x.beforeOpen.closing;
}

void exClosing(uint16_t d) {
    ExSlot& x = g_ex[d];
    {
        // Set under waitLock so that a waiter cannot test the flag, miss the change and then sleep
        // through the notify. The hang-ups below reach those who wait on a port's signal instead
        // of a condition variable.
        LockGuard lock(x.waitLock);
        x.closing = true;
    }
    x.rxCv.notify_all();
    x.txCv.notify_all();
    hangUp(d, 0);
    hangUp(d, 1);
}

void exClosed(uint16_t d) {
    const platform::Backend& os = platform::backend();
    for (int p = 0; p < 2; ++p) {
        LockGuard lock(g_buffers[d].rxLock[p]);
        ExPort& port = g_ex[d].port[p];
        // The signal is destroyed and its pointer cleared under one hold of the receive lock, so
        // exRxAppended and exRxTaken find either a live signal or null.
        if (port.signal && os.destroySignal) os.destroySignal(port.signal);
        port.signal = nullptr;
    }
}

// ---- Receive path -------------------------------------------------------------------------------

void exRxAppended(uint16_t d, uint8_t port, uint32_t usedBefore, uint32_t n, bool stored,
                  int64_t stamp) {
    // Needs the port's receive lock held: it guards the signal and the loss estimate, and it makes
    // bump's separate load and store enough. Waiters are not woken here but in exRxNotify, because
    // waitLock may not be taken under a ring lock.
    ExPort& p = g_ex[d].port[port - 1];
    if (n == 0) return;
    if (!stored) {
        // Sizes are in bytes, and a started record counts as a whole one: if records were 16
        // bytes, 40 dropped bytes would make (40 + 15) / 16 = 3.
        const uint32_t dropped = (n + kRxRecordSize - 1) / kRxRecordSize;
        bump(p.rxDropped, dropped);
        p.loss.arrived(stamp, dropped);
        return;
    }
    // The records this append completed.
    uint32_t whole = (usedBefore + n) / kRxRecordSize - usedBefore / kRxRecordSize;
    // An append may end inside a record, so the records are counted as a difference of totals.
    // With 16-byte records, 10 bytes already used and 40 added give 50 / 16 - 10 / 16 = 3 - 0 = 3;
    // the 2 bytes left over count once a later append completes them.
    if (whole > 0) {
        bump(p.rxStored, whole);
        p.loss.arrived(stamp, whole);
        if (p.signal) {
            const platform::Backend& os = platform::backend();
            if (os.raiseSignal) os.raiseSignal(p.signal);
        }
    }
}

void exRxNotify(uint16_t d) {
    ExSlot& x = g_ex[d];
    exWake(x, x.rxCv, x.rxWaiters);
}

void exRxMalformed(uint16_t d, uint8_t port) {
    g_ex[d].port[port - 1].rxMalformed.fetch_add(1, std::memory_order_relaxed);
}

void exRxTaken(uint16_t d, uint8_t port) {
    ExPort& p = g_ex[d].port[port - 1];
    // The signal stays raised while a whole record remains; a partial one does not count. The
    // caller holds the port's receive lock, so no append can raise the signal between this look
    // and the lowering.
    if (!p.signal || rxRing(d, port - 1).used >= kRxRecordSize) return;
    const platform::Backend& os = platform::backend();
    if (os.lowerSignal) os.lowerSignal(p.signal);
}

void exAfterRead(uint16_t d) {
    const platform::Backend& os = platform::backend();
    if (!os.readFailed || !g_channels[d].device) return;
    platform::Failure why = {};
    // False means there is no failure to report, and the read is not counted as an error.
    if (!os.readFailed(g_channels[d].device, &why)) return;
    g_ex[d].readErrors.fetch_add(1, std::memory_order_relaxed);
    char text[160];
    exDebug("device %u: read failed: %s", unsigned(d), exFailureText(why, text, sizeof text));
    // Other reasons are counted and logged but leave the device Present; exAfterWrite draws the
    // same line.
    if (why.reason == platform::FailReason::Gone) exDeclareGone(d, why);
}

// ---- Transmit path ------------------------------------------------------------------------------

// The transmit counters: accepted and taken under the port's transmit lock, sent and lost on
// the writer thread alone. Sent and lost are stored with release, so that a drain that sees
// them sees the write-in-flight mark set before them.
void exTxAccepted(uint16_t d, uint8_t port) {
    bump(g_ex[d].port[port - 1].txAccepted, 1);
}

void exTxTaken(uint16_t d, uint8_t port, uint32_t frames) {
    bump(g_ex[d].port[port - 1].txTaken, frames);
}

// These frames were already counted as taken but will not reach the writer. Without counting them
// as lost, sent + lost would never catch up with taken and a drain could not finish.
void exTxQueueFailed(uint16_t d, uint8_t port, uint32_t frames) {
    ExSlot& x = g_ex[d];
    bump(x.port[port - 1].txLost, frames, std::memory_order_release);
    exWake(x, x.txCv, x.txWaiters);
}

void exAfterWrite(uint16_t d, const uint8_t* report, bool ok) {
    ExSlot& x = g_ex[d];
    uint8_t port = streamPortOf(report);
    // A report that carries no stream frames has port 0 and touches no port counter. Otherwise its
    // frames share one fate: all go to sent or all to lost.
    uint32_t frames = port ? payloadLengthOf(report) / kTxRecordSize : 0;
    if (ok) {
        bump(x.reportsWritten, 1);
        if (port) bump(x.port[port - 1].txSent, frames, std::memory_order_release);
        x.lastWriteFailed.store(false, std::memory_order_relaxed);
    } else {
        bump(x.writeErrors, 1);
        if (port) bump(x.port[port - 1].txLost, frames, std::memory_order_release);
        // Stays at reason None if the backend cannot tell the cause, and then the failure does not
        // count as an unplug.
        platform::Failure why = {};
        const platform::Backend& os = platform::backend();
        if (os.lastFailure) os.lastFailure(&why);
        // A run of failures is logged once: a writer on a dead device fails every cycle.
        if (!x.lastWriteFailed.exchange(true, std::memory_order_relaxed)) {
            char text[160];
            exDebug("device %u: write failed: %s", unsigned(d),
                    exFailureText(why, text, sizeof text));
        }
        if (why.reason == platform::FailReason::Gone) exDeclareGone(d, why);
    }
    exWake(x, x.txCv, x.txWaiters);
}

// ---- Exchanges ----------------------------------------------------------------------------------

void exExchangeWaiting(uint16_t d, bool waiting) {
    // The time is stored before the flag, so it is in place by the time a reply can be matched to
    // this exchange.
    if (waiting) g_ex[d].exchangeAskedNs.store(exHostNow(), std::memory_order_relaxed);
    g_ex[d].exchangeWaiting.store(waiting);
}

void exExchangeTimedOut(uint16_t d) {
    g_ex[d].exchangeTimeouts.fetch_add(1, std::memory_order_relaxed);
}

// The acquire load pairs with the release in exDeclareGone: after a true result the slot's gone
// fields may be read.
bool exUnplugged(uint16_t d) {
    return g_ex[d].state.load(std::memory_order_acquire) == uint32_t(ExState::Unplugged);
}

void exRxRateReported(uint16_t d, uint8_t port, uint16_t framesPerSecond) {
    ExPort& p = g_ex[d].port[port - 1];
    const int64_t askedNs = g_ex[d].exchangeAskedNs.load(std::memory_order_relaxed);
    const int64_t replyNs = g_ex[d].lastReplyNs.load(std::memory_order_relaxed);
    uint64_t missed;
    int64_t phase;
    {
        // The estimator takes the ask and reply times as the bounds of the module's answer. Its
        // results are copied out under the lock, and the log line is written after release so that
        // output to stderr does not hold up the receive path.
        LockGuard lock(g_buffers[d].rxLock[port - 1]);
        p.loss.reported(askedNs, replyNs, framesPerSecond);
        missed = p.loss.missed();
        phase = p.loss.phaseMs();
    }
    p.rxMissed.store(missed, std::memory_order_relaxed);
    exDebug(
        "device %u port %u: the module counted %u frames in its last second (reply at %lld "
        "ms); %llu missed so far (its seconds begin %lld ms into the host's)",
        unsigned(d), unsigned(port), unsigned(framesPerSecond), (long long)(replyNs / 1000000),
        (unsigned long long)missed, (long long)phase);
}

void exReplyArrived(uint16_t d) {
    g_ex[d].lastReplyNs.store(exHostNow(), std::memory_order_relaxed);
    // Only the first reply an exchange waits for is its own; a second one is as unasked as a
    // reply with no exchange at all.
    if (!g_ex[d].exchangeWaiting.exchange(false))
        g_ex[d].unsolicitedReplies.fetch_add(1, std::memory_order_relaxed);
}

// ---- Debug log ----------------------------------------------------------------------------------

void exDebugRefresh() {
    const char* v = std::getenv("TALVO_DEBUG");
    // Any other text turns logging on, "false" and "00" included.
    g_debug.store(v && *v && std::strcmp(v, "0") != 0, std::memory_order_relaxed);
}

bool exDebugOn() {
    return g_debug.load(std::memory_order_relaxed);
}

void exDebug(const char* format, ...) {
    // Arguments are evaluated before this test, so a caller's exFailureText runs even with logging
    // off. Lines are cut at 1023 characters.
    if (!exDebugOn()) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // One write per line, so that lines of several threads do not interleave.
    std::fprintf(stderr, "talvo: %s\n", line);
}

// A Gone failure of call "read" with error 5 on /dev/hidraw3 reads "device gone (read error 5,
// /dev/hidraw3)". The size must be at least 1, as strlen below needs a terminated buffer.
const char* exFailureText(const platform::Failure& f, char* buf, size_t size) {
    const char* what = "failure";
    switch (f.reason) {
        case platform::FailReason::None:
            what = "no reason recorded";
            break;
        case platform::FailReason::NoAccess:
            what = "no access";
            break;
        case platform::FailReason::Busy:
            what = "in use by another opener";
            break;
        case platform::FailReason::Gone:
            what = "device gone";
            break;
        case platform::FailReason::Io:
            what = "I/O error";
            break;
        case platform::FailReason::Resource:
            what = "out of resources";
            break;
        case platform::FailReason::Other:
            break;
    }
    int n = std::snprintf(buf, size, "%s (", what);
    if (n > 0 && size_t(n) < size) exFailureDetail(f, buf + n, size - size_t(n));
    // Measured again because exFailureDetail returns the buffer, not a length. The closing bracket
    // is left out when the text already fills the buffer.
    n = int(std::strlen(buf));
    if (size_t(n) + 1 < size) std::snprintf(buf + n, size - size_t(n), ")");
    return buf;
}

const char* exFailureDetail(const platform::Failure& f, char* buf, size_t size) {
    int n = std::snprintf(buf, size, "%s error %d", f.call ? f.call : "system", int(f.osError));
    // snprintf returns the length it wanted, not what it wrote, so n can pass size after a cut.
    // Testing it before each part keeps buf + n inside the buffer and size - n from wrapping. An
    // empty node or a zero holderPid adds nothing.
    if (n > 0 && size_t(n) < size && f.node[0])
        n += std::snprintf(buf + n, size - size_t(n), ", %.64s", f.node);
    if (n > 0 && size_t(n) < size && f.holderPid)
        std::snprintf(buf + n, size - size_t(n), ", held by process %u", unsigned(f.holderPid));
    return buf;
}

}  // namespace talvo
