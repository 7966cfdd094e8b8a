// Load and unload of libtalvo-emulated.so (talvo-emulated.dll on Windows): the library on the
// simulated platform instead of the OS backend, with emulated modules plugged into it, so that
// a program can be tried without hardware. The modules are named by TALVO_EMULATED_MODULES,
// read once at load.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "discovery/hex.h"
#include "emulator/runner.h"
#include "frame/slots.h"
#include "platform/sim/sim.h"
#include "talvo.h"
#include "talvo_config.h"

namespace {

using namespace talvo;

// One virtual device, the module that serves it and the clock that drives the module's
// time-based behaviour. Members go in reverse: the clock stops before the module is detached.
struct EmulatedModule {
    sim::AttachedModule attached;
    emu::Runner clock;
    explicit EmulatedModule(sim::VirtualDevice& device)
        : attached(device), clock(attached.module()) {}
};

std::vector<std::unique_ptr<EmulatedModule>>* g_modules = nullptr;

// One to eight hex digits, "0x" allowed in front and blanks around.
bool parseSerial(const std::string& item, uint32_t* serial) {
    size_t begin = item.find_first_not_of(" \t");
    size_t end = item.find_last_not_of(" \t");
    std::string digits = item.substr(begin, end - begin + 1);
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits.erase(0, 2);
    uint64_t v = 0;
    if (digits.size() > 8 || !parseDigits(digits, 16, 0xFFFFFFFF, &v)) return false;
    *serial = uint32_t(v);
    return true;
}

void plugIn(uint32_t serial) {
    const std::string instance = "7&e" + std::to_string(g_modules->size()) + "&0&0000";
    // The scan reads the serial number from the USB string; the module's own value, which
    // TALVO_SetSN changes, starts out the same.
    sim::VirtualDevice& device = sim::addModule(serial, instance, 8);
    auto& module = g_modules->emplace_back(std::make_unique<EmulatedModule>(device));
    module->attached.module().setSerialNumber(serial);
}

#ifndef _WIN32
void unload() {
    // An open device has reader and writer threads inside the library that talk to a module;
    // close it before the module goes, whatever the program left open.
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
#endif

// On Linux this file is linked after the simulated platform and the emulator, so their static
// objects are constructed when this runs; on Windows DllMain calls it, after the C runtime has
// constructed every static object of the DLL.
#ifdef _WIN32
void load() {
#else
__attribute__((constructor)) void load() {
#endif
    platform::install(&sim::backend());
    libraryLoad();
    g_modules = new std::vector<std::unique_ptr<EmulatedModule>>;
    // Unset: one module with serial number 1. Set but empty: none, the case of nothing plugged in.
    const char* env = std::getenv("TALVO_EMULATED_MODULES");
    const std::string list = env ? env : "1";
    for (size_t start = 0; start < list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        uint32_t serial;
        if (item.find_first_not_of(" \t") == std::string::npos) continue;
        if (parseSerial(item, &serial))
            plugIn(serial);
        else
            std::fprintf(stderr,
                         "libtalvo-emulated: TALVO_EMULATED_MODULES: '%s' is not a serial number "
                         "of 1 to 8 hex digits; no module plugged in for it\n",
                         item.c_str());
    }
#ifdef _WIN32
    // Once loaded, the DLL stays until its process ends, which takes the threads with it. The
    // modules' clock threads run its code, and under the loader lock of an unload no thread
    // can be joined: each thread's own exit waits for that lock.
    HMODULE self;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&load), &self);
#else
    // The teardown is not an ELF destructor: at exit those run after the exit handlers, and
    // exit handlers destroy the static objects of the simulated platform. A local static's
    // destructor is an exit handler of this library, registered now, after theirs: it runs
    // before they are destroyed, at exit and at dlclose alike.
    static Teardown teardown;
#endif
}

}  // namespace

#ifdef _WIN32
// Runs under the loader lock: load() starts the modules' clock threads but waits for none.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) load();
    return TRUE;
}
#endif
