// The whole life of a module, against the emulated module: scan, list and open; configure both
// ports and read the settings back; send frames on port 1 and receive them on port 2; read the
// module's status and firmware version; close.
//
// The program uses nothing but the library's public calls. Only the first lines, which plug
// two emulated modules into the simulated platform, would be left out with real hardware.
#include <chrono>
#include <cstdio>
#include <thread>

#include "emulator/runner.h"
#include "frame/slots.h"
#include "platform/sim/sim.h"
#include "talvo.h"
#include "talvo_config.h"

namespace {

// Returns true only for status 0. A failed scan, open or close ends the program through this
// result, while a failed setting or send is just printed and the run goes on.
bool check(const char* what, uint32_t status) {
    std::printf("  %-48s %s", what, status == 0 ? "ok\n" : "");
    if (status != 0) std::printf("failed, status 0x%X\n", status);
    return status == 0;
}

}  // namespace

int main() {
    using namespace talvo;
    // Two virtual modules on the simulated platform, each served by an emulated module.
    platform::install(&sim::backend());
    libraryLoad();
    sim::VirtualDevice& devA = sim::addModule(0xC0FFEE, "7&1a2b&0&0000", 8);
    sim::VirtualDevice& devB = sim::addModule(0xBEEF, "7&3c4d&0&0000", 8);
    sim::AttachedModule moduleA(devA), moduleB(devB);
    // Locals are destroyed in reverse order, so declaring the runner after the modules joins its
    // thread before the module it refers to goes away, on early returns too.
    emu::Runner clockA(moduleA.module());

    std::printf("talvo %u.%u.%u.%u\n", TALVO_GetDllVersion() / 1000000,
                TALVO_GetDllVersion() / 10000 % 100, TALVO_GetDllVersion() / 100 % 100,
                TALVO_GetDllVersion() % 100);

    std::printf("\nScan and list\n");
    if (!check("TALVO_ScanDevice", TALVO_ScanDevice())) return 1;
    uint16_t pids[256];
    uint32_t serials[256];
    int count = TALVO_ListDevice(pids, serials);
    for (int i = 0; i < count; ++i)
        std::printf("  module %d: product ID 0x%04X, serial number 0x%08X\n", i, pids[i],
                    serials[i]);
    // The code below indexes the arrays with count - 1, so an empty list has to end the program
    // here.
    if (count == 0) return 1;

    uint16_t dev;
    std::printf("\nOpen the module with serial number 0x%08X\n", serials[count - 1]);
    if (!check("TALVO_OpenDevice", TALVO_OpenDevice(&dev, pids[count - 1], serials[count - 1])))
        return 1;
    std::printf("  device number %u\n", dev);

    std::printf("\nConfigure both ports\n");
    // Of the four frames sent later, only 0x7FF is missing from this list.
    const uint32_t whiteList[] = {0x300, 0x123, 0x200};
    for (uint8_t port = 1; port <= 2; ++port) {
        std::printf(" port %u\n", port);
        check("TALVO_SetCANOPMode (0, 0)", TALVO_SetCANOPMode(dev, port, 0, 0));
        // The sample point is passed in tenths of a percent, so 875 means 87.5 %; the read-back
        // splits it again with sp / 10 and sp % 10.
        check("TALVO_SetCANBaudSP (250000 bit/s, 87.5 %)",
              TALVO_SetCANBaudSP(dev, port, 250000, 875));
        check("TALVO_SetCANFilter (off)", TALVO_SetCANFilter(dev, port, 0, 0, 0));
        check("TALVO_SetCANWhiteListCANID (0x300 0x123 0x200)",
              TALVO_SetCANWhiteListCANID(dev, port, 3, whiteList));
        check("TALVO_SetCANWhiteListMode (on)", TALVO_SetCANWhiteListMode(dev, port, 1));
        check("TALVO_SetCANBlackListMode (off)", TALVO_SetCANBlackListMode(dev, port, 0));
    }

    std::printf("\nRead the settings back\n");
    for (uint8_t port = 1; port <= 2; ++port) {
        // Everything starts at zero because all the getters but the last have their status
        // ignored: a call that fails without writing leaves zeros to print, not indeterminate
        // values.
        uint16_t op1 = 0, op2 = 0;
        uint32_t baud = 0, sp = 0, eepBaud = 0, eepSp = 0, code = 0, mask = 0;
        uint8_t filterMode = 0, white = 0, black = 0, hw = 0;
        uint16_t n = 0;
        uint32_t ids[126];
        TALVO_GetCANOPMode(dev, port, &op1, &op2);
        TALVO_GetCANBaudSP(dev, port, &baud, &sp);
        TALVO_GetCANBaudSPEEP(dev, port, &eepBaud, &eepSp);
        TALVO_GetCANFilter(dev, port, &filterMode, &code, &mask);
        TALVO_GetCANWhiteListMode(dev, port, &white);
        TALVO_GetCANBlackListMode(dev, port, &black);
        TALVO_GetCANHWSendMode(dev, port, &hw);
        uint32_t st = TALVO_GetCANWhiteListCANID(dev, port, &n, ids);
        std::printf(" port %u: op mode %u/%u, baud %u bit/s at %u.%u %% (EEPROM %u), filter %u\n",
                    port, op1, op2, baud, sp / 10, sp % 10, eepBaud, filterMode);
        std::printf("         white list %s, black list %s, hardware send %s, white list IDs:",
                    white ? "on" : "off", black ? "on" : "off", hw ? "on" : "off");
        // st is tested before ids is read, since ids has no initial values and is used only after
        // a successful call.
        for (uint16_t i = 0; st == 0 && i < n; ++i)
            std::printf(" 0x%X", ids[i]);
        std::printf("\n");
    }

    std::printf("\nSend frames on port 1; port 2 receives them over the bus\n");
    struct {
        uint8_t ext;
        uint32_t id;
        uint8_t rtr, dlc;
        uint8_t data[8];
    } frames[] = {
        {0, 0x123, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
        {0, 0x200, 0, 2, {0xAB, 0xCD}},
        {0, 0x7FF, 0, 1, {0xEE}},  // not on port 2's white list: filtered out
        {0, 0x300, 1, 0, {}},
    };
    for (auto& f : frames) {
        char what[64];
        std::snprintf(what, sizeof what, "TALVO_SetCANTxMsg id 0x%X dlc %u%s", f.id, f.dlc,
                      f.rtr ? " RTR" : "");
        check(what, TALVO_SetCANTxMsg(dev, 1, f.ext, f.id, f.rtr, f.dlc, f.data));
    }
    uint32_t waiting = 0;
    // Three of the four frames pass the white list, so the poll stops at 3. It gives up after 200
    // sleeps of at least 1 ms each, and the program goes on with whatever has arrived.
    for (int i = 0; i < 200 && waiting < 3; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        TALVO_GetCANRxMsgCount(dev, 2, &waiting);
    }
    std::printf("  port 2 holds %u frames\n", waiting);
    for (;;) {
        uint8_t high, ext, rtr, dlc, data[8] = {};
        uint32_t id, t1, t2;
        // Any nonzero status ends the loop, so frames that arrive during the printing are taken as
        // well, whatever the count above said.
        if (TALVO_GetCANRxMsg(dev, 2, &high, &ext, &id, &rtr, &dlc, data, &t1, &t2) != 0) break;
        std::printf("  rx: id 0x%03X %s%s dlc %u data", id, ext ? "ext" : "std", rtr ? " RTR" : "",
                    dlc);
        // The 4-bit DLC of a classic CAN frame can exceed 8 although the data cannot, so the index
        // is held within the array: DLC 15 prints 8 bytes.
        for (int i = 0; i < (dlc < 8 ? dlc : 8); ++i)
            std::printf(" %02X", data[i]);
        std::printf("  (time %u us, frame #%u)\n", t1, t2);
    }

    std::printf("\nThe module\n");
    uint16_t fw = 0;
    uint32_t status = 0;
    uint8_t init = 0;
    // The high byte is the major part and the low byte the minor, printed in decimal: 0x010A shows
    // as 1.10.
    if (check("TALVO_GetFwVer", TALVO_GetFwVer(dev, &fw)))
        std::printf("  firmware version %u.%02u\n", fw >> 8, fw & 0xFF);
    if (check("TALVO_GetModuleStatus", TALVO_GetModuleStatus(dev, &status)))
        std::printf("  status word 0x%08X\n", status);
    if (check("TALVO_GetINITPinStatus", TALVO_GetINITPinStatus(dev, &init)))
        std::printf("  INIT pin %u\n", init);
    for (uint8_t port = 1; port <= 2; ++port) {
        uint32_t rx = 0, tx = 0, rej = 0;
        uint16_t rate = 0;
        TALVO_GetCANStatus(dev, port, &rx, &tx, &rej);
        TALVO_GetCANRxFramePerSec(dev, port, &rate);
        std::printf("  port %u: %u received, %u transmitted, %u rejected, %u frames/s\n", port, rx,
                    tx, rej, rate);
    }

    std::printf("\nClose\n");
    if (!check("TALVO_CloseDevice", TALVO_CloseDevice(dev))) return 1;
    libraryUnload();
    return 0;
}
