// What the end-to-end scenarios of both VMs check alike, included by vm_scenarios.cpp (the shared
// library through hidraw, built natively) and tests/vm-wine/wine_vm_scenarios.cpp (talvo.dll
// through Wine's HID stack, cross-built): the same commands must make the same round trips on
// either path. What differs stays in each program: the clock, how the emulator's commands
// travel, and how long a wait may take.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "talvo.h"
#include "talvo_config.h"

namespace vmtest {

constexpr uint16_t kVendor = talvo::config::kUsbVendorId;
constexpr uint16_t kProduct = talvo::config::kUsbProductId;

// talvo-emulator's command lines, whatever carries them: Transport::command(line) sends one and
// returns its reply line ("" on time-out).
template <class Transport>
class EmulatorCommands {
  public:
    // A command that must succeed.
    void ok(const std::string& line) {
        const std::string reply = self().command(line);
        EXPECT_EQ(reply.substr(0, 3), "ok ") << line << " -> " << reply;
    }
    // The module's counters and settings, from its "stats" reply of key=value words.
    std::map<std::string, std::string> stats(const std::string& serial) {
        std::istringstream words(self().command("stats " + serial));
        std::map<std::string, std::string> values;
        std::string w;
        while (words >> w) {
            const size_t eq = w.find('=');
            if (eq != std::string::npos) values[w.substr(0, eq)] = w.substr(eq + 1);
        }
        return values;
    }
    // One counter: the emulator prints them in decimal.
    uint64_t stat(const std::string& serial, const std::string& key) {
        auto values = stats(serial);
        EXPECT_TRUE(values.count(key)) << key;
        return std::strtoull(values[key].c_str(), nullptr, 10);
    }

  protected:
    // Takes the first whole reply line out of what has been read so far.
    bool takeLine(std::string* line) {
        const size_t nl = buffered_.find('\n');
        if (nl == std::string::npos) return false;
        *line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return true;
    }

    std::string buffered_;

  private:
    Transport& self() { return static_cast<Transport&>(*this); }
};

// Each scenario's fixture: whatever it left open is closed after it, so that the next one
// finds every module free.
class Scenario : public testing::Test {
  protected:
    void TearDown() override {
        for (uint16_t d = 0; d < 8; ++d)
            TALVO_CloseDevice(d);
    }

