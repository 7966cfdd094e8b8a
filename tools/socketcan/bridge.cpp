#include "tools/socketcan/bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "talvo.h"
#include "talvo_ex.h"

namespace talvo::socketcan {
namespace {

// While the transmit ring is full, how soon to try again: the module takes 30 frames a
// millisecond and the ring holds 127, but a millisecond's sleep is often two on a busy or
// emulated machine, and the writer then finds the ring empty (measured in the VM with --vcan:
// 10,200 frames/s at 1 ms, against 11,600 for the library alone).
constexpr int64_t kHeldNs = 250'000;
// Otherwise the bridge sleeps in poll() on the kernel's descriptor and the library's receive
// handle; this bounds how late it sees the stop flag and the drop counters.
constexpr int kIdleMs = 100;
// While the kernel's side of the pty is full, how soon to try writing again. The wait cannot be
// left to POLLOUT: slcan takes the bytes off the pty without a read, and nothing then wakes the
// writer, so poll() would sleep its whole time-out with room long there. That held the module's
// frames to one pty buffer per 100 ms, about 10,000 frames/s, whenever they came faster than
// that (a backlog after an overload drained at that rate).
constexpr int64_t kFullNs = 250'000;
constexpr int64_t kCountersEveryNs = 100'000'000;
constexpr int64_t kDropLogEveryNs = 1'000'000'000;
// Frames taken from the ring per look, so that a flood in one direction leaves turns for the
// other and for commands.
constexpr size_t kTakeBatch = 256;
// The longest slcan error line the bridge writes: "e2oO\r". 'o' is a receive overrun, 'O' a
// transmit one; the kernel counts each kind once per line, however often it is repeated there,
// and makes one error frame of each line.
constexpr size_t kErrorLine = 5;
// How long the bridge keeps looking for the next frame of a stream from the kernel.
constexpr int64_t kStreamSpinNs = 50'000;

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

PortBridge::PortBridge(ModuleLink& module, uint8_t port, int fd, std::string name, LogSink log,
                       KernelSide side)
    : module_(module),
      port_(port),
      fd_(fd),
      name_(std::move(name)),
      log_(log),
      side_(side),
      record_(side == KernelSide::Slcan ? slcan::kMaxFrameLine : sizeof(can_frame)) {}

uint32_t PortBridge::applyBitrate(ModuleLink& module, uint8_t port, uint32_t bitrate) {
    uint32_t sp = module.samplePoint;
    if (bitrate == 0 && sp == 0) return 0;
    uint32_t curBitrate = 0, curSp = 0;
    if (bitrate == 0 || sp == 0) {
        if (uint32_t st = TALVO_GetCANBaudSP(module.device, port, &curBitrate, &curSp)) return st;
        if (bitrate == 0) bitrate = curBitrate;
        if (sp == 0) sp = curSp;
    }
    return TALVO_SetCANBaudSP(module.device, port, bitrate, sp);
}

void PortBridge::handleCommand(const slcan::Item& item) {
    char line[160];
    switch (item.command) {
        case 'O':
        case 'L': {
            // 'L' opens listen-only: the kernel itself then sends nothing, and the interface
            // receives as usual. Frames the port heard while the interface was down are not
            // the interface's, and neither are the drops the library counted meanwhile.
            std::lock_guard lock(module_.lock);
            closesAccounted_ = module_.closes;  // what an earlier open lost is not its
            if (module_.online) {
                TALVO_ClearCANRxBuf(module_.device, port_);
                TALVO_ExCounters c{};
                c.size = sizeof c;
                if (TALVO_ExGetCounters(module_.device, port_, &c) == 0) {
                    countersGeneration_ = module_.generation;
                    seenRxDropped_ = c.rxFramesDropped;
                    seenTxLost_ = c.txFramesLost;
                    seenRxMissed_ = c.rxFramesMissed;
                }
            }
            rxOverrun_ = txOverrun_ = false;
            unloggedRx_ = unloggedTx_ = unloggedMissed_ = unloggedLate_ = 0;
            seenLate_ = counters_.rxTooLate.load(std::memory_order_relaxed);
            open_.store(true);
            return;
        }
        case 'C':
            // The kernel closes the channel as the interface goes down, which the daemon does
            // right after closing an unplugged module: what that close left is the channel's.
            checkCounters(true);
            open_.store(false);
            return;
        case 'S': {
            if (item.argumentLength != 1 || item.argument[0] < '0' || item.argument[0] > '8') {
                std::snprintf(line, sizeof line, "%s: bit rate command S%s is not one of S0 to S8",
                              name_.c_str(), item.argument);
                log_(line);
                counters_.refusedSettings.fetch_add(1);
                return;
            }
            const uint32_t bitrate = slcan::kBitrates[item.argument[0] - '0'];
            bitrate_.store(bitrate);
            std::lock_guard lock(module_.lock);
            if (!module_.online) return;  // applied when the module is back
            if (uint32_t st = applyBitrate(module_, port_, bitrate)) {
                std::snprintf(line, sizeof line,
                              "%s: the module refused bit rate %u (status 0x%X); the port keeps "
                              "its setting",
                              name_.c_str(), bitrate, st);
                log_(line);
                counters_.refusedSettings.fetch_add(1);
            } else {
                std::snprintf(line, sizeof line, "%s: bit rate %u", name_.c_str(), bitrate);
                log_(line);
            }
            return;
        }
        default:
            // Status flags ('F', which the kernel asks for with bus-error reporting on),
            // version and serial queries, timestamps: the module has no answer to give that
            // would be better than silence, which the kernel does not wait for.
            return;
    }
}

// What a put's status means for its frame; the module lock is held. TALVO_ErrWriteFailed tells
// of an earlier report, and the frame is stored all the same when the ring had room: then it is
// the library's to send or to count as lost, and counting it here as well would count it twice
// (or as lost when it arrives, once the writes recover). Whether it was stored shows in the
// ring's count of frames taken in, which only this bridge's puts raise. Not stored, the ring
// is full, and the frame waits as it would for TALVO_ErrTxFull.
uint32_t PortBridge::settlePut(uint32_t st) {
    if (acceptedGeneration_ != module_.generation) {
        acceptedGeneration_ = module_.generation;  // an open counts from 0
        knownAccepted_ = 0;
    }
    if (st == 0) {
        ++knownAccepted_;
        return 0;
    }
    if (st != TALVO_ErrWriteFailed) return st;
    TALVO_ExCounters c{};
    c.size = sizeof c;
    if (TALVO_ExGetCounters(module_.device, port_, &c) != 0) return st;
    const bool stored = c.txFramesAccepted > knownAccepted_;
    knownAccepted_ = c.txFramesAccepted;
    return stored ? 0 : TALVO_ErrTxFull;
}

// Carries out parsed lines in order until the transmit ring refuses a frame. Returns whether
// everything pending went out.
bool PortBridge::pushPending() {
    // The module lock is held across a few frames in a row rather than taken for each: half
    // the cost of a frame when the interface streams; few enough that the other port's
    // bridge never waits long.
    constexpr int kFramesPerHold = 32;
    std::unique_lock<std::mutex> lock(module_.lock, std::defer_lock);
    int held = 0;
    while (pendingCount_ > 0) {
        const slcan::Item& item = pending_[pendingHead_];
        if (item.kind == slcan::Item::FrameLine) {
            if (held == kFramesPerHold) {
                lock.unlock();
                held = 0;
            }
            if (!lock.owns_lock()) lock.lock();
            ++held;
            uint32_t st;
            if (!module_.online || module_.closing) {
                st = TALVO_ErrNotOpen;
            } else {
                const slcan::Frame& f = item.frame;
                st = TALVO_SetCANTxMsg(module_.device, port_, f.extended, f.id, f.remote, f.dlc,
                                       f.data);
                st = settlePut(st);
            }
            // Held; the module drains the ring (or its writer fails out what it holds, and the
            // library counts those).
            if (st == TALVO_ErrTxFull) return false;
            if (st == 0) {
                counters_.toModule.fetch_add(1, std::memory_order_relaxed);
            } else {
                // The module is away or its writes fail: the frame has nowhere to go.
                counters_.lostToModule.fetch_add(1, std::memory_order_relaxed);
                if (!offlineLogged_) {
                    lock.unlock();
                    held = 0;
                    char line[160];
                    std::snprintf(line, sizeof line,
                                  "%s: frames from the interface are lost: the module takes "
                                  "none (status 0x%X)",
                                  name_.c_str(), st);
                    log_(line);
                    offlineLogged_ = true;
                }
            }
        } else {
            if (lock.owns_lock()) lock.unlock();
            held = 0;
            if (item.kind == slcan::Item::Command)
                handleCommand(item);
            else
                counters_.badLines.fetch_add(1, std::memory_order_relaxed);
        }
        pendingHead_ = (pendingHead_ + 1) % kPending;
        --pendingCount_;
    }
    return true;
}

// Reads what the kernel sent while nothing is held back, up to kTakeBatch lines a call, so that
// a steady stream from the kernel still leaves turns for the module's frames and the stop flag.
// Returns false when the descriptor is gone.
bool PortBridge::readKernel() {
    if (side_ == KernelSide::RawSocket) return readSocket();
    // At most kPending lines fit in this many bytes: the shortest line is one letter and '\r'.
    char buffer[2 * kPending];
    int64_t lastData = 0;
    size_t lines = 0;
    while (pendingCount_ == 0 && lines < kTakeBatch) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            // slcan hands over one frame per read of the pty and writes the next only after
            // it (it stops the interface's queue until then). Mid-stream the next one comes
            // within microseconds: look again for a moment rather than sleep and be woken for
            // each frame. The look asks how much is waiting instead of reading: a read of an
            // empty pty waits for the kernel's buffer worker and queues a barrier behind it,
            // which slows the very worker that brings the next frame (twice the frames per
            // second this way, measured on a pty).
            if (lastData == 0) return true;
            int waiting = 0;
            while (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting <= 0 &&
                   monotonicNs() - lastData < kStreamSpinNs)
                sched_yield();
            if (waiting <= 0) return true;
            continue;
        }
        lastData = monotonicNs();
        lines += parser_.feed(buffer, size_t(n), [this](const slcan::Item& item) {
            pending_[(pendingHead_ + pendingCount_) % kPending] = item;
            ++pendingCount_;
        });
        if (!pushPending()) return true;
    }
    return true;
}

