#include "tools/cli/session.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "emulator/runner.h"
#include "frame/slots.h"
#if defined(_WIN32)
#include "platform/win32/win32.h"
#else
#include "platform/linux/hidraw.h"
#endif
#include "platform/sim/sim.h"
#include "talvo.h"
#include "talvo_config.h"
#include "talvo_ex.h"
#include "tools/cli/os.h"

namespace talvo::cli {
namespace {

std::atomic<bool> g_stop{false};

// The system's HID devices: hidraw on Linux, SetupAPI and the HID class driver on Windows.
const platform::Backend& systemBackend() {
#if defined(_WIN32)
    return platform::win32Backend();
#else
    return platform::hidrawBackend();
#endif
}

}  // namespace

bool stopRequested() {
    return g_stop.load(std::memory_order_relaxed);
}

// Hands over nothing but the flag, so relaxed order is enough. As main installs it as the stop
// callback, it can run inside a signal handler and must stay free of locks and allocation.
void requestStop() {
    g_stop.store(true, std::memory_order_relaxed);
}

// Emulated modules, each on a virtual device of the simulated platform with a clock of its own.
struct Session::Virtual {
    std::vector<uint32_t> serials;
    std::vector<sim::VirtualDevice*> devices;
    std::vector<std::unique_ptr<sim::AttachedModule>> modules;
    std::vector<std::unique_ptr<emu::Runner>> clocks;
    std::vector<bool> trafficOn;
    std::vector<bool> faultsArmed;
    uint32_t trafficRate;
    uint32_t trafficIds;
    std::vector<VirtualFault> faults;
    // Unplugs scheduled by --virtual-fault=...:unplug-after; the wait for them IS the scenario.
    std::mutex unplugLock;
    std::condition_variable unplugWake;
    // Guarded by unplugLock; once true, unplug threads still waiting give up without unplugging.
    bool ending = false;
    std::vector<std::thread> unplugs;

    Virtual(const Invocation& invocation)
        : serials(invocation.virtualSerials),
          trafficOn(serials.size()),
          faultsArmed(serials.size()),
          trafficRate(invocation.trafficRate),
          trafficIds(invocation.trafficIds),
          faults(invocation.virtualFaults) {
        for (size_t i = 0; i < serials.size(); ++i) {
            char instance[32];
            std::snprintf(instance, sizeof instance, "7&%zx&0&0000", i + 1);
            sim::VirtualDevice& device = sim::addModule(serials[i], instance, 8);
#ifndef _WIN32
            // Linux names the device node; Windows has none, and messages name the path.
            char node[32];
            std::snprintf(node, sizeof node, "/dev/hidraw%zu", i);
            device.setNode(node);
#endif
            for (const VirtualFault& f : faults) {
                if (f.serial != serials[i]) continue;
                if (f.kind == VirtualFault::NoAccess) device.setAccessDenied(true);
                if (f.kind == VirtualFault::HeldBy) device.setHeldElsewhere(true, f.value);
            }
            devices.push_back(&device);
            modules.push_back(std::make_unique<sim::AttachedModule>(device));
            modules.back()->module().setSerialNumber(serials[i]);
            if (invocation.unlimitedBus)
                modules.back()->module().setBusTiming(emu::BusTiming::Unlimited);
            clocks.push_back(std::make_unique<emu::Runner>(modules.back()->module()));
        }
    }
    ~Virtual() {
        {
            std::lock_guard lock(unplugLock);
            ending = true;
        }
        unplugWake.notify_all();
        for (std::thread& t : unplugs)
            t.join();
        clocks.clear();  // no clock may advance a module that is gone
        modules.clear();
        sim::reset();
    }