    // Scans, and opens the module with the build's product ID and this serial number.
    uint16_t open(uint32_t serial) {
        EXPECT_EQ(TALVO_ScanDevice(), 0u);
        uint16_t d = 0xFFFF;
        EXPECT_EQ(TALVO_OpenDevice(&d, kProduct, serial), 0u) << whyNotOpened();
        return d;
    }
    // What tells why an open failed, where the program can say more than the status.
    virtual std::string whyNotOpened() { return ""; }
};

using Listed = std::vector<std::pair<uint16_t, uint32_t>>;

inline Listed scanAndList() {
    EXPECT_EQ(TALVO_ScanDevice(), 0u);
    uint16_t pids[256];
    uint32_t serials[256];
    const uint8_t n = TALVO_ListDevice(pids, serials);
    Listed out;
    for (uint8_t i = 0; i < n; ++i)
        out.emplace_back(pids[i], serials[i]);
    return out;
}

// The module-wide commands of the round trip, whose settings the emulator's module SERIAL then
// reports. Returns the module status read, which each program judges.
template <class Emulator>
uint32_t moduleCommandsRoundTrip(Emulator& emu, uint16_t d, const std::string& serial) {
    EXPECT_EQ(TALVO_GetDllVersion(), 2000000u);
    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    EXPECT_EQ(fw, 0x0203);
    uint32_t status = 0xFFFFFFFF;
    EXPECT_EQ(TALVO_GetModuleStatus(d, &status), 0u);
    uint8_t pin = 0xFF;
    EXPECT_EQ(TALVO_GetINITPinStatus(d, &pin), 0u);
    EXPECT_EQ(pin, 1);
    EXPECT_EQ(TALVO_SetLED(d, 3), 0u);
    EXPECT_EQ(TALVO_SetQCLedFlag(d, 1), 0u);
    EXPECT_EQ(TALVO_SetSN(d, 0x12345678), 0u);
    auto values = emu.stats(serial);
    EXPECT_EQ(values["led"], "3");
    EXPECT_EQ(values["qc_led"], "1");
    EXPECT_EQ(values["sn"], "12345678");
    return status;
}

// A port's settings, each set and read back: mode, bit rate, filter, the list modes and lists.
// The lists are left as set.
inline void portSettingsRoundTrip(uint16_t d, uint8_t port) {
    uint16_t m1 = 0, m2 = 0;
    EXPECT_EQ(TALVO_SetCANOPMode(d, port, 2, 7), 0u);
    EXPECT_EQ(TALVO_GetCANOPMode(d, port, &m1, &m2), 0u);
    EXPECT_EQ(m1, 2);
    EXPECT_EQ(m2, 7);
    uint32_t v1 = 0, v2 = 0, v3 = 0;
    EXPECT_EQ(TALVO_SetCANBaudSP(d, port, 250000, 800), 0u);
    EXPECT_EQ(TALVO_GetCANBaudSP(d, port, &v1, &v2), 0u);
    EXPECT_EQ(v1, 250000u);
    EXPECT_EQ(v2, 800u);
    EXPECT_EQ(TALVO_GetCANBaudSPEEP(d, port, &v1, &v2), 0u);
    EXPECT_EQ(v1, 500000u);
    EXPECT_EQ(v2, 875u);
    EXPECT_EQ(TALVO_GetCANStatus(d, port, &v1, &v2, &v3), 0u);
    uint8_t mode = 0xFF;
    EXPECT_EQ(TALVO_SetCANFilter(d, port, 1, 0x120, 0x7F0), 0u);
    EXPECT_EQ(TALVO_GetCANFilter(d, port, &mode, &v1, &v2), 0u);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(v1, 0x120u);
    EXPECT_EQ(v2, 0x7F0u);
    EXPECT_EQ(TALVO_SetCANFilter(d, port, 0, 0, 0), 0u);
    EXPECT_EQ(TALVO_SetCANWhiteListMode(d, port, 1), 0u);
    EXPECT_EQ(TALVO_GetCANWhiteListMode(d, port, &mode), 0u);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(TALVO_SetCANWhiteListMode(d, port, 0), 0u);
    EXPECT_EQ(TALVO_SetCANBlackListMode(d, port, 1), 0u);
    EXPECT_EQ(TALVO_GetCANBlackListMode(d, port, &mode), 0u);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(TALVO_SetCANBlackListMode(d, port, 0), 0u);
    const uint32_t ids[] = {0x300, 0x100, 0x200};
    uint32_t back[126] = {};
    uint16_t count = 0;
    EXPECT_EQ(TALVO_SetCANWhiteListCANID(d, port, 3, ids), 0u);
    EXPECT_EQ(TALVO_GetCANWhiteListCANID(d, port, &count, back), 0u);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(std::vector<uint32_t>(back, back + 3), (std::vector<uint32_t>{0x100, 0x200, 0x300}));
    EXPECT_EQ(TALVO_SetCANBlackListCANID(d, port, 2, ids), 0u);
    EXPECT_EQ(TALVO_GetCANBlackListCANID(d, port, &count, back), 0u);
    EXPECT_EQ(count, 2);
}

// The module's own frame, set on port 1 and sent three times, 5 ms apart; port 2 hears it.
inline void startHardwareSend(uint16_t d, const uint8_t data[8]) {
    EXPECT_EQ(TALVO_ClearCANRxBuf(d, 2), 0u);
    EXPECT_EQ(TALVO_SetCANHWSendMsg(d, 1, 0, 0x321, 0, 8, data, 5, 3), 0u);
    EXPECT_EQ(TALVO_SetCANHWSendMode(d, 1, 1), 0u);
    uint8_t mode = 0;
    EXPECT_EQ(TALVO_GetCANHWSendMode(d, 1, &mode), 0u);
    EXPECT_EQ(mode, 1);
}

// Ends it, and nothing is left to send on port 1 or to take on port 2.
inline void stopHardwareSend(uint16_t d) {
    EXPECT_EQ(TALVO_SetCANHWSendMode(d, 1, 0), 0u);
    EXPECT_EQ(TALVO_ClearCANTxBuf(d, 1), 0u);
    EXPECT_EQ(TALVO_ClearCANRxBuf(d, 2), 0u);
    uint32_t count = 0xFFFF;
    EXPECT_EQ(TALVO_GetCANRxMsgCount(d, 2, &count), 0u);
    EXPECT_EQ(count, 0u);
}

// A refusal comes back as the module's error byte; the resets are sent without an answer.
// Returns once the emulator's module SERIAL has had both resets or waitForResets gave up.
template <class Emulator, class WaitForResets>
void refusalAndResets(Emulator& emu, uint16_t d, const std::string& serial,
                      WaitForResets waitForResets) {
    emu.ok("refuse " + serial + " 0x33");
    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0x33u);
    EXPECT_EQ(TALVO_ResetModule(d), 0u);
    EXPECT_EQ(TALVO_ResetModuleWDT(d), 0u);
    waitForResets();
    EXPECT_EQ(emu.stat(serial, "resets"), 1u);
    EXPECT_EQ(emu.stat(serial, "wdt_resets"), 1u);
}

