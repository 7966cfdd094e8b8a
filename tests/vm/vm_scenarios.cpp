// End-to-end scenarios of the shared library through the kernel's HID stack: hidraw nodes of
// virtual modules that talvo-emulator makes through /dev/uhid. Runs inside the test VM as root
// (run-vm-test.sh); it needs /dev/uhid and a hidraw kernel, nothing else.
//
// The program talks to the library only through talvo.h, as an application does, and to the
// emulator through its command lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "talvo.h"
#include "talvo_config.h"
#include "vm_scenarios_common.h"
#if defined(TALVO_EXTENSIONS)
#include <thread>

#include "talvo_ex.h"
#endif

namespace {

using namespace vmtest;

std::string g_emulatorPath = "/talvo/talvo-emulator";

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t processCpuNs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (int64_t(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000000 +
           (int64_t(ru.ru_utime.tv_usec) + ru.ru_stime.tv_usec) * 1000;
}

void sleepMs(int ms) {
    timespec ts = {ms / 1000, long(ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// talvo-emulator as a child process, driven line by line.
class Emulator : public vmtest::EmulatorCommands<Emulator> {
  public:
    bool start() {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            // Realtime: it stands in for hardware, which does not wait for the host's processor.
            // The scenarios drive the host side faster than a CAN bus carries frames.
            execl(g_emulatorPath.c_str(), g_emulatorPath.c_str(), "--realtime", "--unlimited-bus",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        return pid_ > 0;
    }
    ~Emulator() {
        if (pid_ <= 0) return;
        command("quit");
        close(toChild_);
        int status;
        for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            sleepMs(10);
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }

    // Sends one command and returns its reply line ("" on time-out).
    std::string command(const std::string& line, int timeoutMs = 10000) {
        std::string text = line + "\n";
        if (write(toChild_, text.data(), text.size()) != ssize_t(text.size())) return "";
        const int64_t deadline = nowNs() + int64_t(timeoutMs) * 1000000;
        for (;;) {
            std::string reply;
            if (takeLine(&reply)) return reply;
            int left = int((deadline - nowNs()) / 1000000);
            if (left <= 0) return "";
            pollfd p = {fromChild_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char buf[1024];
            ssize_t n = read(fromChild_, buf, sizeof buf);
            if (n <= 0) return "";
            buffered_.append(buf, size_t(n));
        }
    }

    // Plugs in a module; returns its hidraw node name.
    std::string add(const std::string& serial, const std::string& options = "") {
        std::string reply = command("add " + serial + (options.empty() ? "" : " " + options));
        std::istringstream words(reply);
        std::string ok, added, s, node;
        words >> ok >> added >> s >> node;
        EXPECT_EQ(ok + " " + added + " " + s, "ok added " + serial) << reply;
        return node;
    }
    void remove(const std::string& serial) {
        // The counts of frames that went with the module follow.
        const std::string reply = command("remove " + serial);
        EXPECT_EQ(reply.substr(0, reply.find(" unread1=")), "ok removed " + serial) << reply;
    }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", v);
    return buf;
}

// Waits up to 10 s until the port's receive count has stayed the same over 100 ms (ten looks
// 10 ms apart): the reader has gone quiet. false if it never did.
bool receiveCountSettles(uint16_t d, uint8_t port) {
    uint32_t last = 0xFFFFFFFF;
    int steady = 0;
    for (int i = 0; i < 1000; ++i) {
        uint32_t now = 0;
        if (TALVO_GetCANRxMsgCount(d, port, &now) != 0) return false;
        steady = now == last ? steady + 1 : 0;
        if (steady >= 10) return true;
        last = now;
        sleepMs(10);
    }
    return false;
}

class Vm : public Scenario {
  protected:
    void SetUp() override { ASSERT_TRUE(emu.start()); }

    Emulator emu;  // a new emulator per test: its modules go with it
};

TEST_F(Vm, DiscoveryListsTheModulesSortedWithTheirSerialNumbersAndNothingElse) {
    emu.add("30");
    emu.add("10");
    emu.add("20");
    emu.add("5", "product=0");
    // Another vendor, another product, another collection: all left out.
    emu.add("77", "vendor=" + hex(uint16_t(kVendor + 1)));
    emu.add("78", "product=" + hex(uint16_t(kProduct + 1)));
    emu.add("79", "page=ff01");
    emu.add("7A", "usage=2");
    EXPECT_EQ(scanAndList(),
              (Listed{{0, 0x5}, {kProduct, 0x10}, {kProduct, 0x20}, {kProduct, 0x30}}));
}

TEST_F(Vm, TheKernelCarries512ByteReportsBothWays) {
    const std::string node = emu.add("42");
    int fd = ::open(("/dev/" + node).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << node;
    hidraw_devinfo info = {};
    ASSERT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(uint16_t(info.vendor), kVendor);
    EXPECT_EQ(uint16_t(info.product), kProduct);
    char uniq[64] = {};
    ASSERT_GE(ioctl(fd, HIDIOCGRAWUNIQ(sizeof uniq - 1), uniq), 0);
    EXPECT_STREQ(uniq, "42");

    // A firmware-version query: '$', code 0, no payload, behind report ID 0.
    uint8_t report[513] = {0, '$', 0, 0, 0, 0, 0};
    ASSERT_EQ(write(fd, report, sizeof report), 513);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    uint8_t in[1024];
    EXPECT_EQ(read(fd, in, sizeof in), 512) << "input reports arrive without a report ID";
    EXPECT_EQ(in[0], '!');
    EXPECT_EQ(in[2] | in[3] << 8, 0);
    close(fd);
    EXPECT_EQ(emu.stat("42", "outputs"), 1u);
    EXPECT_EQ(emu.stat("42", "malformed"), 0u) << "the module sees 513 bytes with report ID 0";
}

// A scan in another program holds a shared lock on each node for the milliseconds of its probe:
// an open at that moment waits for it rather than fail, but not for a program that holds the
// module, and not for good.
TEST_F(Vm, AnOpenWaitsOutAProbesSharedLockButNotAHolder) {
    const std::string node = emu.add("5A");
    ASSERT_EQ(scanAndList(), (Listed{{kProduct, 0x5A}}));
    const std::string path = "/dev/" + node;
    int probe = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(flock(probe, LOCK_SH | LOCK_NB), 0);
    std::thread probeEnds([probe] {
        sleepMs(60);
        close(probe);
    });
    uint16_t d = 0xFFFF;
    EXPECT_EQ(TALVO_OpenDevice(&d, kProduct, 0x5A), 0u) << "an open during a probe";
    probeEnds.join();
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);

    // A shared lock that stays is not a probe: the open gives up, with the code of a device
    // that cannot be opened.
    probe = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(flock(probe, LOCK_SH | LOCK_NB), 0);
    int64_t t0 = nowNs();
    EXPECT_EQ(TALVO_OpenDevice(&d, kProduct, 0x5A), uint32_t(TALVO_ErrDeviceNumber));
    std::printf("[ probe    ] an open gave up on a lasting shared lock after %.0f ms\n",
                double(nowNs() - t0) / 1e6);
    EXPECT_LT(nowNs() - t0, 10'000'000'000) << "the open waited without end";
    close(probe);

    // An exclusive holder: the open fails, as before.
    int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    t0 = nowNs();
    EXPECT_EQ(TALVO_OpenDevice(&d, kProduct, 0x5A), uint32_t(TALVO_ErrDeviceNumber));
    std::printf("[ probe    ] an open gave up on an exclusive holder after %.0f ms\n",
                double(nowNs() - t0) / 1e6);
    close(holder);
    EXPECT_EQ(TALVO_OpenDevice(&d, kProduct, 0x5A), 0u);
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
}

TEST_F(Vm, OpenAndCloseHoldTheModuleExclusively) {
    const std::string node = emu.add("10");
    emu.add("20");
    uint16_t a = 0xFFFF, b = 0xFFFF, again = 0xFFFF;
    ASSERT_EQ(scanAndList().size(), 2u);
    ASSERT_EQ(TALVO_OpenDevice(&a, kProduct, 0x10), 0u);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(TALVO_OpenDevice(&again, kProduct, 0x10), uint32_t(TALVO_ErrModuleInUse));
    ASSERT_EQ(TALVO_OpenDevice(&b, kProduct, 0x20), 0u);
    EXPECT_EQ(b, 1);

    // Another opener that plays by the same rules cannot have it meanwhile.
    int fd = ::open(("/dev/" + node).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
    // A rescan keeps the open module listed.
    EXPECT_EQ(scanAndList(), (Listed{{kProduct, 0x10}, {kProduct, 0x20}}));

    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(a, &fw), 0u);
    EXPECT_EQ(TALVO_CloseDevice(a), 0u);
    EXPECT_EQ(TALVO_CloseDevice(a), uint32_t(TALVO_ErrNotOpen));
    EXPECT_EQ(TALVO_OpenDevice(&a, kProduct, 0x10), 0u);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(TALVO_GetFwVer(a, &fw), 0u);
}

// A process that holds a module while frames stream is killed with SIGKILL: the kernel
// releases its descriptor and lock as the process ends, so another process lists and opens the
// module at once, with no stale lock or left-over state to wait out.
TEST_F(Vm, AModuleHeldByAKilledProcessIsFreeAtOnce) {
    emu.add("4B");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // The holder: opens, tells, then takes frames until it is killed.
        close(ready[0]);
        uint16_t d = 0xFFFF;
        char verdict = TALVO_ScanDevice() == 0 && TALVO_OpenDevice(&d, kProduct, 0x4B) == 0
                           ? 'y'
                           : 'n';
        if (write(ready[1], &verdict, 1) != 1) _exit(1);
        uint8_t hi, ext, rtr, dlc, data[8];
        uint32_t id, t1, t2;
        for (;;)
            if (TALVO_GetCANRxMsg(d, 2, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2) != 0)
                sleepMs(1);
    }
    close(ready[1]);
    char verdict = 0;
    ASSERT_EQ(read(ready[0], &verdict, 1), 1);
    close(ready[0]);
    ASSERT_EQ(verdict, 'y') << "the holder could not open the module";
    emu.ok("traffic 4B 2 2000");
    sleepMs(200);
    // Held: this process may not have it.
    uint16_t d = 0xFFFF;
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_NE(TALVO_OpenDevice(&d, kProduct, 0x4B), 0u);

    const int64_t killed = nowNs();
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    const int64_t reaped = nowNs();
    uint32_t opened = 1;
    int tries = 0;
    for (; tries < 100 && opened != 0; ++tries) {
        if (TALVO_ScanDevice() == 0) {
            uint16_t pids[256];
            uint32_t serials[256];
            uint8_t n = TALVO_ListDevice(pids, serials);
            for (uint8_t i = 0; i < n; ++i)
                if (serials[i] == 0x4B) opened = TALVO_OpenDevice(&d, kProduct, 0x4B);
        }
        if (opened != 0) sleepMs(5);
    }
    const int64_t open = nowNs();
    ASSERT_EQ(opened, 0u) << "still not free after " << tries << " scans";
    std::printf("[ holder   ] killed; reaped %.1f ms later, listed and opened %.1f ms after the "
                "kill (%d scan%s)\n",
                double(reaped - killed) / 1e6, double(open - killed) / 1e6, tries,
                tries == 1 ? "" : "s");
    EXPECT_EQ(tries, 1) << "the first scan after the holder's end must find the module free";
    EXPECT_LT(open - reaped, 100'000'000);
    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    emu.ok("traffic 4B 2 0");
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
}

TEST_F(Vm, EveryCommandMakesItsRoundTrip) {
    emu.add("C0FFEE");
    const uint16_t d = open(0xC0FFEE);

    vmtest::moduleCommandsRoundTrip(emu, d, "C0FFEE");

    for (uint8_t port : {1, 2}) {
        SCOPED_TRACE(int(port));
        vmtest::portSettingsRoundTrip(d, port);
        uint16_t fps = 0xFFFF;
        EXPECT_EQ(TALVO_GetCANRxFramePerSec(d, port, &fps), 0u);
    }

    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    vmtest::startHardwareSend(d, data);
    uint32_t count = 0;
    for (int i = 0; i < 200 && count < 3; ++i) {
        sleepMs(10);
        TALVO_GetCANRxMsgCount(d, 2, &count);
    }
    EXPECT_EQ(count, 3u);
    uint8_t high, ext, rtr, dlc, got[8] = {};
    uint32_t id, t1, t2;
    EXPECT_EQ(TALVO_GetCANRxMsg(d, 2, &high, &ext, &id, &rtr, &dlc, got, &t1, &t2), 0u);
    EXPECT_EQ(id, 0x321u);
    EXPECT_EQ(std::memcmp(got, data, 8), 0);
    vmtest::stopHardwareSend(d);

    vmtest::refusalAndResets(emu, d, "C0FFEE", [&] {
        for (int i = 0; i < 100 && emu.stat("C0FFEE", "wdt_resets") == 0; ++i)
            sleepMs(10);
    });
    vmtest::noAnswerGivesUpAfterASecond(emu, d, "C0FFEE", nowNs);
    EXPECT_EQ(emu.stat("C0FFEE", "malformed"), 0u);
}

TEST_F(Vm, FramesStreamBothWaysAtRate) {
    emu.add("5EED");
    const uint16_t d = open(0x5EED);
    // Port 1 receives generated traffic while the host sends on port 1, which port 2 hears.
    constexpr uint32_t kSent = 10000;
    constexpr uint32_t kGeneratedPerSecond = 5000;
    emu.ok("traffic 5EED 1 " + std::to_string(kGeneratedPerSecond));
    const int64_t t0 = nowNs();
    uint32_t sent = 0;
    uint32_t rxCount1 = 0;
    std::vector<uint32_t> sequence;
    auto drainPort1 = [&] { rxCount1 += vmtest::takeIndices(d, 1, &sequence); };
    while (sent < kSent && nowNs() - t0 < 30'000'000'000) {
        uint8_t data[8];
        frameData(sent, data);
        uint32_t rc = TALVO_SetCANTxMsg(d, 1, 0, sent & 0x7FF, 0, 8, data);
        if (rc == 0) {
            ++sent;
        } else {
            ASSERT_EQ(rc, uint32_t(TALVO_ErrTxFull));
            drainPort1();
            sleepMs(1);
        }
    }
    const double sendSeconds = double(nowNs() - t0) / 1e9;
    ASSERT_EQ(sent, kSent);

    // Traffic for a second at least, so that the generated frames make a stream.
    uint32_t count = 0;
    for (int i = 0; i < 1000 && (count < kSent || nowNs() - t0 < 1'000'000'000); ++i) {
        sleepMs(10);
        TALVO_GetCANRxMsgCount(d, 2, &count);
        drainPort1();
    }
    emu.ok("traffic 5EED 1 0");
    const double seconds = double(nowNs() - t0) / 1e9;
    // Everything the module sent before the reply to this query has been handed to the library
    // once it returns: the reply comes behind it on the same input stream.
    uint16_t fw = 0;
    ASSERT_EQ(TALVO_GetFwVer(d, &fw), 0u) << "the module did not answer after its stream";
    drainPort1();

    ASSERT_EQ(count, kSent) << "frames sent on port 1 reach port 2; the emulator saw: "
                            << emu.command("stats 5EED");
    ASSERT_NO_FATAL_FAILURE(vmtest::takeFramesInOrder(d, 2, kSent));
    EXPECT_EQ(emu.stat("5EED", "tx1"), kSent);

    // Generated frames: none lost on the way, in order.
    ASSERT_FALSE(sequence.empty());
    ASSERT_NO_FATAL_FAILURE(vmtest::checkConsecutive(sequence, emu, "5EED"));
    // A loose floor: the VM's emulated processor may be slow, and the test is not a benchmark.
    EXPECT_GE(double(rxCount1), 0.3 * kGeneratedPerSecond * seconds);
    std::printf(
        "[ rates    ] host to module %.0f frames/s; module to host %.0f frames/s over "
        "%.2f s\n",
        kSent / sendSeconds, rxCount1 / seconds, seconds);
}

TEST_F(Vm, UnpluggingAnOpenModuleStopsItsThreadsFromSpinningAndCloseWorks) {
    const std::string node = emu.add("AB");
    const uint16_t d = open(0xAB);
    emu.ok("traffic AB 1 1000");
    uint32_t arrived = 0;
    for (int i = 0; i < 1000 && arrived == 0; ++i) {
        sleepMs(10);
        TALVO_GetCANRxMsgCount(d, 1, &arrived);
    }
    ASSERT_GT(arrived, 0u) << "no frame of the stream arrived within 10 s";
    emu.remove("AB");
    // The node is gone at once; then the reader takes what was still queued and goes quiet.
    for (int i = 0; i < 1000 && access(("/dev/" + node).c_str(), F_OK) == 0; ++i)
        sleepMs(10);
    ASSERT_NE(access(("/dev/" + node).c_str(), F_OK), 0) << "/dev/" << node << " stayed";
    ASSERT_TRUE(receiveCountSettles(d, 1)) << "frames kept arriving from the unplugged module";

    // Idle for a second: the threads wait instead of polling the dead node.
    const int64_t cpu0 = processCpuNs();
    const int64_t wall0 = nowNs();
    sleepMs(1000);  // the second whose processor time is measured
    const double cpuShare = double(processCpuNs() - cpu0) / double(nowNs() - wall0);
    std::printf("[ cpu      ] %.1f %% of one processor while the unplugged module is open\n",
                cpuShare * 100);
    // A thread that polls the dead node takes all of it; the idle writer takes about a tenth
    // under emulation, more on a loaded host.
    EXPECT_LT(cpuShare, 0.5);

    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), uint32_t(TALVO_ErrNoReply));
    // A frame to send makes the writer try, and fail; the next call reports it.
    const uint8_t data[8] = {};
    uint32_t rc = 0;
    for (int i = 0; i < 100 && rc != uint32_t(TALVO_ErrWriteFailed); ++i) {
        rc = TALVO_SetCANTxMsg(d, 1, 0, 0x10, 0, 8, data);
        sleepMs(5);
    }
    EXPECT_EQ(rc, uint32_t(TALVO_ErrWriteFailed));

    // Plugged in again while the stale handle is open: a new node, found anew by the scan.
    const std::string again = emu.add("AB");
    EXPECT_NE(again, node);
    EXPECT_EQ(scanAndList(), (Listed{{kProduct, 0xAB}}));

    const int64_t c0 = nowNs();
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    EXPECT_LT(nowNs() - c0, 2'000'000'000);

    // The new attachment opens and answers.
    uint16_t d2 = 0xFFFF;
    ASSERT_EQ(TALVO_OpenDevice(&d2, kProduct, 0xAB), 0u);
    EXPECT_EQ(TALVO_GetFwVer(d2, &fw), 0u);
}

#if defined(TALVO_EXTENSIONS)
// Through the kernel: frames wake the wait and the port's descriptor and carry host stamps; an
// unplug shows at once as a hang-up and in the device state; a module another process holds
// is reported with that process.
TEST_F(Vm, ExtensionsWakeOnFramesLearnAnUnplugAndNameAHoldersProcess) {
    emu.add("AC");
    const uint16_t d = open(0xAC);
    TALVO_ExHandle fd = -1;
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 1, &fd), 0u);

    const int64_t before = nowNs();
    emu.ok("traffic AC 1 200");
    uint32_t reason = 0;
    uint8_t ready = 0;
    ASSERT_EQ(TALVO_ExWaitRx(d, 3, 5000, &reason, &ready), 0u);
    EXPECT_EQ(reason, uint32_t(TALVO_ExWakeFrames));
    EXPECT_EQ(ready, 1);
    pollfd p = {int(fd), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    emu.ok("traffic AC 1 0");
    TALVO_ExFrame frames[64];
    frames[0].size = sizeof frames[0];
    uint32_t taken = 0;
    ASSERT_EQ(TALVO_ExTakeRx(d, 1, frames, 64, &taken), 0u);
    ASSERT_GE(taken, 1u);
    const int64_t after = nowNs();
    for (uint32_t i = 0; i < taken; ++i) {
        EXPECT_GE(frames[i].hostTimeNs, before) << i;
        EXPECT_LE(frames[i].hostTimeNs, after) << i;
        if (i) {
            EXPECT_GE(frames[i].hostTimeNs, frames[i - 1].hostTimeNs) << i;
        }
    }

    // A thread in poll() sees the hang-up; the state says why, without any call in between.
    // A frame of the stream still on its way once it stopped would wake that poll with POLLIN
    // alone (as once seen under load): the port is emptied after the last one came.
    ASSERT_TRUE(receiveCountSettles(d, 1)) << "frames kept arriving after the stream stopped";
    ASSERT_EQ(TALVO_ClearCANRxBuf(d, 1), 0u);
    short revents = 0;
    std::thread poller([&] {
        pollfd q = {int(fd), POLLIN, 0};
        if (poll(&q, 1, 10000) == 1) revents = q.revents;
    });
    sleepMs(50);
    const int64_t unplugged = nowNs();
    emu.remove("AC");
    poller.join();
    const int64_t woke = nowNs();
    EXPECT_TRUE(revents & POLLHUP) << "revents " << revents;
    TALVO_ExDeviceState state = {};
    state.size = sizeof state;
    ASSERT_EQ(TALVO_ExGetDeviceState(d, &state), 0u);
    EXPECT_EQ(state.state, uint32_t(TALVO_ExStateUnplugged));
    EXPECT_EQ(state.reason, uint32_t(TALVO_ExReasonGone));
    EXPECT_NE(state.osError, 0);
    std::printf("[ unplug   ] learned %.1f ms after the module went (os error %d)\n",
                double(woke - unplugged) / 1e6, int(state.osError));
    EXPECT_LT(woke - unplugged, 1'000'000'000) << "an unplug must not wait for a time-out";
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);

    // Held by this process through a descriptor of its own, as another program would. Plugged
    // in after the last scan: a scan probes only interfaces it has not seen before.
    const std::string heldNode = emu.add("AD");
    int holder = ::open(("/dev/" + heldNode).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    TALVO_ExSkip skips[16];
    skips[0].size = sizeof skips[0];
    uint32_t count = 0;
    ASSERT_EQ(TALVO_ExGetScanSkips(skips, 16, &count), 0u);
    bool found = false;
    for (uint32_t i = 0; i < count && i < 16; ++i) {
        if (skips[i].reason != TALVO_ExSkipBusy) continue;
        found = true;
        EXPECT_EQ(skips[i].pid, uint32_t(getpid()));
        EXPECT_EQ(std::string(skips[i].node), "/dev/" + heldNode);
    }
    EXPECT_TRUE(found) << count << " skipped, none as held";
    close(holder);
}
#endif

// The module streams on both ports, faster than the application takes frames, while it is
// closed: close returns promptly whatever the input does, and the module is free at once.
TEST_F(Vm, CloseWhileTheModuleFloodsReturnsPromptly) {
    const std::string node = emu.add("F1");
    const uint16_t d = open(0xF1);
    emu.ok("traffic F1 1 20000");
    emu.ok("traffic F1 2 20000");
    uint32_t count = 0;
    for (int i = 0; i < 1000 && count < 2000; ++i) {
        sleepMs(10);
        TALVO_GetCANRxMsgCount(d, 1, &count);
    }
    ASSERT_GE(count, 2000u) << "the flood did not arrive; the emulator saw: "
                            << emu.command("stats F1");

    const int64_t t0 = nowNs();
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    const double ms = double(nowNs() - t0) / 1e6;
    std::printf("[ close    ] %.1f ms while the module floods, %u frames waiting on port 1\n", ms,
                count);
    // Emulated processor, loaded host: a bound that still tells a close waiting for the stream.
    EXPECT_LT(ms, 2000.0) << "close waited for the stream to pause";

    // The kernel has seen the close, and another opener that plays by the rules may have it.
    int opens = -1;
    for (int i = 0; i < 1000 && (opens = int(emu.stat("F1", "opens"))) != 0; ++i)
        sleepMs(10);
    EXPECT_EQ(opens, 0) << "the hidraw node is still open";
    int fd = ::open(("/dev/" + node).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the module is still held";
    close(fd);
    emu.ok("traffic F1 1 0");
    emu.ok("traffic F1 2 0");
}

TEST_F(Vm, AModulePluggedInAgainIsFoundAnew) {
    emu.add("10");
    ASSERT_EQ(scanAndList(), (Listed{{kProduct, 0x10}}));
    emu.remove("10");
    EXPECT_EQ(scanAndList(), Listed{});
    uint16_t d = 0xFFFF;
    EXPECT_EQ(TALVO_OpenDevice(&d, kProduct, 0x10), uint32_t(TALVO_ErrNotListed));
    emu.add("10");
    ASSERT_EQ(scanAndList(), (Listed{{kProduct, 0x10}}));
    ASSERT_EQ(TALVO_OpenDevice(&d, kProduct, 0x10), 0u);
    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0u);
}

TEST_F(Vm, AModuleSwappedBetweenTwoScansIsListedWithTheNewSerialNumber) {
    const std::string first = emu.add("111");
    ASSERT_EQ(scanAndList(), (Listed{{kProduct, 0x111}}));
    emu.remove("111");
    const std::string second = emu.add("222");
    std::printf("[ nodes    ] first module on %s, its successor on %s\n", first.c_str(),
                second.c_str());
    EXPECT_EQ(second, first) << "the kernel reuses the node name: the case this scenario is for";
    EXPECT_EQ(scanAndList(), (Listed{{kProduct, 0x222}}));
    uint16_t d = 0xFFFF;
    ASSERT_EQ(TALVO_OpenDevice(&d, kProduct, 0x222), 0u);
    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--emulator=", 11) == 0) g_emulatorPath = argv[i] + 11;
    // A reply line lost to a dead emulator must not kill the test program.
    signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}
