// libtalvo-emulated-control.so: libtalvo-emulated.so with handles on its modules, for the
// Python tests and benchmarks. Beside the library's own exports it exports a few talvo_control_
// calls that play the module's and the system's side: stream generator traffic into a port,
// unplug a module. The modules are named by TALVO_EMULATED_MODULES, as for libtalvo-emulated.so.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emulator/runner.h"
#include "frame/slots.h"
#include "platform/sim/sim.h"
#include "talvo.h"
#include "talvo_config.h"

namespace {

using namespace talvo;

struct EmulatedModule {
    uint32_t serial;
    sim::AttachedModule attached;
    emu::Runner clock;  // last: stops before the module is detached
    EmulatedModule(uint32_t s, sim::VirtualDevice& device)
        : serial(s), attached(device), clock(attached.module()) {}
};

std::vector<std::unique_ptr<EmulatedModule>>* g_modules = nullptr;

EmulatedModule* find(uint32_t serial) {
    if (!g_modules) return nullptr;
    for (auto& m : *g_modules)
        if (m->serial == serial) return m.get();
    return nullptr;
}

void plugIn(uint32_t serial) {
    const std::string instance = "7&c" + std::to_string(g_modules->size()) + "&0&0000";
    sim::VirtualDevice& device =
        sim::addDevice(sim::hidPath(config::kUsbVendorId, config::kUsbProductId, instance));
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    device.setSerial(std::u16string(text, text + 8));
    auto& module = g_modules->emplace_back(std::make_unique<EmulatedModule>(serial, device));
    module->attached.module().setSerialNumber(serial);
}

void unload() {
    for (uint16_t d = 0; d < 8; ++d)
        TALVO_CloseDevice(d);
    delete g_modules;
    g_modules = nullptr;
    sim::reset();
    libraryUnload();
}

struct Teardown {
    ~Teardown() { unload(); }
};

__attribute__((constructor)) void load() {
    platform::install(&sim::backend());
    libraryLoad();
    g_modules = new std::vector<std::unique_ptr<EmulatedModule>>;
    const char* env = std::getenv("TALVO_EMULATED_MODULES");
    const std::string list = env ? env : "1";
    for (size_t start = 0; start < list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        char* end = nullptr;
        const unsigned long serial = std::strtoul(item.c_str(), &end, 16);
        if (end != item.c_str()) plugIn(static_cast<uint32_t>(serial));
    }
    // An exit handler registered after the simulated platform's: runs before they go.
    static Teardown teardown;
}

}  // namespace

#define CONTROL_API __attribute__((visibility("default")))

extern "C" {

// Generator frames into `port` of the module: `rate` frames per second from now on (0 stops).
// Data bytes 0-3 carry a per-port sequence number, little-endian. Returns 0, or 1 when no
// module has that serial number.
CONTROL_API int talvo_control_traffic(uint32_t serial, int port, uint32_t rate) {
    EmulatedModule* m = find(serial);
    if (!m) return 1;
    m->attached.module().startTraffic(port, rate);
    return 0;
}

// `count` generator frames into `port` at once.
CONTROL_API int talvo_control_stream(uint32_t serial, int port, uint32_t count) {
    EmulatedModule* m = find(serial);
    if (!m) return 1;
    m->attached.module().streamFrames(port, count);
    return 0;
}

// The sequence number the port's generator gives its next frame: the frames generated so far.
CONTROL_API uint32_t talvo_control_next_sequence(uint32_t serial, int port) {
    EmulatedModule* m = find(serial);
    return m ? m->attached.module().nextSequence(port) : 0;
}

// Unplugs the module (0) or plugs it back in (1); a handle opened before stays dead.
CONTROL_API int talvo_control_present(uint32_t serial, int present) {
    EmulatedModule* m = find(serial);
    if (!m) return 1;
    m->attached.device().setPresent(present != 0);
    return 0;
}

// Adds an HID interface with no module behind it: another vendor and product, the converter's
// IDs with another top-level collection, or (held) one that another program holds open, with
// holderPid as the holder. It stays until the library unloads.
CONTROL_API void talvo_control_add_interface(uint16_t vendorId, uint16_t productId,
                                             uint16_t usagePage, uint16_t usage, int held,
                                             uint32_t holderPid) {
    static int added = 0;
    sim::VirtualDevice& device = sim::addDevice(
        sim::hidPath(vendorId, productId, "7&f" + std::to_string(added++) + "&0&0000"));
    device.setSerial(u"0000ABCD");
    device.setCollection(usagePage, usage);
    device.setHeldElsewhere(held != 0, holderPid);
}

// The build's USB IDs, for an interface that looks like the converter's.
CONTROL_API uint32_t talvo_control_usb_ids(void) {
    return uint32_t(config::kUsbVendorId) << 16 | config::kUsbProductId;
}

}  // extern "C"
