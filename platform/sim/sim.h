// The simulated platform: virtual HID devices, created and controlled in-process.
//
// It implements the whole platform contract, so the unmodified core runs against it: a test (or
// the demo, a tool, a benchmark) adds virtual devices with the path, serial string and top-level
// collection it wants, installs the backend, and then plays the device's side: it sees every
// report the library writes, with the performance-counter time it arrived, and feeds input
// reports. The real stack's limits can be switched on: a write that blocks for a USB transfer's
// time, and the kernel's bound on input reports waiting for a reader. Faults are one call away: a
// device held by another program, unplugged, a serial string that cannot be read, a write that
// fails to start or never completes, a read that ends without data, an event or a thread that
// cannot be created.
//
// Everything here is thread-safe. Time is real (a monotonic nanosecond counter), so the core's
// pacing and time-outs behave as they do on an OS.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace talvo::emu {
class Module;
}

namespace talvo::sim {

// The HID device path a Windows system would give a device: vendor ID digits at characters
// 12-15 and product ID digits at 21-24, lowercase, then an instance part that tells devices
// apart.
std::string hidPath(uint16_t vendorId, uint16_t productId, const std::string& instance);

struct WrittenReport {
    int64_t time;     // performance counter when the report reached the device (its arrival)
    int64_t started;  // performance counter when the write started; time - started is the
                      // modelled write time
    // The counter the writing thread last slept until (sleepUntil) before this write, 0 where it
    // did not sleep since its previous write: when the writer meant the write to start, whatever
    // the scheduler made of it.
    int64_t sleptUntil;
    std::array<uint8_t, 513> bytes;  // the whole report, report-ID byte first
    const uint8_t* packet() const { return bytes.data() + 1; }
};

class VirtualDevice {
  public:
    const std::string& path() const;

    // Identity as a probe reads it. A serial string longer than 255 units is cut.
    void setSerial(std::u16string serial);
    void setSerialUnreadable();
    void setCollection(uint16_t usagePage, uint16_t usage);
    void setCollectionUnreadable();
    // Enumerated, but its path cannot be fetched.
    void setPathUnavailable(bool on);

    // Unplugged: no longer enumerated, cannot be probed or opened; if it is open, the read in
    // progress ends without data, later reads never end and writes fail to start. Plugging it in
    // again does not revive a handle opened before: that one stays dead, as on a real system.
    void setPresent(bool present);
    // Opened exclusively by another program (process holderPid, 0 if the system would not
    // tell): probe and open fail.
    void setHeldElsewhere(bool held, uint32_t holderPid = 0);
    // The user may not open it: probe and open fail with "no access".
    void setAccessDenied(bool denied);
    // The device node a failure names, as /dev/hidrawN on Linux; empty by default.
    void setNode(std::string node);

    // ---- The device's side of an open handle ---------------------------------------------------
    bool isOpen() const;
    // Writes fail to start (startWrite returns false) while on.
    void setWritesFail(bool on);
    // Writes start but do not end until completeHeldWrite() (or the handle is closed).
    void setWritesHeld(bool on);
    // Ends the write that is being held; false if none is.
    bool completeHeldWrite();
    // The outstanding read ends with no data (now, or as soon as the next one starts).
    void endReadWithoutData();
    // One input report: up to 512 bytes of report data, the rest zero. Reports queue until the
    // library reads them, up to the input limit; a report that finds the queue full is dropped
    // and counted, as the kernel drops it.
    void feedInput(const uint8_t* reportData, size_t length);
    // While on, input never runs out: once the queued reports are read, every read completes
    // at once with this report, as under a device that streams faster than it is read.
    void setInputFlood(bool on, const uint8_t* reportData = nullptr, size_t length = 0);
    // At most this many undelivered input reports wait for the reader; 0: no bound (the
    // default, so that a test can feed a burst without racing the reader).
    // kKernelInputReports is the kernel's bound per hidraw reader.
    void setInputLimit(size_t reports);
    // Input reports dropped on a full queue since the device was added.
    uint64_t inputDropped() const;
    // Input reports handed to the library's reads since the device was added, flood reports
    // included.
    uint64_t inputRead() const;
    // Why the system lost an input report before any read could take it.
    enum class InputLoss {
        QueueFull,  // the input limit was reached (counted by inputDropped() as well)
        NoReader,   // fed while no live handle was open: closed, or unplugged
        Discarded,  // queued, and thrown away when the handle was closed or the device went
    };
    // Called for every input report lost so, with its 512 bytes of report data, under the
    // platform's lock: it must not call into the simulated platform or the library. A test
    // that counts every frame the module sent learns here which never reached the library.
    void setOnInputLost(std::function<void(const uint8_t* reportData, InputLoss why)> onLost);
    // Every write blocks for a time drawn evenly from nanoseconds * (1 - jitter) to
    // nanoseconds * (1 + jitter), at whose end the report arrives, as a hidraw write blocks for
    // the USB transfer. 0 (the default): the report arrives as the write starts.
    void setWriteTime(int64_t nanoseconds, double jitter = 0.5);
    // Called for every written report, on the library's writer thread, after it has arrived and
    // before its write ends. It may feed input, but must not call into the library: a call
    // that waits for the writer (an exchange) would wait for this very write.
    void setOnWrite(std::function<void(const WrittenReport&)> onWrite);