    // Traffic starts once the module is open: what a closed device is sent is lost, and the
    // frames shown should begin with the first one, sequence number 0.
    // A fault plays once, from the first open: a module opened again after its replug stays.
    void opened(uint32_t serial) {
        for (size_t i = 0; i < serials.size(); ++i) {
            if (serials[i] != serial) continue;
            for (const VirtualFault& f : faults) {
                if (f.serial != serial || f.kind != VirtualFault::UnplugAfter || faultsArmed[i])
                    continue;
                sim::VirtualDevice* device = devices[i];
                const auto delay = std::chrono::milliseconds(f.value);
                int replugMs = -1;
                for (const VirtualFault& r : faults)
                    if (r.serial == serial && r.kind == VirtualFault::ReplugAfter)
                        replugMs = int(r.value);
                unplugs.emplace_back([this, device, delay, replugMs] {
                    std::unique_lock lock(unplugLock);
                    if (unplugWake.wait_for(lock, delay, [this] { return ending; })) return;
                    device->setPresent(false);
                    if (replugMs < 0 ||
                        unplugWake.wait_for(lock, std::chrono::milliseconds(replugMs),
                                            [this] { return ending; }))
                        return;
                    device->setPresent(true);
                });
            }
            faultsArmed[i] = true;
            if (trafficOn[i] || !trafficRate) continue;
            trafficOn[i] = true;
            for (int port = 1; port <= 2; ++port)
                modules[i]->module().startTraffic(port, trafficRate, emu::kGeneratorIdWord, 8,
                                                  trafficIds);
        }
    }
};

Session::Session(const Invocation& invocation) {
    // The backend goes in before the library is loaded, and the virtual devices are added after
    // both.
    platform::install(invocation.virtualModules ? &sim::backend() : &systemBackend());
    libraryLoad();
    if (invocation.virtualModules) virtual_ = std::make_unique<Virtual>(invocation);
}

Session::~Session() {
    // Modules are closed first, while their devices and clocks still exist and waiting frames can
    // go out. Then the virtual devices go, and the library is unloaded last because the scan in
    // between still calls it.
    for (OpenModule& m : open_)
        close(m);
    open_.clear();
    if (virtual_) {
        virtual_.reset();
        TALVO_ScanDevice();  // no devices are left: the list is released
    }
    libraryUnload();
}

bool Session::isVirtual() const {
    return virtual_ != nullptr;
}

uint32_t Session::scan() {
    uint32_t status = TALVO_ScanDevice();
    // Set even when the scan fails, so modules() then returns an empty list instead of scanning
    // again on each call.
    scanned_ = true;
    modules_.clear();
    if (status != 0) return status;
    uint16_t productIds[256];
    uint32_t serials[256];
    const unsigned count = TALVO_ListDevice(productIds, serials);
    for (unsigned i = 0; i < count; ++i)
        modules_.push_back({productIds[i], serials[i]});
    return 0;
}

const std::vector<ListedModule>& Session::modules() {
    if (!scanned_) scan();
    return modules_;
}

std::vector<std::string> Session::skipReasons() {
    modules();
    uint32_t count = 0;
    std::vector<TALVO_ExSkip> skips(1);
    skips[0].size = sizeof(TALVO_ExSkip);
    if (TALVO_ExGetScanSkips(nullptr, 0, &count) == 0 && count > 0) {
        skips.resize(count);
        skips[0].size = sizeof(TALVO_ExSkip);
        if (TALVO_ExGetScanSkips(skips.data(), count, &count) != 0) count = 0;
    }
    std::vector<std::string> reasons;
    for (uint32_t i = 0; i < count && i < skips.size(); ++i) {
        const TALVO_ExSkip& skip = skips[i];
        std::string text = describeSkip(
            skip, skip.reason == TALVO_ExSkipBusy && skip.pid ? os::processName(skip.pid) : "");
        if (!text.empty()) reasons.push_back(std::move(text));
    }
    return reasons;
}

bool Session::resolve(const ModuleRef& ref, unsigned* index, std::string* why) {
    const std::vector<ListedModule>& list = modules();
    char name[32];
    // A module that another process holds, or that the user may not open, is not listed: what
    // the scan saw of it says so, where "not listed" alone would not.
    auto passedOver = [this](const std::string& otherwise) {
        const std::vector<std::string> reasons = skipReasons();
        if (reasons.empty()) return otherwise;
        std::string text = "; what the scan could not use: ";
        for (size_t i = 0; i < reasons.size(); ++i)
            text += (i ? "; " : "") + reasons[i];
        return text;
    };
    if (ref.byIndex) {
        if (ref.value >= list.size()) {
            *why =
                "module #" + std::to_string(ref.value) + ": " +
                (list.empty() ? std::string("no module is listed") +
                                    passedOver(virtual_ ? ""
                                                        : " (talvo list says why; talvo "
                                                          "--virtual ... tries the tool "
                                                          "without hardware)")
                              : "the list has " + std::to_string(list.size()) +
                                    (list.size() == 1 ? " module" : " modules") + passedOver(""));
            return false;
        }
        *index = ref.value;
        return true;
    }
    std::snprintf(name, sizeof name, "%08X", ref.value);
    unsigned found = 0, matches = 0;
    for (unsigned i = 0; i < list.size(); ++i) {
        if (list[i].serialNumber == ref.value) {
            if (matches++ == 0) found = i;
        }
    }
    if (matches == 0) {
        *why = std::string("module ") + name +
               (list.empty() && !virtual_
                    ? ": not found, nor any other" +
                          passedOver(" (talvo list says why; talvo --virtual ... tries the tool "
                                     "without hardware)")
                    : ": not listed" + passedOver(" (talvo list shows the modules)"));
        return false;
    }
    if (matches > 1) {
        *why = std::string("module ") + name + ": " + std::to_string(matches) +
               " modules have this serial number; name one as #N";
        return false;
    }
    *index = found;
    return true;
}

uint32_t Session::open(unsigned index, uint16_t* deviceNumber) {
    const ListedModule& entry = modules().at(index);
    for (const OpenModule& m : open_) {
        if (m.module.productId == entry.productId && m.module.serialNumber == entry.serialNumber) {
            *deviceNumber = m.deviceNumber;
            return 0;
        }
    }
    uint16_t d = 0;
    uint32_t status = TALVO_OpenDevice(&d, entry.productId, entry.serialNumber);
    if (status != 0) return status;
    open_.push_back({entry, d, {}, false, false, {}});
    if (virtual_) virtual_->opened(entry.serialNumber);
    *deviceNumber = d;
    return 0;
}

void Session::noteQueued(uint16_t deviceNumber) {
    for (OpenModule& m : open_) {
        if (m.deviceNumber == deviceNumber) {
            m.queued = true;
            // Each call replaces the time, so the pause in close counts from the latest one.
            m.queuedAt = std::chrono::steady_clock::now();
        }
    }
}

void Session::noteFrames(uint16_t deviceNumber) {
    for (OpenModule& m : open_)
        if (m.deviceNumber == deviceNumber) m.frames = true;
}

void Session::close(OpenModule& m) {
    if (m.frames) {
        // Waits for both ports, bounded by kDrainTime. Whatever the result, the module is closed
        // afterwards; timeout and unplugging only add a message.
        const uint32_t status = TALVO_ExDrainTx(m.deviceNumber, 3, uint32_t(kDrainTime.count()));
        if (status == TALVO_ErrExTimeout)
            std::fprintf(stderr,
                         "talvo: module %08X: frames still wait to be sent after %lld ms; "
                         "closing drops them\n",
                         m.module.serialNumber, static_cast<long long>(kDrainTime.count()));
        else if (status == TALVO_ErrExUnplugged)
            std::fprintf(stderr, "talvo: module %08X: unplugged before all frames were sent\n",
                         m.module.serialNumber);
    }
    // sleep_until returns at once if the settle time has already passed, so only a close soon
    // after queuing is delayed.
    if (m.queued) std::this_thread::sleep_until(m.queuedAt + kSettleTime);
    TALVO_CloseDevice(m.deviceNumber);
}

Session::Losses Session::reportedLosses(uint16_t deviceNumber, uint8_t port) const {
    for (const OpenModule& m : open_)
        if (m.deviceNumber == deviceNumber && (port == 1 || port == 2)) return m.reported[port - 1];
    return {};
}

void Session::setReportedLosses(uint16_t deviceNumber, uint8_t port, Losses losses) {
    for (OpenModule& m : open_)
        if (m.deviceNumber == deviceNumber && (port == 1 || port == 2))
            m.reported[port - 1] = losses;
}

void Session::forget(unsigned index) {
    const ListedModule entry = modules().at(index);
    for (size_t i = 0; i < open_.size(); ++i) {
        if (open_[i].module.productId == entry.productId &&
            open_[i].module.serialNumber == entry.serialNumber) {
            // close works on a reference to this element, so it has to finish before erase removes
            // it.
            close(open_[i]);
            open_.erase(open_.begin() + long(i));
            break;
        }
    }
    // Done even if the module was not open; the next modules() call scans again, and indexes
    // obtained earlier should be resolved anew.
    scanned_ = false;
}

}  // namespace talvo::cli
