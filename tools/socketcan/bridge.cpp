#include "tools/socketcan/bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "talvo.h"

namespace talvo::socketcan {
namespace {

// How often the receive ring is looked at while the channel is open. The 38 calls have no
// way to wait for a frame, so the bridge polls: 1 ms keeps the added latency under the
// module's own report spacing, and a look at an empty ring costs well under a microsecond.
constexpr int kPollMs = 1;
// While the channel is closed or the module is away nothing needs looking at but the kernel.
constexpr int kIdleMs = 50;
// Frames taken from the ring per look, so that a flood in one direction leaves turns for the
// other and for commands.
constexpr size_t kTakeBatch = 256;

}  // namespace

PortBridge::PortBridge(ModuleLink& module, uint8_t port, int fd, std::string name, LogSink log)
    : module_(module), port_(port), fd_(fd), name_(std::move(name)), log_(log) {}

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
        case 'O': {
            // Frames the port heard while the interface was down are not the interface's.
            std::lock_guard lock(module_.lock);
            if (module_.online) TALVO_ClearCANRxBuf(module_.device, port_);
            open_.store(true);
            return;
        }
        case 'C':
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
            // Status flags, version and serial queries, timestamps: the kernel sends none of
            // them to a device it drives, and nothing here could answer them better than
            // silence, which the kernel does not wait for.
            return;
    }
}

// Carries out parsed lines in order until the transmit ring refuses a frame. Returns whether
// everything pending went out.
bool PortBridge::pushPending() {
    while (pendingCount_ > 0) {
        const slcan::Item& item = pending_[pendingHead_];
        if (item.kind == slcan::Item::FrameLine) {
            uint32_t st;
            {
                std::lock_guard lock(module_.lock);
                if (!module_.online) {
                    st = TALVO_ErrNotOpen;
                } else {
                    const slcan::Frame& f = item.frame;
                    st = TALVO_SetCANTxMsg(module_.device, port_, f.extended, f.id, f.remote, f.dlc,
                                           f.data);
                }
            }
            if (st == TALVO_ErrTxFull) return false;  // held; the module drains the ring
            if (st == 0) {
                counters_.toModule.fetch_add(1, std::memory_order_relaxed);
            } else {
                // The module is away or its writes fail: the frame has nowhere to go.
                counters_.lostToModule.fetch_add(1, std::memory_order_relaxed);
                if (!offlineLogged_) {
                    char line[160];
                    std::snprintf(line, sizeof line,
                                  "%s: frames from the interface are lost: the module takes "
                                  "none (status 0x%X)",
                                  name_.c_str(), st);
                    log_(line);
                    offlineLogged_ = true;
                }
            }
        } else if (item.kind == slcan::Item::Command) {
            handleCommand(item);
        } else {
            counters_.badLines.fetch_add(1, std::memory_order_relaxed);
        }
        pendingHead_ = (pendingHead_ + 1) % kPending;
        --pendingCount_;
    }
    return true;
}

// Reads what the kernel sent while nothing is held back. Returns false when the descriptor
// is gone.
bool PortBridge::readKernel() {
    // At most kPending lines fit in this many bytes: the shortest line is one letter and '\r'.
    char buffer[2 * kPending];
    while (pendingCount_ == 0) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            return false;
        }
        parser_.feed(buffer, size_t(n), [this](const slcan::Item& item) {
            pending_[(pendingHead_ + pendingCount_) % kPending] = item;
            ++pendingCount_;
        });
        if (!pushPending()) return true;
    }
    return true;
}

// Takes frames from the port's receive ring into the output buffer, as many as fit.
size_t PortBridge::takeFromModule() {
    size_t taken = 0;
    std::lock_guard lock(module_.lock);
    if (!module_.online) return 0;
    offlineLogged_ = false;
    while (taken < kTakeBatch && kOut - outEnd_ >= slcan::kMaxFrameLine) {
        uint8_t high = 0, ext = 0, rtr = 0, dlc = 0;
        uint32_t id = 0, t1 = 0, t2 = 0;
        slcan::Frame f;
        if (TALVO_GetCANRxMsg(module_.device, port_, &high, &ext, &id, &rtr, &dlc, f.data, &t1,
                              &t2) != 0)
            break;
        f.extended = ext != 0;
        f.remote = rtr != 0;
        f.id = id;
        f.dlc = dlc > 8 ? 8 : dlc;
        outEnd_ += slcan::encode(f, out_ + outEnd_);
        ++taken;
    }
    return taken;
}

// Writes what the output buffer holds. Returns false when the descriptor is gone.
bool PortBridge::writeKernel() {
    while (outBegin_ < outEnd_) {
        const ssize_t n = ::write(fd_, out_ + outBegin_, outEnd_ - outBegin_);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        outBegin_ += size_t(n);
    }
    if (outBegin_ == outEnd_) {
        outBegin_ = outEnd_ = 0;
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
        // Module to kernel: take what fits, write what the kernel takes.
        if (open_.load(std::memory_order_relaxed)) {
            size_t taken;
            do {
                taken = takeFromModule();
                counters_.toKernel.fetch_add(taken, std::memory_order_relaxed);
                if (!writeKernel()) {
                    broken_.store(true);
                    return;
                }
            } while (taken == kTakeBatch && outEnd_ == 0);
        } else if (outEnd_ > 0) {
            outBegin_ = outEnd_ = 0;  // lines for a closed channel are not delivered
        }
        // Kernel to module: what was held first, then what came.
        const bool held = !pushPending();
        if (!held && !readKernel()) {
            broken_.store(true);
            return;
        }

        pollfd p{fd_, 0, 0};
        if (pendingCount_ == 0) p.events |= POLLIN;
        if (outEnd_ > outBegin_) p.events |= POLLOUT;
        const bool busy = open_.load(std::memory_order_relaxed) || pendingCount_ > 0;
        const int r = ::poll(&p, 1, busy ? kPollMs : kIdleMs);
        if (r > 0 && (p.revents & (POLLERR | POLLNVAL))) {
            broken_.store(true);
            return;
        }
        // POLLHUP alone: a pty whose other side is closed for a moment; reading tells.
        if (r > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) {
            ::usleep(kIdleMs * 1000);
        }
    }
}

}  // namespace talvo::socketcan
