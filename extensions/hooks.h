// The points where the core tells the extensions what happened: frames stored and taken,
// reports written, reads that failed, open and close, exchanges, the scan's verdicts.
//
// Each hook is called at one well-defined place and costs a few atomic operations unless
// someone waits or a handle exists. Built with TALVO_EXTENSIONS off, every hook is an empty
// inline function and the core behaves, and costs, exactly as it does without them.
#pragma once

#include <cstdint>

#include "frame/slots.h"
#include "platform/platform.h"

namespace talvo {

// Why a scan passed an interface over; the values are talvo_ex.h's TALVO_ExSkip... reasons.
enum class ExSkip : uint32_t {
    OtherDevice = 1,
    OtherCollection = 2,
    NoAccess = 3,
    Busy = 4,
    Gone = 5,
    Unreadable = 6,
    Failed = 7,
};

#if defined(TALVO_EXTENSIONS)

// ---- Device life (application thread, one at a time like open and close) -------------------
// The slot is open and its buffers are reset, before the handlers run: counters to 0, state
// present, a new generation for waiters.
void exOpened(uint16_t d);
// The open failed after exOpened (a thread could not start): the slot's state is again what
// exOpened found, so that a slot left closed does not read as present.
void exOpenUndone(uint16_t d);
// Close is about to stop the threads: waiters wake with "closed", handles hang up.
void exClosing(uint16_t d);
// The channel is closed: the handles are released.
void exClosed(uint16_t d);

// ---- Receive path -----------------------------------------------------------------------------
// The host time (ns) to stamp the frames of the report being handled with.
int64_t exHostNow();
// Under the port's receive lock, right after the ring's append of n bytes was tried.
// usedBefore is the ring's fill before the append; stamp is the report's exHostNow().
void exRxAppended(uint16_t d, uint8_t port, uint32_t usedBefore, uint32_t n, bool stored,
                  int64_t stamp) REQUIRES(g_buffers[d].rxLock[port - 1]);
// After the receive lock is released: wakes threads waiting for frames, if any.
void exRxNotify(uint16_t d);
// A stream packet for the port was dropped because its length field claims too much.
void exRxMalformed(uint16_t d, uint8_t port);
// Under the port's receive lock, after frames were taken or the ring cleared.
void exRxTaken(uint16_t d, uint8_t port) REQUIRES(g_buffers[d].rxLock[port - 1]);
// On the reader thread, once per report read (before it is handled).
void exAfterRead(uint16_t d);

// ---- Transmit path ----------------------------------------------------------------------------
void exTxAccepted(uint16_t d, uint8_t port) REQUIRES(g_buffers[d].txLock[port - 1]);
// Under the port's transmit lock: the pump took `frames` records out of the ring.
void exTxTaken(uint16_t d, uint8_t port, uint32_t frames) REQUIRES(g_buffers[d].txLock[port - 1]);
// The pump could not queue the report holding them.
void exTxQueueFailed(uint16_t d, uint8_t port, uint32_t frames);
// On the writer thread, after a write was started (ok) or failed to start. report is the
// whole report, report-ID byte first.
void exAfterWrite(uint16_t d, const uint8_t* report, bool ok);

// ---- Exchanges --------------------------------------------------------------------------------
void exExchangeWaiting(uint16_t d, bool waiting);
void exExchangeTimedOut(uint16_t d);
// Whether the device state says unplugged: no reply can come any more.
bool exUnplugged(uint16_t d);
// On the reader thread: a reply arrived.
void exReplyArrived(uint16_t d);
// TALVO_GetCANRxFramePerSec read the module's count of its last whole second.
void exRxRateReported(uint16_t d, uint8_t port, uint16_t framesPerSecond);

// ---- Scan report --------------------------------------------------------------------------------
// A scan began; started: whether the system's enumeration could start.
void exScanBegin(bool started);
// path may be null (its path could not be had). failure: what the backend recorded, or null.
void exScanSkipped(const char* path, ExSkip reason, const platform::Failure* failure,
                   uint16_t usagePage = 0, uint16_t usage = 0);
// A probe failed to open: classified by the backend's failure record.
void exScanProbeFailed(const char* path);
void exScanListed(const char* path, uint32_t serialNumber);
// TALVO_OpenDevice's outcome for the path, logged under TALVO_DEBUG.
void exOpenResult(const char* path, bool ok);

#else

inline void exOpened(uint16_t) {}
inline void exOpenUndone(uint16_t) {}
inline void exClosing(uint16_t) {}
inline void exClosed(uint16_t) {}
inline int64_t exHostNow() {
    return 0;
}
inline void exRxAppended(uint16_t, uint8_t, uint32_t, uint32_t, bool, int64_t) {}
inline void exRxNotify(uint16_t) {}
inline void exRxMalformed(uint16_t, uint8_t) {}
inline void exRxTaken(uint16_t, uint8_t) {}
inline void exAfterRead(uint16_t) {}
inline void exTxAccepted(uint16_t, uint8_t) {}
inline void exTxTaken(uint16_t, uint8_t, uint32_t) {}
inline void exTxQueueFailed(uint16_t, uint8_t, uint32_t) {}
inline void exAfterWrite(uint16_t, const uint8_t*, bool) {}
inline void exExchangeWaiting(uint16_t, bool) {}
inline void exExchangeTimedOut(uint16_t) {}
inline bool exUnplugged(uint16_t) {
    return false;
}
inline void exReplyArrived(uint16_t) {}
inline void exRxRateReported(uint16_t, uint8_t, uint16_t) {}
inline void exScanBegin(bool) {}
inline void exScanSkipped(const char*, ExSkip, const platform::Failure*, uint16_t = 0,
                          uint16_t = 0) {}
inline void exScanProbeFailed(const char*) {}
inline void exScanListed(const char*, uint32_t) {}
inline void exOpenResult(const char*, bool) {}

#endif

}  // namespace talvo