    std::vector<WrittenReport> writes() const;
    size_t writeCount() const;
    void clearWrites();
    // Waits until at least n reports have been written since the last clearWrites(); false on
    // time-out.
    bool waitForWrites(size_t n, int timeoutMs) const;
    // How often the library started a write while one was still in progress, or a read while
    // one was outstanding; a correct core keeps both at 0.
    int overlappedStarts() const;

    struct State;
    explicit VirtualDevice(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

// Adds a present device at the end of the enumeration order. The reference stays valid until
// reset().
VirtualDevice& addDevice(const std::string& path);
// A present module of the converter, with the build's vendor ID and `productId`, whose serial
// string is `serial` in upper-case hex, at least `digits` wide; `instance` tells devices apart
// in the path and must be new to the system.
VirtualDevice& addModule(uint32_t serial, const std::string& instance, int digits = 1,
                         uint16_t productId = 0xFFFF);
// Removes every device. No device may be open.
void reset();
// The system's enumeration cannot start while on.
void setEnumerationFails(bool on);
// The n-th next createEvent / startThread fails (1 = the very next); 0 disarms.
void failCreateEventAt(int n);
void failStartThreadAt(int n);
void failCreateSignalAt(int n);

const platform::Backend& backend();

// Threads started through the backend whose entry function has not returned yet.
int runningThreads();

// The kernel's bound on input reports queued for one hidraw reader (HIDRAW_BUFFER_SIZE).
constexpr size_t kKernelInputReports = 64;

// Processor time the writer threads have spent in modelled write times so far, in seconds. A
// real write sleeps in the kernel for that time; the simulated one spins through it to hit the
// time, and a benchmark takes this off the library's share.
double modelledWriteCpuSeconds();

// A device served by an emulated module: every written report goes to the module, and the
// module's input reports are fed back to the device. Detaches when destroyed. Time-driven
// traffic (generators, the hardware send message) needs an emu::Runner on module() as well.
class AttachedModule {
  public:
    // How the module gets the reports written to the device.
    enum class Delivery {
        // On the library's writer thread, inside the write: once the write has returned, the
        // module has acted on the report (its replies and received frames are queued as
        // input). Tests rely on that order.
        InWrite,
        // On a thread of the module's own, in order, as a real module works on a report after
        // it arrived. The write then costs only the transfer, so the emulator's own work is
        // not paced by the writer as if it were transfer time. For benchmarks.
        OwnThread,
    };
    explicit AttachedModule(VirtualDevice& device, Delivery delivery = Delivery::InWrite);
    ~AttachedModule();
    AttachedModule(const AttachedModule&) = delete;
    AttachedModule& operator=(const AttachedModule&) = delete;

    emu::Module& module() { return *module_; }
    VirtualDevice& device() { return device_; }
    // Processor time of the module's own thread so far, in seconds (OwnThread on Linux; else 0).
    double threadCpuSeconds() const;

  private:
    struct Mailbox;
    VirtualDevice& device_;
    std::shared_ptr<emu::Module> module_;
    std::shared_ptr<Mailbox> mailbox_;  // OwnThread only
    std::thread thread_;
};

}  // namespace talvo::sim
