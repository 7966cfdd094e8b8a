// The frame path between one CAN port of a module and the file descriptor that stands for the
// kernel's CAN interface (the master side of the slcan pty in the daemon; a socketpair or a pty
// in the tests and the benchmark). It uses the library's public calls only: talvo.h and the
// extensions of talvo_ex.h (a waitable receive handle, the batch take, the drop counters).
//
// One thread per port runs PortBridge::run(). The directions differ in what they keep:
//  - module to kernel: frames are taken from the library's receive ring only while there is
//    room to write their lines, so a kernel that reads slowly leaves them in the ring; but
//    only so many: the oldest of a longer backlog are dropped as too late, as a controller's
//    small FIFO loses what its driver does not fetch in time, so that a backlog never holds
//    fresh frames back for long;
//  - kernel to module: a frame the transmit ring refuses (full) is held, and nothing more is
//    read from the descriptor until it went in, so the kernel's own queue stops the sender.
// What was lost (frames the library's receive ring had no room for, frames that never reached
// the library, the oldest of a backlog too long to pass on soon, a report it could not
// write) is logged with its count and reaches the kernel as
// one slcan error line per overrun event, which the kernel counts in `ip -s link` (overrun) and
// turns into an error frame; frames always go first.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "talvo_ex.h"
#include "tools/socketcan/slcan.h"

namespace talvo::socketcan {

// One module's device as its ports' bridges see it. The daemon's main thread opens and closes
// the device and flips `online` under `lock`; the bridges call the library only while they hold
// `lock` and find the module online, so a close never meets a call in progress.
struct ModuleLink {
    std::mutex lock;
    bool online = false;  // guarded by lock
    uint16_t device = 0;  // guarded by lock
    // Guarded by lock; raised at every open, so that a bridge drops what it held of the
    // previous one (its wait handle, the counters it saw).
    uint64_t generation = 0;
    uint32_t samplePoint = 0;  // guarded by lock; 0.1 % steps, 0: keep the module's
    // Guarded by lock; set by closeModule while it empties the device's rings before closing
    // it: the bridges put nothing more, and take and write out what is left.
    bool closing = false;
    // Guarded by lock; what closeModule found of each port (index 0 is port 1) just before its
    // latest close (the closes-th), of the open with generation closedGeneration: the port's
    // counters, and the received frames its ring still held, which the close drops. The
    // bridges account for it at their next look, as no counter can be read after the close.
    uint64_t closes = 0;
    uint64_t closedGeneration = 0;
    TALVO_ExCounters closedCounters[2] = {};
    uint32_t closedRxLeft[2] = {0, 0};
};

class PortBridge;

// Closes the module's device so that no frame it held goes without a count: the bridges put
// nothing more, the library's writer fails out what the transmit rings hold (a write to an
// unplugged device fails at once, and is counted), and the bridges take what the receive rings
// hold and write it to the kernel; for up to settleMs. Then each bridge's port's counters are
// kept for it, with what its rings still hold, and the device is closed. Called by the thread
// that opens and closes the module, with the lock free; the module offline after it.
void closeModule(ModuleLink& module, PortBridge* const* bridges, size_t count, int settleMs);

// Counts that the daemon logs; all of them only grow.
struct PortCounters {
    std::atomic<uint64_t> toKernel{0};      // frames from the module written to the kernel
    std::atomic<uint64_t> toModule{0};      // frames from the kernel queued to the module
    std::atomic<uint64_t> lostToModule{0};  // frames from the kernel no module could take
    std::atomic<uint64_t> badLines{0};      // lines from the kernel that were no frame
    std::atomic<uint64_t> refusedSettings{0};
    std::atomic<uint64_t> rxDroppedByLibrary{0};  // receive ring full: reported as overruns
    std::atomic<uint64_t> txLostByLibrary{0};     // taken for a report that was never written
    // Still in the library's rings when the device was closed, which drops them: frames to send
    // and frames received (of the channel while it was open).
    std::atomic<uint64_t> txLeftAtClose{0}, rxLeftAtClose{0};
    // The library's estimate of frames the module counted that never reached it.
    std::atomic<uint64_t> rxMissedBeforeLibrary{0};
    // Received frames dropped from the front of a backlog beyond PortBridge::kBacklogFrames.
    std::atomic<uint64_t> rxTooLate{0};
    std::atomic<uint64_t> overrunLines{0};  // error lines written: one per overrun event
    // vcan: frames other programs sent that the daemon's socket had no room for.
    std::atomic<uint64_t> droppedBySocket{0};
};

// Writes one log line (the daemon's sink prints it on stderr).
using LogSink = void (*)(const std::string& line);

// What the descriptor is: the master side of an slcan pty (lines, see slcan.h), or a CAN_RAW
// socket bound to a vcan interface (struct can_frame, one per message; no commands).
enum class KernelSide { Slcan, RawSocket };

class PortBridge {
  public:
    PortBridge(ModuleLink& module, uint8_t port, int fd, std::string name, LogSink log,
               KernelSide side = KernelSide::Slcan);
    PortBridge(const PortBridge&) = delete;
    PortBridge& operator=(const PortBridge&) = delete;

