// One virtual converter module in the kernel: a HID device made through /dev/uhid and served by
// the emulator's module model. The kernel gives it a hidraw node like that of a module on USB,
// so the unmodified library finds and opens it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "emulator/module.h"

namespace talvo::tools {

struct ModuleSetup {
    std::string serial;  // the USB serial-number string
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    // The top-level collection; the converter's is 0xFF00 / 1.
    uint16_t usagePage = 0xFF00;
    uint8_t usage = 1;
    std::string name = "Virtual CAN converter";
};

// What crossed the device since it was made.
struct ModuleStats {
    uint64_t outputs = 0;           // output reports from the host
    uint64_t malformedOutputs = 0;  // of those, not 513 bytes with report ID 0
    uint64_t inputs = 0;            // input reports handed to the kernel
    uint64_t inputErrors = 0;       // input reports the kernel did not take
    uint64_t inputsDropped = 0;     // input reports the link's queue had no room for
    int opens = 0;                  // hidraw opens minus closes, as the kernel reports them
};

// Frames that went with the module when it was unplugged, per port (index 0 is port 1).
struct UnplugLoss {
    // Host frames for transmission in output reports the kernel had queued for the device and
    // the module never read: a pulled cable loses what is on its way.
    uint64_t unread[2] = {0, 0};
    // Frames the module had received for the host, in input reports still waiting for the link.
    uint64_t unsent[2] = {0, 0};
    // The module's last counts: host frames it received for each port, frames each port
    // received (and streamed to the host).
    uint64_t transmitted[2] = {0, 0};
    uint32_t received[2] = {0, 0};
};

class UhidModule {
  public:
    // Makes the device. nullptr, with the reason in *error, when /dev/uhid cannot be used.
    static std::unique_ptr<UhidModule> create(const ModuleSetup& setup, std::string* error);
    // Unplugs the device: its hidraw node goes at once.
    ~UhidModule();
    // Counts what the module still had on its way, and unplugs it; nothing may be called but
    // the destructor after it.
    UnplugLoss unplug();
    UhidModule(const UhidModule&) = delete;
    UhidModule& operator=(const UhidModule&) = delete;

    // The /dev/uhid descriptor to poll; serve() when it is readable.
    int fd() const { return fd_; }
    // Handles one event of the kernel. false when the descriptor failed.
    bool serve();
    // Time-driven traffic of the model, and the input reports the link may carry by now, on a
    // monotonic microsecond clock.
    void advance(uint64_t nowUs);

    // The hidraw node and HID device names once the kernel has made the node (it does so a few
    // milliseconds after the device is made); false before.
    bool findNode(std::string* node, std::string* hidName) const;

    const ModuleSetup& setup() const { return setup_; }
    emu::Module& model() { return *model_; }
    const ModuleStats& stats() const { return stats_; }

  private:
    UhidModule(const ModuleSetup& setup, int fd, std::string phys);
    void queueInput(const uint8_t* data, size_t length);
    void sendInputs();

    ModuleSetup setup_;
    int fd_;
    bool unplugged_ = false;
    // Input reports cross the link as a high-speed interrupt endpoint carries them: at most one
    // per 125 us microframe. The host's HID driver keeps a few dozen reports per reader and
    // drops what comes on top, as it would for a real module that sent faster than the host
    // reads; unpaced, a burst of replies and frames would be lost that a real link spreads out.
    std::deque<std::array<uint8_t, 512>> pendingInputs_;
    double credit_ = 0;  // reports the link may carry now
    uint64_t creditUs_ = 0;
    std::string phys_;  // tells this device apart in sysfs
    ModuleStats stats_;
    std::unique_ptr<emu::Module> model_;
};

}  // namespace talvo::tools
