// End-to-end scenarios of talvo.dll through Wine's HID stack: SetupAPI, hidclass and winebus.sys
// over the hidraw nodes of virtual modules that talvo-emulator makes through /dev/uhid. Runs
// under Wine inside the test VM (run-wine-vm-test.sh); the modules of modules.txt are plugged
// in before Wine starts, because Wine 8.0 sees no module added later.
//
// The program talks to the DLL only through talvo.h, as an application does, and to the
// emulator through its command lines: a FIFO the emulator reads and a file it writes its
// replies to, both named on the command line.
#include <windows.h>
// After windows.h, which they need and do not include.
#include <setupapi.h>
extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "talvo.h"
#include "talvo_config.h"
#include "vm_scenarios_common.h"
#if TALVO_EXTENSIONS
#include "talvo_ex.h"
#endif

namespace {

using namespace vmtest;
// What modules.txt plugs in: every module, the decoys too.
constexpr int kPluggedIn = 11;

std::string g_emulatorIn = "Z:\\tmp\\talvo-emu.in";
std::string g_emulatorOut = "Z:\\tmp\\talvo-emu.out";

int64_t nowNs() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return int64_t(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return int64_t(c.QuadPart / frequency * 1000000000 +
                   c.QuadPart % frequency * 1000000000 / frequency);
}

std::string lastError() {
    return "error " + std::to_string(GetLastError());
}

// talvo-emulator, started by the VM's script before Wine: commands go into its FIFO, and each
// reply is the next line of its output file.
class Emulator : public vmtest::EmulatorCommands<Emulator> {
  public:
    bool connect(std::string* why) {
        in_ = CreateFileA(g_emulatorIn.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (in_ == INVALID_HANDLE_VALUE) {
            *why = "cannot open " + g_emulatorIn + ": " + lastError();
            return false;
        }
        out_ = CreateFileA(g_emulatorOut.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
        if (out_ == INVALID_HANDLE_VALUE) {
            *why = "cannot open " + g_emulatorOut + ": " + lastError();
            return false;
        }
        // What is there already answers the start-up commands; the script checked those.
        while (readSome()) {
        }
        buffered_.clear();
        return true;
    }

    // Sends one command and returns its reply line ("" on time-out).
    std::string command(const std::string& line, int timeoutMs = 10000) {
        const std::string text = line + "\n";
        DWORD written = 0;
        if (!WriteFile(in_, text.data(), DWORD(text.size()), &written, nullptr) ||
            written != text.size())
            return "";
        const int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            std::string reply;
            if (takeLine(&reply)) return reply;
            if (nowNs() > deadline) return "";
            if (!readSome()) Sleep(2);  // the reply is a file that grows: nothing to wait on
        }
    }

  private:
    bool readSome() {
        char buf[4096];
        DWORD got = 0;
        if (!ReadFile(out_, buf, sizeof buf, &got, nullptr) || got == 0) return false;
        buffered_.append(buf, got);
        return true;
    }

    HANDLE in_ = INVALID_HANDLE_VALUE;
    HANDLE out_ = INVALID_HANDLE_VALUE;
};

Emulator g_emu;

// The HID interfaces present that belong to the emulator's devices: those of the build's vendor
// and of the decoy one above it, by the IDs in the interface path.
int emulatorInterfaces() {
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set =
        SetupDiGetClassDevsA(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return -1;
    char ours[16], decoy[16];
    std::snprintf(ours, sizeof ours, "vid_%04x&", kVendor);
    std::snprintf(decoy, sizeof decoy, "vid_%04x&", uint16_t(kVendor + 1));
    int found = 0;
    SP_DEVICE_INTERFACE_DATA iface = {};
    iface.cbSize = sizeof iface;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &hid, i, &iface); ++i) {
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
            char space[1024];
        } u = {};
        u.detail.cbSize = sizeof u.detail;
        if (!SetupDiGetDeviceInterfaceDetailA(set, &iface, &u.detail, sizeof u, nullptr, nullptr))
            continue;
        std::string path = u.detail.DevicePath;
        for (char& c : path)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (path.find(ours) != std::string::npos || path.find(decoy) != std::string::npos) ++found;
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// Wine's bus driver adds the hidraw devices it found at its start one by one, after wineboot
// has returned: the scenarios start once all of them are there.
bool waitForWinesDevices(int timeoutMs) {
    const int64_t t0 = nowNs();
    int found = 0;
    while ((found = emulatorInterfaces()) < kPluggedIn &&
           nowNs() - t0 < int64_t(timeoutMs) * 1000000)
        Sleep(50);
    std::printf("[ devices  ] %d of the emulator's %d HID devices present after %.1f s\n", found,
                kPluggedIn, double(nowNs() - t0) / 1e9);
    return found >= kPluggedIn;
}

// Waits up to timeoutMs for the count of received frames on a port to reach want.
uint32_t waitForRxCount(uint16_t d, uint8_t port, uint32_t want, int timeoutMs) {
    const int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
    uint32_t count = 0;
    while (TALVO_GetCANRxMsgCount(d, port, &count) == 0 && count < want && nowNs() < deadline)
        Sleep(5);
    return count;
}

// What the last scan listed, and with the extension calls what it passed over and why: the
// cause of a module missing from the list.
std::string lastScan() {
    uint16_t pids[256];
    uint32_t serials[256];
    const uint8_t n = TALVO_ListDevice(pids, serials);
    std::ostringstream text;
    text << int(n) << " listed:";
    for (uint8_t i = 0; i < n; ++i)
        text << " " << std::hex << pids[i] << "/" << serials[i];
#if TALVO_EXTENSIONS
    static TALVO_ExSkip skips[64];
    skips[0].size = sizeof skips[0];
    uint32_t count = 0;
    if (TALVO_ExGetScanSkips(skips, 64, &count) == 0) {
        text << "; passed over:";
        for (uint32_t i = 0; i < count && i < 64; ++i)
            text << "\n  reason " << std::dec << skips[i].reason << " error " << skips[i].osError
                 << " " << skips[i].path;
    }
#endif
    return text.str();
}

class WineVm : public Scenario {
  protected:
    std::string whyNotOpened() override { return lastScan(); }
};

// Every module of modules.txt with the build's IDs; the others differ in vendor, product or
// collection, and Wine adds HID devices of its own and one per input device of the VM.
TEST_F(WineVm, DiscoveryListsTheModulesSortedWithTheirSerialNumbersAndNothingElse) {
    EXPECT_EQ(scanAndList(), (Listed{{0, 0x5},
                                     {kProduct, 0x10},
                                     {kProduct, 0x20},
                                     {kProduct, 0x30},
                                     {kProduct, 0x5EED},
                                     {kProduct, 0xF100D},
                                     {kProduct, 0xC0FFEE}}))
        << "the emulator has: " << g_emu.command("list");
    // Every scan finds the same, in the same order, while modules are opened and closed.
    const Listed first = scanAndList();
    for (int i = 0; i < 40; ++i) {
        uint16_t d = 0xFFFF;
        if (i % 4 == 0) {
            EXPECT_EQ(TALVO_OpenDevice(&d, kProduct, 0x20), 0u) << i;
        }
        const Listed again = scanAndList();
        ASSERT_EQ(again, first) << "scan " << i << ": " << lastScan();
        if (d != 0xFFFF) {
            EXPECT_EQ(TALVO_CloseDevice(d), 0u);
        }
    }
}

TEST_F(WineVm, OpenAndCloseHoldTheModule) {
    uint16_t a = 0xFFFF, b = 0xFFFF, again = 0xFFFF, zero = 0xFFFF;
    ASSERT_EQ(scanAndList().size(), 7u);
    ASSERT_EQ(TALVO_OpenDevice(&a, kProduct, 0x10), 0u);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(TALVO_OpenDevice(&again, kProduct, 0x10), uint32_t(TALVO_ErrModuleInUse));
    EXPECT_EQ(again, 0xFFFF);
    ASSERT_EQ(TALVO_OpenDevice(&b, kProduct, 0x20), 0u);
    EXPECT_EQ(b, 1);
    // Product ID 0 is a module too.
    ASSERT_EQ(TALVO_OpenDevice(&zero, 0, 0x5), 0u);
    EXPECT_EQ(zero, 2);
    EXPECT_EQ(TALVO_OpenDevice(&again, kProduct, 0x77), uint32_t(TALVO_ErrNotListed));
    // A rescan keeps the open modules listed.
    EXPECT_EQ(scanAndList().size(), 7u);

    uint16_t fw = 0;
    for (uint16_t d : {a, b, zero}) {
        EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0u) << d;
        EXPECT_EQ(fw, 0x0203);
    }
    EXPECT_EQ(TALVO_CloseDevice(a), 0u);
    EXPECT_EQ(TALVO_CloseDevice(a), uint32_t(TALVO_ErrNotOpen));
    EXPECT_EQ(TALVO_GetFwVer(a, &fw), uint32_t(TALVO_ErrNotOpen));
    // The other modules go on answering, and the closed one opens again into the free slot.
    EXPECT_EQ(TALVO_GetFwVer(b, &fw), 0u);
    EXPECT_EQ(TALVO_OpenDevice(&a, kProduct, 0x10), 0u);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(TALVO_GetFwVer(a, &fw), 0u);
    for (uint16_t d : {a, b, zero})
        EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    EXPECT_EQ(g_emu.stat("10", "malformed"), 0u);
}

TEST_F(WineVm, EveryCommandMakesItsRoundTrip) {
    const uint16_t d = open(0xC0FFEE);

    const uint32_t status = vmtest::moduleCommandsRoundTrip(g_emu, d, "C0FFEE");
    EXPECT_EQ(status, 0u);

    for (uint8_t port : {1, 2}) {
        SCOPED_TRACE(int(port));
        vmtest::portSettingsRoundTrip(d, port);
        // Emptied again, for the scenarios after this one.
        const uint32_t ids[] = {0x300, 0x100, 0x200};
        EXPECT_EQ(TALVO_SetCANWhiteListCANID(d, port, 0, ids), 0u);
        EXPECT_EQ(TALVO_SetCANBlackListCANID(d, port, 0, ids), 0u);
        uint16_t fps = 0xFFFF;
        EXPECT_EQ(TALVO_GetCANRxFramePerSec(d, port, &fps), 0u);
    }

    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    vmtest::startHardwareSend(d, data);
    EXPECT_EQ(waitForRxCount(d, 2, 3, 5000), 3u);
    uint8_t high, ext, rtr, dlc, got[8] = {};
    uint32_t id, t1, t2;
    EXPECT_EQ(TALVO_GetCANRxMsg(d, 2, &high, &ext, &id, &rtr, &dlc, got, &t1, &t2), 0u);
    EXPECT_EQ(id, 0x321u);
    EXPECT_EQ(dlc, 8);
    EXPECT_EQ(std::memcmp(got, data, 8), 0);
    vmtest::stopHardwareSend(d);

    vmtest::refusalAndResets(g_emu, d, "C0FFEE", [] {
        const int64_t resetDeadline = nowNs() + 5'000'000'000;
        while (g_emu.stat("C0FFEE", "wdt_resets") == 0 && nowNs() < resetDeadline)
            Sleep(10);
    });
    vmtest::noAnswerGivesUpAfterASecond(g_emu, d, "C0FFEE", nowNs);
    uint16_t fw = 0;
    g_emu.ok("answer C0FFEE on");
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    EXPECT_EQ(g_emu.stat("C0FFEE", "malformed"), 0u);
}

// Both ways at once, at a rate Wine's HID stack carries without loss under the VM's emulated
// processor (about 250 reports a second): the host's frames go out on port 1 in bursts and come
// back on port 2, while the module's generator streams to port 1. Every frame is checked by its
// sequence number.
TEST_F(WineVm, FramesStreamBothWaysInOrder) {
    const uint16_t d = open(0x5EED);
    constexpr uint32_t kSent = 1000;
    constexpr uint32_t kBurst = 10;       // frames queued at once: one or two reports each way
    constexpr DWORD kBurstGapMs = 25;     // about 40 bursts a second
    constexpr uint32_t kGenerated = 100;  // frames per second, one report each
    g_emu.ok("traffic 5EED 1 " + std::to_string(kGenerated));

    std::vector<uint32_t> sequence;
    auto drainPort1 = [&] { vmtest::takeIndices(d, 1, &sequence); };
    const int64_t t0 = nowNs();
    uint32_t sent = 0, ringFull = 0;
    auto inTime = [t0] { return nowNs() - t0 < 60'000'000'000; };
    while (sent < kSent && inTime()) {
        for (uint32_t k = 0; k < kBurst && sent < kSent && inTime();) {
            uint8_t data[8];
            frameData(sent, data);
            const uint32_t rc = TALVO_SetCANTxMsg(d, 1, 0, sent & 0x7FF, 0, 8, data);
            if (rc == 0) {
                ++sent;
                ++k;
                continue;
            }
            // The writer fell behind for a while, as it may on the emulated processor: the
            // frame waits for room, like an application's would.
            ASSERT_EQ(rc, uint32_t(TALVO_ErrTxFull)) << sent;
            ++ringFull;
            drainPort1();
            Sleep(1);
        }
        drainPort1();
        Sleep(kBurstGapMs);
    }
    ASSERT_EQ(sent, kSent) << "the transmit ring stayed full";
    const uint32_t count = waitForRxCount(d, 2, kSent, 20000);
    // The generator's stream for a second at least.
    while (nowNs() - t0 < 1'000'000'000) {
        drainPort1();
        Sleep(10);
    }
    g_emu.ok("traffic 5EED 1 0");
    const double seconds = double(nowNs() - t0) / 1e9;
    drainPort1();

    ASSERT_EQ(count, kSent) << "frames sent on port 1 reach port 2; the emulator saw: "
                            << g_emu.command("stats 5EED");
    ASSERT_NO_FATAL_FAILURE(vmtest::takeFramesInOrder(d, 2, kSent));
    EXPECT_EQ(g_emu.stat("5EED", "tx1"), kSent);
    EXPECT_EQ(g_emu.stat("5EED", "malformed"), 0u);

    ASSERT_FALSE(sequence.empty()) << "no generated frame arrived";
    ASSERT_NO_FATAL_FAILURE(vmtest::checkConsecutive(sequence, g_emu, "5EED"));
    // A loose floor: the emulated processor is slow, and this is no benchmark.
    EXPECT_GE(double(sequence.size()), 0.3 * kGenerated * seconds);
    std::printf(
        "[ rates    ] %u frames out and back, %zu generated in, over %.2f s; the "
        "transmit ring was full %u times\n",
        kSent, sequence.size(), seconds, ringFull);
}

#if TALVO_EXTENSIONS
// The extension interface's waitable handle per port: a manual-reset event, set exactly while a
// frame waits, here set by the reader thread on reports that came through Wine's HID stack.
TEST_F(WineVm, ThePortsEventIsSetWhileAFrameWaits) {
    const uint16_t d = open(0x10);
    TALVO_ExHandle h1 = 0, h2 = 0;
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 1, &h1), 0u);
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 2, &h2), 0u);
    const HANDLE events[2] = {reinterpret_cast<HANDLE>(h1), reinterpret_cast<HANDLE>(h2)};
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), DWORD(WAIT_TIMEOUT)) << "nothing waits";

    // Port 1's frame is heard on port 2: only port 2's event is set, and it stays set (manual
    // reset) until the frame is taken.
    const uint8_t data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    const int64_t t0 = nowNs();
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 0x55, 0, 8, data), 0u);
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 5000), DWORD(WAIT_OBJECT_0 + 1));
    std::printf("[ event    ] port 2's event set %.1f ms after the frame was queued\n",
                double(nowNs() - t0) / 1e6);
    EXPECT_EQ(WaitForSingleObject(events[1], 0), DWORD(WAIT_OBJECT_0)) << "still set";
    EXPECT_EQ(WaitForSingleObject(events[0], 0), DWORD(WAIT_TIMEOUT));
    uint8_t high, ext, rtr, dlc, got[8];
    uint32_t id, t1, t2;
    ASSERT_EQ(TALVO_GetCANRxMsg(d, 2, &high, &ext, &id, &rtr, &dlc, got, &t1, &t2), 0u);
    EXPECT_EQ(id, 0x55u);
    EXPECT_EQ(WaitForSingleObject(events[1], 0), DWORD(WAIT_TIMEOUT)) << "taken: reset";

    // Three frames from the module on port 1: set until the last of them is taken.
    g_emu.ok("stream 10 1 3");
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 5000), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(waitForRxCount(d, 1, 3, 5000), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(WaitForSingleObject(events[0], 0), DWORD(WAIT_OBJECT_0)) << i;
        EXPECT_EQ(TALVO_GetCANRxMsg(d, 1, &high, &ext, &id, &rtr, &dlc, got, &t1, &t2), 0u);
    }
    EXPECT_EQ(WaitForSingleObject(events[0], 0), DWORD(WAIT_TIMEOUT));
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
}
#else
// The extension interface's waitable handles are checked here in builds that have it.
#endif