    // The most frames from the module that wait for the kernel side in the library's receive
    // ring: beyond that the oldest are dropped, and counted and reported as an overrun, as a
    // CAN controller's small receive FIFO loses what its driver comes too late for. So after an
    // overload, or once a kernel side that was held up takes frames again, a fresh frame waits
    // behind at most this many (a quarter of a second at the 80,000 frames/s that slcan takes
    // in the test VM, half a second at a loaded machine's 40,000), not behind the whole ring
    // (102,399 frames: 1 to 3 s there); while it was held up for a while, no frame is lost.
    static constexpr uint32_t kBacklogFrames = 20000;
    // Before run(): another limit; 0 keeps all that the ring holds.
    void setBacklogLimit(uint32_t frames) { backlogLimit_ = frames; }

    // Moves frames both ways until `stop` is set. The descriptor is made non-blocking.
    void run(const std::atomic<bool>& stop);

    // The bit rate the interface asked for (S0..S8) or the daemon's option; 0 = none yet.
    // The daemon applies it again when the module comes back.
    uint32_t bitrate() const { return bitrate_.load(); }
    void setBitrate(uint32_t b) { bitrate_.store(b); }
    // Whether the channel is open: from the start, and after 'O' until the next 'C'.
    bool channelOpen() const { return open_.load(); }
    // The descriptor broke (the kernel side went away); run() has returned.
    bool broken() const { return broken_.load(); }
    // Whether frames taken from the module wait to be written to the descriptor. Set under the
    // module lock as they are taken, so that who holds the lock and finds the receive ring
    // empty and this false knows that everything received reached the descriptor.
    bool writing() const { return writing_.load(); }

    const PortCounters& counters() const { return counters_; }
    uint8_t port() const { return port_; }
    const std::string& name() const { return name_; }

    // Applies the bit rate (and the module's sample point) to the port; the module lock must
    // be held and the module online. Returns the library's status.
    static uint32_t applyBitrate(ModuleLink& module, uint8_t port, uint32_t bitrate);

  private:
    bool readKernel();
    bool readSocket();
    bool pushPending();
    uint32_t settlePut(uint32_t st);
    void handleCommand(const slcan::Item& item);
    void trimBacklog();
    size_t takeFromModule();
    // At most every kCountersEveryNs, unless `atOnce`.
    void checkCounters(bool atOnce = false);
    void queueOverruns();
    void dropWaitHandle();
    bool writeKernel();

    ModuleLink& module_;
    const uint8_t port_;
    const int fd_;
    const std::string name_;
    LogSink log_;
    const KernelSide side_;
    const size_t record_;  // the most bytes one frame takes in out_
    uint32_t backlogLimit_ = kBacklogFrames;
    std::atomic<uint32_t> bitrate_{0};
    // The kernel sends 'O' and 'C' only once a bit rate was set through `ip link`; before
    // that it leaves the channel to the device, so it starts open.
    std::atomic<bool> open_{true};
    std::atomic<bool> broken_{false};
    std::atomic<bool> writing_{false};
    PortCounters counters_;

    slcan::Parser parser_;
    // Lines from the kernel parsed but not yet carried out (the transmit ring was full).
    static constexpr size_t kPending = 512;
    slcan::Item pending_[kPending];
    size_t pendingHead_ = 0, pendingCount_ = 0;
    // Lines for the kernel not yet written.
    static constexpr size_t kOut = 1 << 16;
    char out_[kOut];
    size_t outBegin_ = 0, outEnd_ = 0;
    bool offlineLogged_ = false;

    // A duplicate of the library's receive handle for the port (readable while frames wait),
    // of the open with generation waitGeneration_. A duplicate, so that the device's close on
    // the main thread never leaves this thread polling a number the system hands out again.
    int waitFd_ = -1;
    uint64_t waitGeneration_ = 0;
    bool waitHungUp_ = false;
    // The library's drop counters as last seen (for the open of countersGeneration_).
    uint64_t countersGeneration_ = 0;
    uint64_t seenRxDropped_ = 0, seenTxLost_ = 0, seenRxMissed_ = 0;
    // The transmit ring's count of frames taken in, as the last put that knew it left it (for
    // the open of acceptedGeneration_): a put that fails with TALVO_ErrWriteFailed stored its
    // frame when the count has grown beyond it.
    uint64_t knownAccepted_ = 0, acceptedGeneration_ = 0;
    // The closes whose counters (ModuleLink::closedCounters) have been accounted for.
    uint64_t closesAccounted_ = 0;
    // Lost since the last log line; whether an overrun waits for its error line.
    uint64_t unloggedRx_ = 0, unloggedTx_ = 0, unloggedMissed_ = 0, unloggedSocket_ = 0;
    uint64_t unloggedLate_ = 0;
    uint64_t seenSocketDropped_ = 0, seenLate_ = 0;
    uint32_t socketDropped_ = 0;  // the socket's own count (SO_MEMINFO), as last seen
    bool rxOverrun_ = false, txOverrun_ = false;
    int64_t lastCountersNs_ = 0, lastDropLogNs_ = 0;
};

}  // namespace talvo::socketcan