// No answer at all: the exchange gives up after its second. nowNs is the program's clock.
template <class Emulator>
void noAnswerGivesUpAfterASecond(Emulator& emu, uint16_t d, const std::string& serial,
                                 int64_t (*nowNs)()) {
    emu.ok("answer " + serial + " off");
    uint16_t fw = 0;
    const int64_t t0 = nowNs();
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), uint32_t(TALVO_ErrNoReply));
    const int64_t waited = nowNs() - t0;
    EXPECT_GE(waited, 950'000'000);
    EXPECT_LT(waited, 3'000'000'000);
}

// Frame payload i: bytes 0-3 the index, bytes 4-7 its complement (the generator's layout too).
inline void frameData(uint32_t i, uint8_t out[8]) {
    for (int b = 0; b < 4; ++b) {
        out[b] = uint8_t(i >> (8 * b));
        out[4 + b] = uint8_t(~i >> (8 * b));
    }
}

// Takes every frame waiting on the port, adding the index each carries to indices; returns how
// many it took.
inline uint32_t takeIndices(uint16_t d, uint8_t port, std::vector<uint32_t>* indices) {
    uint8_t high, ext, rtr, dlc, data[8];
    uint32_t id, t1, t2, taken = 0;
    while (TALVO_GetCANRxMsg(d, port, &high, &ext, &id, &rtr, &dlc, data, &t1, &t2) == 0) {
        indices->push_back(uint32_t(data[0]) | data[1] << 8 | data[2] << 16 |
                           uint32_t(data[3]) << 24);
        ++taken;
    }
    return taken;
}

// The count frames sent with frameData(0..count-1) and ID index & 0x7FF, each as sent and in
// order, on the port. Fatal on the first that is not.
inline void takeFramesInOrder(uint16_t d, uint8_t port, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t high, ext, rtr, dlc, data[8], want[8];
        uint32_t id, t1, t2;
        ASSERT_EQ(TALVO_GetCANRxMsg(d, port, &high, &ext, &id, &rtr, &dlc, data, &t1, &t2), 0u);
        frameData(i, want);
        ASSERT_EQ(id, i & 0x7FF) << i;
        ASSERT_EQ(dlc, 8);
        ASSERT_EQ(std::memcmp(data, want, 8), 0) << "frame " << i << " out of order or changed";
    }
}

// The generator's indices follow one another: none lost on the way, none out of order. Fatal on
// the first gap, with what the emulator's module SERIAL saw.
template <class Emulator>
void checkConsecutive(const std::vector<uint32_t>& sequence, Emulator& emu,
                      const std::string& serial) {
    for (size_t i = 1; i < sequence.size(); ++i)
        ASSERT_EQ(sequence[i], sequence[i - 1] + 1)
            << "generated frame lost after " << i
            << "; the emulator saw: " << emu.command("stats " + serial);
}

}  // namespace vmtest
