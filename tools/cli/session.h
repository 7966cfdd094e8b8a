// The tool's hold on the library for one run: the platform (the system's hidraw devices, or
// emulated modules on the simulated platform), the device list, and the modules it has opened.
// A module stays open from its first use until the run ends, so that commands joined by "then"
// see one another's effects, frames received meanwhile included.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/cli/args.h"

namespace talvo::cli {

bool stopRequested();
void requestStop();

struct ListedModule {
    uint16_t productId;
    uint32_t serialNumber;
};

class Session {
  public:
    explicit Session(const Invocation& invocation);
    // Closes every open module, unloads the library and unplugs the emulated modules.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Scans again; 0 or the scan's status code.
    uint32_t scan();
    // The list as of the latest scan; scans first if none ran yet.
    const std::vector<ListedModule>& modules();

    // The list index of a module; false with a message when it is not listed, which names
    // what the scan could not use and why (another process holding a module, with its PID).
    bool resolve(const ModuleRef& ref, unsigned* index, std::string* why);
    // What the latest scan passed over, one message each: "/dev/hidraw1: in use by process
    // 1234 (talvo)". Interfaces of other devices and collections are left out.
    std::vector<std::string> skipReasons();
    // The device number of the listed module, which is opened on first use. 0 or the status.
    uint32_t open(unsigned index, uint16_t* deviceNumber);
    // The library hands reports and frames to the module from its own threads some time after
    // a call returns, and closing the device drops what is still waiting. Frames put into a
    // transmit ring are noted, and the close first waits until the library has written them
    // (up to kDrainTime). A reset request, which no drain covers, is noted as queued, and the
    // device is closed no earlier than kSettleTime later.
    void noteFrames(uint16_t deviceNumber);
    void noteQueued(uint16_t deviceNumber);
    // Closes the module (after a reset, whose module may come back as a new device); the list
    // is scanned again before its next use.
    void forget(unsigned index);
    bool isVirtual() const;

    // A port's receive losses (the library's counts since the open) as last reported by a
    // command that read the port: the next one reports those above them, so that every loss
    // is told once, also one that happened between two commands.
    struct Losses {
        uint64_t dropped = 0, malformed = 0;
    };
    Losses reportedLosses(uint16_t deviceNumber, uint8_t port) const;
    void setReportedLosses(uint16_t deviceNumber, uint8_t port, Losses losses);

    static constexpr std::chrono::milliseconds kSettleTime{100};
    static constexpr std::chrono::milliseconds kDrainTime{5000};

  private:
    struct Virtual;
    struct OpenModule {
        ListedModule module;  // not the index: a later scan may list modules in another order
        uint16_t deviceNumber;
        std::chrono::steady_clock::time_point queuedAt;
        bool queued = false;
        bool frames = false;
        Losses reported[2];
    };
    void close(OpenModule& m);

    std::unique_ptr<Virtual> virtual_;
    bool scanned_ = false;
    std::vector<ListedModule> modules_;
    std::vector<OpenModule> open_;
};

}  // namespace talvo::cli