// The module streams far more than Wine's HID stack carries; close still ends in bounded time,
// and the module opens and answers again once the flood stops.
TEST_F(WineVm, CloseWhileTheModuleFloodsIsBounded) {
    uint16_t d = open(0xF100D);
    g_emu.ok("traffic F100D 1 20000");
    EXPECT_GT(waitForRxCount(d, 1, 1, 5000), 0u) << "the flood reaches the library";
    Sleep(500);  // the scenario: half a second of flood before the close
    const int64_t c0 = nowNs();
    // On a thread of its own, so that a close that never returns fails this test in its time
    // instead of holding up the whole VM.
    std::packaged_task<uint32_t()> close([d] { return TALVO_CloseDevice(d); });
    std::future<uint32_t> closed = close.get_future();
    std::thread(std::move(close)).detach();
    if (closed.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "TALVO_CloseDevice did not return within 20 s while the module floods";
        std::fflush(stdout);
        std::_Exit(3);
    }
    EXPECT_EQ(closed.get(), 0u);
    const double closeSeconds = double(nowNs() - c0) / 1e9;
    std::printf("[ close    ] %.3f s during the flood\n", closeSeconds);
    EXPECT_LT(closeSeconds, 5.0);
    g_emu.ok("traffic F100D 1 0");

    d = open(0xF100D);
    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--emulator-in=", 14) == 0) g_emulatorIn = argv[i] + 14;
        if (std::strncmp(argv[i], "--emulator-out=", 15) == 0) g_emulatorOut = argv[i] + 15;
    }
    std::string why;
    if (!g_emu.connect(&why)) {
        std::fprintf(stderr, "wine_vm_scenarios: %s\n", why.c_str());
        return 2;
    }
    if (!waitForWinesDevices(60000)) {
        std::printf(
            "wine_vm_scenarios: Wine did not present all of the emulator's devices; the "
            "emulator has: %s\n",
            g_emu.command("list").c_str());
        return 2;
    }
    return RUN_ALL_TESTS();
}