// The same for a CAN_RAW socket: frames other programs sent on the interface, a batch per call.
bool PortBridge::readSocket() {
    constexpr size_t kBatch = 64;
    static_assert(kBatch <= kPending);
    can_frame frames[kBatch];
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    size_t got = 0;
    while (pendingCount_ == 0 && got < kTakeBatch) {
        for (size_t i = 0; i < kBatch; ++i) {
            iov[i] = {&frames[i], sizeof frames[i]};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENETDOWN;
        }
        if (n == 0) return false;
        for (int i = 0; i < n; ++i) {
            const can_frame& c = frames[i];
            slcan::Item item;
            if (messages[i].msg_len != sizeof c) {
                counters_.badLines.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            if (c.can_id & CAN_ERR_FLAG) continue;  // another program's error frame: not for a bus
            item.kind = slcan::Item::FrameLine;
            item.frame.extended = (c.can_id & CAN_EFF_FLAG) != 0;
            item.frame.remote = (c.can_id & CAN_RTR_FLAG) != 0;
            item.frame.id = c.can_id & (item.frame.extended ? CAN_EFF_MASK : CAN_SFF_MASK);
            item.frame.dlc = c.len > 8 ? 8 : c.len;
            std::memcpy(item.frame.data, c.data, 8);
            pending_[(pendingHead_ + pendingCount_) % kPending] = item;
            ++pendingCount_;
        }
        got += size_t(n);
        if (!pushPending() || size_t(n) < kBatch) return true;
    }
    return true;
}

void PortBridge::dropWaitHandle() {
    if (waitFd_ >= 0) ::close(waitFd_);
    waitFd_ = -1;
    waitHungUp_ = false;
}

// Drops the oldest frames of the port's receive ring while it holds more than the backlog
// limit, a batch per hold of the module lock, so that the other port's bridge waits no longer
// than for a take.
void PortBridge::trimBacklog() {
    if (backlogLimit_ == 0) return;
    TALVO_ExFrame frames[kTakeBatch];
    uint64_t dropped = 0;
    for (;;) {
        std::lock_guard lock(module_.lock);
        uint32_t waiting = 0;
        if (!module_.online || TALVO_GetCANRxMsgCount(module_.device, port_, &waiting) != 0 ||
            waiting <= backlogLimit_)
            break;
        const uint32_t excess = waiting - backlogLimit_;
        uint32_t taken = 0;
        frames[0].size = sizeof(TALVO_ExFrame);
        if (TALVO_ExTakeRx(module_.device, port_, frames,
                           uint32_t(excess < kTakeBatch ? excess : kTakeBatch), &taken) != 0 ||
            taken == 0)
            break;
        dropped += taken;
    }
    // Reported with the library's drops, at the next look at the counters.
    if (dropped) counters_.rxTooLate.fetch_add(dropped, std::memory_order_relaxed);
}

// Takes frames from the port's receive ring into the output buffer, as many as fit. Also keeps
// the wait handle to the device that is open now.
size_t PortBridge::takeFromModule() {
    trimBacklog();
    TALVO_ExFrame frames[kTakeBatch];
    uint32_t taken = 0;
    {
        std::lock_guard lock(module_.lock);
        if (!module_.online) {
            dropWaitHandle();
            return 0;
        }
        offlineLogged_ = false;
        if (waitFd_ < 0 || waitGeneration_ != module_.generation) {
            dropWaitHandle();
            TALVO_ExHandle h = -1;
            if (TALVO_ExGetRxHandle(module_.device, port_, &h) == 0)
                waitFd_ = ::fcntl(int(h), F_DUPFD_CLOEXEC, 0);
            waitGeneration_ = module_.generation;
        }
        const size_t room = (kOut - outEnd_) / record_;
        if (room == 0) return 0;
        frames[0].size = sizeof(TALVO_ExFrame);
        if (TALVO_ExTakeRx(module_.device, port_, frames,
                           uint32_t(room < kTakeBatch ? room : kTakeBatch), &taken) != 0)
            return 0;
        if (taken) writing_.store(true);
    }
    for (uint32_t i = 0; i < taken; ++i) {
        const TALVO_ExFrame& x = frames[i];
        slcan::Frame f;
        f.extended = x.isExtended != 0;
        f.remote = x.isRtr != 0;
        f.id = x.canId;
        f.dlc = x.dlc > 8 ? 8 : x.dlc;
        std::memcpy(f.data, x.data, 8);
        if (side_ == KernelSide::Slcan) {
            outEnd_ += slcan::encode(f, out_ + outEnd_);
            continue;
        }
        can_frame c{};
        c.can_id = f.extended ? (f.id & CAN_EFF_MASK) | CAN_EFF_FLAG : f.id & CAN_SFF_MASK;
        if (f.remote) c.can_id |= CAN_RTR_FLAG;
        c.len = f.dlc;
        if (!f.remote) std::memcpy(c.data, f.data, f.dlc);
        std::memcpy(out_ + outEnd_, &c, sizeof c);
        outEnd_ += sizeof c;
    }
    return taken;
}

// Reads the library's drop counters now and then. What grew is an overrun: it is logged (at
// most once a second, with all that was lost since the line before) and reported to the kernel
// as one error line per look that found losses, not one per frame.
void PortBridge::checkCounters(bool atOnce) {
    const int64_t now = monotonicNs();
    if (!atOnce && now - lastCountersNs_ < kCountersEveryNs) return;
    lastCountersNs_ = now;
    TALVO_ExCounters c{};
    c.size = sizeof c;
    uint64_t txLeft = 0, rxLeft = 0;
    bool closed = false;
    {
        std::lock_guard lock(module_.lock);
        uint64_t generation = module_.generation;
        if (module_.closes != closesAccounted_) {
            // An open has ended since the last look: its last counters, taken just before its
            // close, and what the close dropped, before anything of a new open.
            closesAccounted_ = module_.closes;
            closed = true;
            generation = module_.closedGeneration;
            c = module_.closedCounters[port_ - 1];
            const uint64_t done = c.txFramesSent + c.txFramesLost;
            txLeft = c.txFramesAccepted > done ? c.txFramesAccepted - done : 0;
            rxLeft = module_.closedRxLeft[port_ - 1];
        } else if (!module_.online || TALVO_ExGetCounters(module_.device, port_, &c) != 0) {
            return;
        }
        if (countersGeneration_ != generation) {
            countersGeneration_ = generation;  // a new open counts from 0
            seenRxDropped_ = seenTxLost_ = seenRxMissed_ = 0;
        }
    }
    if (closed) {
        counters_.txLeftAtClose.fetch_add(txLeft);
        counters_.rxLeftAtClose.fetch_add(rxLeft);
        rxOverrun_ = rxOverrun_ || rxLeft;
        txOverrun_ = txOverrun_ || txLeft;
        char line[300];
        std::snprintf(line, sizeof line,
                      "%s: closed after the unplug: of %llu frames to send %llu went out, %llu "
                      "were lost to failed writes and %llu left in the ring; %llu frames "
                      "received, %llu left in the ring",
                      name_.c_str(), (unsigned long long)c.txFramesAccepted,
                      (unsigned long long)c.txFramesSent, (unsigned long long)c.txFramesLost,
                      (unsigned long long)txLeft, (unsigned long long)c.rxFramesStored,
                      (unsigned long long)rxLeft);
        log_(line);
    }
    const uint64_t rx = c.rxFramesDropped - seenRxDropped_;
    const uint64_t tx = c.txFramesLost - seenTxLost_;
    // An estimate that only grows (see talvo_ex.h); a new open starts it at 0.
    const uint64_t missed = c.rxFramesMissed > seenRxMissed_ ? c.rxFramesMissed - seenRxMissed_ : 0;
    seenRxDropped_ = c.rxFramesDropped;
    seenTxLost_ = c.txFramesLost;
    seenRxMissed_ += missed;
    if (side_ == KernelSide::RawSocket) {
        // The socket's own count of frames it had no room for. Asked for, not taken from the
        // messages (SO_RXQ_OVFL): those carry it only while more frames come after the drops.
        uint32_t meminfo[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof meminfo;
        if (::getsockopt(fd_, SOL_SOCKET, SO_MEMINFO, meminfo, &length) == 0 &&
            length > SK_MEMINFO_DROPS * sizeof(uint32_t)) {
            const uint32_t grew = meminfo[SK_MEMINFO_DROPS] - socketDropped_;  // wraps at 2^32
            socketDropped_ = meminfo[SK_MEMINFO_DROPS];
            counters_.droppedBySocket.fetch_add(grew, std::memory_order_relaxed);
        }
    }
    const uint64_t socketDrops = counters_.droppedBySocket.load(std::memory_order_relaxed);
    unloggedSocket_ += socketDrops - seenSocketDropped_;
    seenSocketDropped_ = socketDrops;
    const uint64_t lateNow = counters_.rxTooLate.load(std::memory_order_relaxed);
    const uint64_t late = lateNow - seenLate_;
    seenLate_ = lateNow;
    unloggedLate_ += late;
    rxOverrun_ = rxOverrun_ || late;
    if (rx || tx || missed) {
        counters_.rxDroppedByLibrary.fetch_add(rx);
        counters_.txLostByLibrary.fetch_add(tx);
        counters_.rxMissedBeforeLibrary.fetch_add(missed);
        unloggedRx_ += rx;
        unloggedTx_ += tx;
        unloggedMissed_ += missed;
        rxOverrun_ = rxOverrun_ || rx || missed;
        txOverrun_ = txOverrun_ || tx;
    }
    if ((unloggedRx_ || unloggedTx_ || unloggedMissed_ || unloggedSocket_ || unloggedLate_) &&
        now - lastDropLogNs_ >= kDropLogEveryNs) {
        lastDropLogNs_ = now;
        std::string line = name_ + ": lost since the last report:";
        auto add = [&line](uint64_t frames, const std::string& what) {
            if (frames) line += " " + std::to_string(frames) + " " + what + ";";
        };
        add(unloggedRx_,
            "received frames dropped by the library (its receive ring was full: the kernel "
            "side reads too slowly)");
        add(unloggedLate_, "received frames too late to pass on (the oldest of a backlog beyond " +
                               std::to_string(backlogLimit_) +
                               " frames: the kernel side fell behind)");
        if (unloggedMissed_) line += " about";
        add(unloggedMissed_,
            "received frames that the module counted never reached the library (the system's "
            "buffer overflowed while its reader waited for a processor)");
        add(unloggedSocket_,
            "frames from the interface (the daemon's socket was full: vcan does not hold "
            "senders back)");
        add(unloggedTx_, "frames to send (report writes failed)");
        char part[200];
        std::snprintf(part, sizeof part,
                      " in all %llu dropped, %llu missed, %llu to send, %llu too late",
                      (unsigned long long)counters_.rxDroppedByLibrary.load(),
                      (unsigned long long)counters_.rxMissedBeforeLibrary.load(),
                      (unsigned long long)counters_.txLostByLibrary.load(),
                      (unsigned long long)counters_.rxTooLate.load());
        line += part;
        log_(line);
        unloggedRx_ = unloggedTx_ = unloggedMissed_ = unloggedSocket_ = unloggedLate_ = 0;
    }
}

// Queues the error line of an overrun found by the last look, behind the frames already
// queued: one line per event, as a controller's driver makes one error frame per overflow it
// is told of. So the kernel's error output is bounded (ten lines a second at most) and never
// stands in the way of frames: a line per lost frame, as before, kept the interface from
// carrying frames for many seconds after an overload.
void PortBridge::queueOverruns() {
    if ((!rxOverrun_ && !txOverrun_) || kOut - outEnd_ < kErrorLine + record_) return;
    if (side_ == KernelSide::RawSocket) {
        // The error frame of a controller's overflow, as a CAN adapter's driver makes it.
        can_frame c{};
        c.can_id = CAN_ERR_FLAG | CAN_ERR_CRTL;
        c.len = CAN_ERR_DLC;
        c.data[1] = uint8_t((rxOverrun_ ? CAN_ERR_CRTL_RX_OVERFLOW : 0) |
                            (txOverrun_ ? CAN_ERR_CRTL_TX_OVERFLOW : 0));
        std::memcpy(out_ + outEnd_, &c, sizeof c);
        outEnd_ += sizeof c;
        rxOverrun_ = txOverrun_ = false;
        counters_.overrunLines.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    char* line = out_ + outEnd_;
    size_t n = 2;
    if (rxOverrun_) line[n++] = 'o';
    if (txOverrun_) line[n++] = 'O';
    line[0] = 'e';
    line[1] = char('0' + (n - 2));
    line[n++] = '\r';
    outEnd_ += n;
    rxOverrun_ = txOverrun_ = false;
    counters_.overrunLines.fetch_add(1, std::memory_order_relaxed);
}

// Writes what the output buffer holds. Returns false when the descriptor is gone.
bool PortBridge::writeKernel() {
    while (side_ == KernelSide::Slcan && outBegin_ < outEnd_) {
        const ssize_t n = ::write(fd_, out_ + outBegin_, outEnd_ - outBegin_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        outBegin_ += size_t(n);
    }
    // A socket takes one frame per message: a batch of them per call.
    while (side_ == KernelSide::RawSocket && outBegin_ < outEnd_) {
        constexpr size_t kBatch = 64;
        iovec iov[kBatch];
        mmsghdr messages[kBatch];
        size_t count = 0;
        for (size_t at = outBegin_; at < outEnd_ && count < kBatch; at += sizeof(can_frame)) {
            iov[count] = {out_ + at, sizeof(can_frame)};
            messages[count] = {};
            messages[count].msg_hdr.msg_iov = &iov[count];
            messages[count].msg_hdr.msg_iovlen = 1;
            ++count;
        }
        const int n = ::sendmmsg(fd_, messages, unsigned(count), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The interface's queue is full (ENOBUFS): try again shortly.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;
            // The interface is down: what it would have carried is not delivered, as on a pty.
            if (errno == ENETDOWN) {
                outBegin_ = outEnd_;
                break;
            }
            return false;
        }
        outBegin_ += size_t(n) * sizeof(can_frame);
    }
    if (outBegin_ == outEnd_) {
        outBegin_ = outEnd_ = 0;
        writing_.store(false);
    } else if (outBegin_ > kOut / 2) {
        std::memmove(out_, out_ + outBegin_, outEnd_ - outBegin_);
        outEnd_ -= outBegin_;
        outBegin_ = 0;
    }
    return true;
}

void PortBridge::run(const std::atomic<bool>& stop) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    while (!stop.load(std::memory_order_relaxed)) {
        const bool open = open_.load(std::memory_order_relaxed);
        // Module to kernel: take what fits, write what the kernel takes.
        if (open) {
            checkCounters();
            size_t taken;
            do {
                taken = takeFromModule();
                counters_.toKernel.fetch_add(taken, std::memory_order_relaxed);
                queueOverruns();
                if (!writeKernel()) {
                    broken_.store(true);
                    break;
                }
            } while (taken == kTakeBatch && outEnd_ == 0);
            if (broken_.load()) break;
        } else if (outEnd_ > 0) {
            outBegin_ = outEnd_ = 0;  // lines for a closed channel are not delivered
            writing_.store(false);
        }
        // Kernel to module: what was held first, then what came.
        const bool held = !pushPending();
        if (!held && !readKernel()) {
            broken_.store(true);
            break;
        }

        pollfd p[2] = {{fd_, 0, 0}, {-1, POLLIN, 0}};
        if (pendingCount_ == 0) p[0].events |= POLLIN;
        if (outEnd_ > outBegin_) p[0].events |= POLLOUT;
        // Wait for received frames only while they can go somewhere.
        if (open && waitFd_ >= 0 && !waitHungUp_ && kOut - outEnd_ >= record_) p[1].fd = waitFd_;
        const int64_t waitNs = outEnd_ > outBegin_ ? kFullNs
                               : pendingCount_ > 0 ? kHeldNs
                                                   : kIdleMs * 1'000'000;
        const timespec wait{0, long(waitNs)};
        const int r = ::ppoll(p, 2, &wait, nullptr);
        if (r > 0 && (p[0].revents & (POLLERR | POLLNVAL))) {
            broken_.store(true);
            break;
        }
        // POLLHUP alone: a pty whose other side is closed for a moment; reading tells.
        if (r > 0 && (p[0].revents & POLLHUP) && !(p[0].revents & POLLIN)) ::usleep(kIdleMs * 1000);
        // The device was unplugged or is being closed: its handle stays readable for good, so
        // stop waiting on it until the main thread has opened the module again.
        if (r > 0 && p[1].fd >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
            waitHungUp_ = true;
    }
    dropWaitHandle();
}

void closeModule(ModuleLink& module, PortBridge* const* bridges, size_t count, int settleMs) {
    uint16_t device;
    {
        std::lock_guard lock(module.lock);
        if (!module.online) return;
        module.closing = true;
        device = module.device;
    }
    // With the lock held: the port's counters, and the frames its receive ring holds that are
    // the interface's (a closed channel's are not delivered).
    auto look = [&](const PortBridge& b, TALVO_ExCounters* c, uint32_t* waiting) {
        *c = {};
        c->size = sizeof *c;
        *waiting = 0;
        TALVO_ExGetCounters(device, b.port(), c);
        if (b.channelOpen()) TALVO_GetCANRxMsgCount(device, b.port(), waiting);
    };
    const int64_t deadline = monotonicNs() + int64_t(settleMs) * 1'000'000;
    for (;;) {
        {
            std::lock_guard lock(module.lock);
            bool settled = true;
            for (size_t i = 0; i < count && settled; ++i) {
                TALVO_ExCounters c;
                uint32_t waiting;
                look(*bridges[i], &c, &waiting);
                settled = c.txFramesAccepted == c.txFramesSent + c.txFramesLost && waiting == 0 &&
                          !bridges[i]->writing();
            }
            if (settled || monotonicNs() >= deadline) {
                for (size_t i = 0; i < count; ++i) {
                    const uint8_t port = bridges[i]->port();
                    look(*bridges[i], &module.closedCounters[port - 1],
                         &module.closedRxLeft[port - 1]);
                }
                module.closedGeneration = module.generation;
                ++module.closes;
                module.online = false;
                module.closing = false;
                break;
            }
        }
        ::usleep(2000);
    }
    TALVO_CloseDevice(device);
}

}  // namespace talvo::socketcan
