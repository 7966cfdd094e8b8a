// libtalvo-emulated-control.so: libtalvo-emulated.so with handles on its modules, for the
// Python tests and benchmarks. Beside the library's own exports it exports a few talvo_control_
// calls that play the module's and the system's side: stream generator traffic into a port,
// unplug a module. The modules are named by TALVO_EMULATED_MODULES, as for libtalvo-emulated.so.
#include <cstdint>
#include <string>

#include "platform/sim/emulated/modules.h"
#include "platform/sim/sim.h"
#include "talvo_config.h"

namespace {

using namespace talvo;

struct Teardown {
    ~Teardown() { emulated::unload(); }
};

__attribute__((constructor)) void load() {
    emulated::load();
    // An exit handler registered after the simulated platform's: runs before they go.
    static Teardown teardown;
}

}  // namespace

#define CONTROL_API __attribute__((visibility("default")))

// Called through ctypes only, so no header declares them: these are their declarations.
extern "C" {
CONTROL_API int talvo_control_traffic(uint32_t serial, int port, uint32_t rate);
CONTROL_API int talvo_control_stream(uint32_t serial, int port, uint32_t count);
CONTROL_API uint32_t talvo_control_next_sequence(uint32_t serial, int port);
CONTROL_API int talvo_control_present(uint32_t serial, int present);
CONTROL_API void talvo_control_add_interface(uint16_t vendorId, uint16_t productId,
                                             uint16_t usagePage, uint16_t usage, int held,
                                             uint32_t holderPid);
CONTROL_API uint32_t talvo_control_usb_ids(void);
}

extern "C" {

// Generator frames into `port` of the module: `rate` frames per second from now on (0 stops).
// Data bytes 0-3 carry a per-port sequence number, little-endian. Returns 0, or 1 when no
// module has that serial number.
CONTROL_API int talvo_control_traffic(uint32_t serial, int port, uint32_t rate) {
    emulated::Module* m = emulated::find(serial);
    if (!m) return 1;
    m->attached.module().startTraffic(port, rate);
    return 0;
}

// `count` generator frames into `port` at once.
CONTROL_API int talvo_control_stream(uint32_t serial, int port, uint32_t count) {
    emulated::Module* m = emulated::find(serial);
    if (!m) return 1;
    m->attached.module().streamFrames(port, count);
    return 0;
}

// The sequence number the port's generator gives its next frame: the frames generated so far.
CONTROL_API uint32_t talvo_control_next_sequence(uint32_t serial, int port) {
    emulated::Module* m = emulated::find(serial);
    return m ? m->attached.module().nextSequence(port) : 0;
}

// Unplugs the module (0) or plugs it back in (1); a handle opened before stays dead.
CONTROL_API int talvo_control_present(uint32_t serial, int present) {
    emulated::Module* m = emulated::find(serial);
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
