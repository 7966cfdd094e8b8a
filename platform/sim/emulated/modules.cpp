#include "platform/sim/emulated/modules.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "discovery/hex.h"
#include "frame/slots.h"
#include "talvo.h"

namespace talvo::emulated {
namespace {

// A pointer rather than a vector: the libraries are linked so that no static object of theirs
// needs constructing before the load hook runs.
std::vector<std::unique_ptr<Module>>* g_modules = nullptr;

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

// TALVO_EMULATED_BUS: the ports keep to their bit rates unless it says "unlimited".
emu::BusTiming busTiming() {
    const char* env = std::getenv("TALVO_EMULATED_BUS");
    const std::string value = env ? env : "";
    if (value == "unlimited") return emu::BusTiming::Unlimited;
    if (!value.empty() && value != "bitrate")
        std::fprintf(stderr,
                     "libtalvo-emulated: TALVO_EMULATED_BUS: '%s' is neither 'bitrate' nor "
                     "'unlimited'; the ports keep to their bit rates\n",
                     value.c_str());
    return emu::BusTiming::BitRate;
}

void plugIn(uint32_t serial, emu::BusTiming timing) {
    const std::string instance = "7&e" + std::to_string(g_modules->size()) + "&0&0000";
    // The scan reads the serial number from the USB string; the module's own value, which
    // TALVO_SetSN changes, starts out the same.
    sim::VirtualDevice& device = sim::addModule(serial, instance, 8);
    auto& module = g_modules->emplace_back(std::make_unique<Module>(serial, device));
    module->attached.module().setSerialNumber(serial);
    module->attached.module().setBusTiming(timing);
}

}  // namespace

void load() {
    platform::install(&sim::backend());
    libraryLoad();
    g_modules = new std::vector<std::unique_ptr<Module>>;
    const char* env = std::getenv("TALVO_EMULATED_MODULES");
    const std::string list = env ? env : "1";
    const emu::BusTiming timing = busTiming();
    for (size_t start = 0; start < list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        uint32_t serial;
        if (item.find_first_not_of(" \t") == std::string::npos) continue;
        if (parseSerial(item, &serial))
            plugIn(serial, timing);
        else
            std::fprintf(stderr,
                         "libtalvo-emulated: TALVO_EMULATED_MODULES: '%s' is not a serial number "
                         "of 1 to 8 hex digits; no module plugged in for it\n",
                         item.c_str());
    }
}

void unload() {
    // An open device has reader and writer threads inside the library that talk to a module.
    for (uint16_t d = 0; d < 8; ++d)
        TALVO_CloseDevice(d);
    delete g_modules;
    g_modules = nullptr;
    sim::reset();
    libraryUnload();
}

Module* find(uint32_t serial) {
    if (!g_modules) return nullptr;
    for (auto& m : *g_modules)
        if (m->serial == serial) return m.get();
    return nullptr;
}

}  // namespace talvo::emulated
