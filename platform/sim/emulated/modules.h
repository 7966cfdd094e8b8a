// The emulated modules behind libtalvo-emulated.so (talvo-emulated.dll) and the control library
// of the Python tests: both load the library on the simulated platform with the modules that
// TALVO_EMULATED_MODULES names, and must read that variable alike.
#pragma once

#include <cstdint>

#include "emulator/runner.h"
#include "platform/sim/sim.h"

namespace talvo::emulated {

// One virtual device, the module that serves it and the clock that drives the module's
// time-based behaviour. Members go in reverse: the clock stops before the module is detached.
struct Module {
    uint32_t serial;
    sim::AttachedModule attached;
    emu::Runner clock;
    Module(uint32_t s, sim::VirtualDevice& device)
        : serial(s), attached(device), clock(attached.module()) {}
};

// Installs the simulated platform, loads the library and plugs in the modules, each with its
// clock running. Unset, the variable means one module with serial number 1; set but empty,
// none. An item that is no serial number is reported on stderr and skipped. The ports keep to
// their bit rates unless TALVO_EMULATED_BUS=unlimited.
void load();
// Closes every device the program left open, before the modules go, then unloads the library.
void unload();
// The module with that serial number, or nullptr.
Module* find(uint32_t serial);

}  // namespace talvo::emulated
