// The bridge's frame path: an emulated module on the simulated platform on one side, a
// socketpair standing in for the kernel's slcan tty on the other. The emulator's module puts a
// frame sent on port 1 on port 2 and the other way round, so slcan lines written to port 1's
// socket come back, as lines, on port 2's.
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../fixture.h"
#include "emulator/module.h"
#include "talvo_ex.h"
#include "tools/socketcan/bridge.h"

namespace {

using namespace talvo;
using socketcan::ModuleLink;
using socketcan::PortBridge;
using socketcan::PortCounters;

std::mutex g_logLock;
std::vector<std::string> g_log;
void collectLog(const std::string& line) {
    std::lock_guard lock(g_logLock);
    g_log.push_back(line);
}
size_t logCount() {
    std::lock_guard lock(g_logLock);
    return g_log.size();
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The '\r'-ended lines read from one descriptor; a line split across reads is kept whole.
struct LineReader {
    int fd;
    std::vector<std::string> lines;
    std::string partial;
    // Reads until `count` lines in all arrived, `done` holds, or the time is up.
    template <typename Done>
    void readUntil(size_t count, int timeoutMs, Done done) {
        const int64_t deadline = nowMs() + timeoutMs;
        while (lines.size() < count && !done() && nowMs() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\r') {
                    lines.push_back(partial);
                    partial.clear();
                } else {
                    partial += buffer[i];
                }
            }
        }
    }
    void readUntil(size_t count, int timeoutMs) {
        readUntil(count, timeoutMs, [] { return false; });
    }
};

std::vector<std::string> readLines(int fd, size_t count, int timeoutMs) {
    LineReader reader{fd, {}, {}};
    reader.readUntil(count, timeoutMs);
    return reader.lines;
}

void writeAll(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) return;
        at += size_t(n);
    }
}

class Bridge : public test::SimTest {
  protected:
    void SetUp() override {
        sim::VirtualDevice& dev = addModule(0xC0FFEE);
        device_ = &dev;
        attached_ = std::make_unique<sim::AttachedModule>(dev);
        // The bridge is under test, at the USB link's pace: the bus keeps to no bit rate.
        attached_->module().setBusTiming(emu::BusTiming::Unlimited);
        link_.device = open(0xC0FFEE);
        link_.online = true;
        for (int p = 0; p < 2; ++p) {
            int fds[2];
            ASSERT_EQ(
                ::socketpair(AF_UNIX,
                             side_ == socketcan::KernelSide::Slcan ? SOCK_STREAM : SOCK_SEQPACKET,
                             0, fds),
                0);
            kernel_[p] = fds[0];
            bridgeFd_[p] = fds[1];
            // Small buffers, as a tty's: the kernel side fills quickly when it does not read.
            const int size = 4096;
            ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            bridges_[p] =
                std::make_unique<PortBridge>(link_, uint8_t(p + 1), fds[1],
                                             "tv.test" + std::to_string(p + 1), collectLog, side_);
        }
        {
            std::lock_guard lock(g_logLock);
            g_log.clear();
        }
    }
    // Port 1's bridge with no backlog limit: what the ring holds waits there.
    void startKeepingTheRing() {
        bridges_[0]->setBacklogLimit(0);
        start();
    }
    void start() {
        for (int p = 0; p < 2; ++p) {
            PortBridge* b = bridges_[p].get();
            threads_[p] = std::thread([this, b] { b->run(stop_); });
        }
    }
    void TearDown() override {
        stop_.store(true);
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        for (int p = 0; p < 2; ++p) {
            ::close(kernel_[p]);
            ::close(bridgeFd_[p]);
        }
        // The module goes before the simulated platform takes its device away.
        for (uint16_t d = 0; d < 8; ++d)
            TALVO_CloseDevice(d);
        attached_.reset();
        SimTest::TearDown();
    }
    emu::Module& module() { return attached_->module(); }
    // The module streams `frames` to port 1, more than the library's receive ring holds
    // (102,399), and the library takes in every packet: c is then its counters, with frames
    // dropped. Port 1's bridge runs and keeps all the ring holds (see startKeepingTheRing), so
    // that the ring overflows.
    void floodPort1(int frames, TALVO_ExCounters& c) {
        module().streamFrames(1, uint32_t(frames));
        auto counters = [&] {
            c = {};
            c.size = sizeof c;
            return TALVO_ExGetCounters(link_.device, 1, &c) == 0;
        };
        ASSERT_TRUE(test::waitUntil(
            [&] { return counters() && c.rxFramesStored + c.rxFramesDropped == uint64_t(frames); },
            10000))
            << "the library took in every packet";
        ASSERT_GT(c.rxFramesDropped, 0u) << "the scenario overflows the ring";
    }
    // The sum of the counts the log's lines give before `what` (" received frames dropped").
    static uint64_t loggedCount(const char* what) {
        std::lock_guard lock(g_logLock);
        uint64_t sum = 0;
        for (const std::string& line : g_log) {
            const size_t at = line.find(what);
            if (at == std::string::npos) continue;
            const size_t begin = line.find_last_not_of("0123456789", at - 1) + 1;
            sum += std::stoull(line.substr(begin, at - begin));
        }
        return sum;
    }

    sim::VirtualDevice* device_ = nullptr;
    std::unique_ptr<sim::AttachedModule> attached_;
    ModuleLink link_;
    int kernel_[2] = {-1, -1}, bridgeFd_[2] = {-1, -1};
    std::unique_ptr<PortBridge> bridges_[2];
    std::thread threads_[2];
    std::atomic<bool> stop_{false};
    socketcan::KernelSide side_ = socketcan::KernelSide::Slcan;
};

// The vcan side: a CAN_RAW socket, one struct can_frame per message, here a socketpair of
// sequenced packets.
class RawBridge : public Bridge {
  protected:
    RawBridge() { side_ = socketcan::KernelSide::RawSocket; }
    static can_frame frame(canid_t id, std::initializer_list<uint8_t> data) {
        can_frame f{};
        f.can_id = id;
        f.len = uint8_t(data.size());
        std::copy(data.begin(), data.end(), f.data);
        return f;
    }
    void send(int fd, const can_frame& f) {
        ASSERT_EQ(::send(fd, &f, sizeof f, 0), ssize_t(sizeof f));
    }
    // The next message on fd within the time, or a frame with can_id ~0 when none came.
    static can_frame next(int fd, int timeoutMs) {
        can_frame f{};
        f.can_id = ~canid_t(0);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) == 1) {
            EXPECT_EQ(::recv(fd, &f, sizeof f, 0), ssize_t(sizeof f));
        }
        return f;
    }
};

TEST_F(RawBridge, FramesOfEveryKindCrossTheModuleAndOthersErrorFramesStay) {
    start();
    send(kernel_[0], frame(0x123, {0xDE, 0xAD}));
    send(kernel_[0], frame(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, 4, 0, 0, 0, 0, 0, 0}));
    send(kernel_[0], frame(0x1ABCDEF0 | CAN_EFF_FLAG, {1, 2, 3, 4, 5, 6, 7, 8}));
    send(kernel_[0], frame(0x7FF | CAN_RTR_FLAG, {}));
    const can_frame a = next(kernel_[1], 5000), b = next(kernel_[1], 5000),
                    c = next(kernel_[1], 5000);
    EXPECT_EQ(a.can_id, 0x123u);
    EXPECT_EQ(a.len, 2);
    EXPECT_EQ(a.data[0], 0xDE);
    EXPECT_EQ(a.data[1], 0xAD);
    EXPECT_EQ(b.can_id, 0x1ABCDEF0u | CAN_EFF_FLAG);
    EXPECT_EQ(b.len, 8);
    EXPECT_EQ(b.data[7], 8);
    EXPECT_EQ(c.can_id, 0x7FFu | CAN_RTR_FLAG);
    EXPECT_EQ(module().transmittedCount(1), 3u) << "the error frame went to no bus";
    EXPECT_EQ(next(kernel_[1], 200).can_id, ~canid_t(0));
}

TEST_F(RawBridge, AStreamCrossesTheModuleInOrderWhileTheTransmitRingHoldsItBack) {
    // 3000 frames are 24 transmit rings' worth, sent at once: the bridge holds what the ring
    // refuses and reads on once it took them.
    constexpr int kFrames = 3000;
    start();
    std::thread writer([&] {
        for (int i = 0; i < kFrames; ++i) {
            can_frame f = frame(canid_t(i & 0x7FF), {uint8_t(i), uint8_t(i >> 8)});
            while (::send(kernel_[0], &f, sizeof f, 0) != ssize_t(sizeof f)) {
            }
        }
    });
    int got = 0;
    for (; got < kFrames; ++got) {
        const can_frame f = next(kernel_[1], 10000);
        ASSERT_EQ(f.can_id, canid_t(got & 0x7FF)) << "frame " << got;
        ASSERT_EQ(f.data[0] | f.data[1] << 8, got & 0xFFFF);
    }
    writer.join();
    EXPECT_EQ(module().transmittedCount(1), uint64_t(kFrames));
}

TEST_F(RawBridge, AnOverrunIsOneControllerErrorFrameBehindTheFrames) {
    constexpr int kFrames = 110000;
    startKeepingTheRing();
    TALVO_ExCounters c{};
    ASSERT_NO_FATAL_FAILURE(floodPort1(kFrames, c));
    uint64_t frames = 0, errors = 0;
    const int64_t deadline = nowMs() + 20000;
    while ((frames < c.rxFramesStored || errors == 0) && nowMs() < deadline) {
        const can_frame f = next(kernel_[0], 50);
        if (f.can_id == ~canid_t(0)) continue;
        if (f.can_id & CAN_ERR_FLAG) {
            ++errors;
            EXPECT_EQ(f.can_id, CAN_ERR_FLAG | CAN_ERR_CRTL) << "a controller problem only";
            EXPECT_EQ(f.data[1], CAN_ERR_CRTL_RX_OVERFLOW);
            EXPECT_GT(frames, 0u) << "frames go first";
        } else {
            ++frames;
        }
    }
    EXPECT_EQ(frames, c.rxFramesStored);
    EXPECT_GE(errors, 1u);
    EXPECT_LE(errors, 20u);
}

TEST_F(Bridge, AStreamCrossesTheModuleInOrderWithNoneLostWhileTheKernelReadsLate) {
    // 3000 frames are 24 transmit rings' worth: the bridge holds frames back while the ring is
    // full, and the writer below blocks on the socket meanwhile, as a sender on a stopped
    // interface queue does.
    constexpr int kFrames = 3000;
    start();
    std::thread writer([&] {
        std::string all;
        for (int i = 0; i < kFrames; ++i) {
            char line[40];
            std::snprintf(line, sizeof line, "t%03X4%08X\r", i & 0x7FF, unsigned(i));
            all += line;
        }
        writeAll(kernel_[0], all);
    });
    // The kernel side of port 2 starts reading only after 300 ms (the scenario, not a wait for
    // an outcome): meanwhile the frames wait in the library's receive ring, not in the bridge.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<std::string> lines = readLines(kernel_[1], kFrames, 20000);
    writer.join();
    ASSERT_EQ(lines.size(), size_t(kFrames)) << "frames arrived on port 2's side";
    for (int i = 0; i < kFrames; ++i) {
        char want[40];
        std::snprintf(want, sizeof want, "t%03X4%08X", i & 0x7FF, unsigned(i));
        ASSERT_EQ(lines[i], want) << "frame " << i;
    }
    EXPECT_EQ(module().transmittedCount(1), uint64_t(kFrames));
    EXPECT_EQ(bridges_[0]->counters().toModule.load(), uint64_t(kFrames));
    EXPECT_EQ(bridges_[1]->counters().toKernel.load(), uint64_t(kFrames));
    EXPECT_EQ(bridges_[0]->counters().lostToModule.load(), 0u);
}

TEST_F(Bridge, TheOldestOfABacklogBeyondTheLimitAreDroppedCountedAndReportedAFreshFrameComesSoon) {
    // Port 1's kernel side does not read while 20,000 frames arrive, then a fresh frame comes
    // behind them, as after an overload. The ring keeps the newest 1,000 (the limit here):
    // the oldest are dropped, counted, logged and reported as an overrun, and the fresh frame
    // comes behind no more than those and what the bridge's and the socket's buffers held (a
    // few thousand lines), not behind the whole backlog.
    constexpr int kFrames = 20000;
    constexpr uint32_t kLimit = 1000;
    bridges_[0]->setBacklogLimit(kLimit);
    start();
    module().streamFrames(1, kFrames);
    const PortCounters& counted = bridges_[0]->counters();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            TALVO_ExCounters c{};
            c.size = sizeof c;
            uint32_t waiting = 0;
            return TALVO_ExGetCounters(link_.device, 1, &c) == 0 &&
                   c.rxFramesStored == uint64_t(kFrames) &&
                   TALVO_GetCANRxMsgCount(link_.device, 1, &waiting) == 0 && waiting <= kLimit;
        },
        10000))
        << "the ring holds at most the limit, once the bridge looked";
    EXPECT_GT(counted.rxTooLate.load(), 0u);
    writeAll(kernel_[1], "t7AB2F2E5\r");
    LineReader reader{kernel_[0], {}, {}};
    const std::vector<std::string>& lines = reader.lines;
    reader.readUntil(SIZE_MAX, 20000,
                     [&] { return !lines.empty() && lines.back() == "t7AB2F2E5"; });
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "t7AB2F2E5") << "the fresh frame came";
    const size_t before =
        size_t(std::count_if(lines.begin(), lines.end() - 1, [](auto& l) { return l[0] == 't'; }));
    EXPECT_LT(before, size_t(kFrames) / 4) << "old frames passed on ahead of the fresh one";
    EXPECT_EQ(counted.toKernel.load(), before + 1);
    EXPECT_EQ(counted.rxTooLate.load() + before, uint64_t(kFrames)) << "every frame accounted for";
    // The report: an overrun line (behind the frames queued when the bridge looked at the
    // counters, so before or after the fresh one), and the log's count.
    auto overrun = [&] { return std::find(lines.begin(), lines.end(), "e1o") != lines.end(); };
    reader.readUntil(SIZE_MAX, 10000, overrun);
    EXPECT_TRUE(overrun());
    EXPECT_TRUE(test::waitUntil(
        [&] { return loggedCount(" received frames too late") == counted.rxTooLate.load(); }));
    EXPECT_EQ(counted.rxDroppedByLibrary.load(), 0u);
}

TEST_F(Bridge, FramesTheLibraryDropsAreCountedLoggedAndReportedAsOneOverrunPerEvent) {
    // The kernel side does not read while more frames arrive than the library's receive ring
    // holds (102,399): the rest are dropped by the library. The kernel is told with an slcan
    // error line per overrun event (the kernel counts one overrun per line and makes an error
    // frame of it), not one per frame, which kept frames from the interface for seconds; every
    // dropped frame is counted and logged.
    constexpr int kFrames = 110000;
    startKeepingTheRing();
    TALVO_ExCounters c{};
    ASSERT_NO_FATAL_FAILURE(floodPort1(kFrames, c));
    const PortCounters& counted = bridges_[0]->counters();
    uint64_t frames = 0, overruns = 0, other = 0, framesBeforeFirstOverrun = 0;
    std::string partial;
    const int64_t start = nowMs();
    // Every stored frame, and the overrun line, which comes behind frames already queued.
    while ((frames < c.rxFramesStored || overruns == 0) && nowMs() < start + 20000) {
        pollfd p{kernel_[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(kernel_[0], buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\r') {
                partial += buffer[i];
                continue;
            }
            if (partial[0] == 't' || partial[0] == 'T') {
                ++frames;
            } else if (partial == "e1o") {
                if (overruns++ == 0) framesBeforeFirstOverrun = frames;
            } else {
                ++other;
            }
            partial.clear();
        }
    }
    const double seconds = double(nowMs() - start) / 1000;
    EXPECT_EQ(frames, c.rxFramesStored);
    EXPECT_GE(overruns, 1u);
    // Ten looks a second at most, each at most one line.
    EXPECT_LE(double(overruns), 10 * seconds + 2) << "in " << seconds << " s";
    EXPECT_EQ(other, 0u);
    EXPECT_GT(framesBeforeFirstOverrun, 0u) << "frames go first";
    EXPECT_EQ(counted.rxDroppedByLibrary.load(), c.rxFramesDropped);
    EXPECT_EQ(counted.overrunLines.load(), overruns);
    // Each log line gives the count since the line before: one line, or more where the drops
    // spanned the log's beats (a slow machine), and together every dropped frame.
    const char* dropped = " received frames dropped";
    EXPECT_TRUE(test::waitUntil([&] { return loggedCount(dropped) >= c.rxFramesDropped; }));
    EXPECT_EQ(loggedCount(dropped), c.rxFramesDropped);
}

TEST_F(Bridge, ExtendedAndRemoteFramesKeepTheirKind) {
    start();
    writeAll(kernel_[1], "T1ABCDEF02BEEF\rr1233\rR000000010\r");
    const std::vector<std::string> lines = readLines(kernel_[0], 3, 5000);
    EXPECT_EQ(lines, (std::vector<std::string>{"T1ABCDEF02BEEF", "r1233", "R000000010"}));
}

TEST_F(Bridge, BitRateCommandsReachThePortWithTheDaemonsSamplePoint) {
    {
        std::lock_guard lock(link_.lock);
        link_.samplePoint = 800;
    }
    start();
    // What `ip link set IF type can bitrate 125000` followed by `up` makes the kernel send.
    writeAll(kernel_[0], "C\rS4\rO\r");
    ASSERT_TRUE(test::waitUntil([&] { return module().settings(1).baudSP[0] == 125000; }, 5000))
        << "port 1's bit rate is " << module().settings(1).baudSP[0];
    EXPECT_EQ(module().settings(1).baudSP[1], 800u);
    EXPECT_EQ(module().settings(2).baudSP[0], 500000u) << "port 2 is left alone";
    EXPECT_EQ(bridges_[0]->bitrate(), 125000u) << "remembered for a replug";
    EXPECT_TRUE(test::waitUntil([&] { return bridges_[0]->channelOpen(); })) << "'O' after 'S4'";

    // S9 does not exist: refused and logged, the setting stays.
    writeAll(kernel_[0], "S9\r");
    ASSERT_TRUE(
        test::waitUntil([&] { return bridges_[0]->counters().refusedSettings.load() == 1; }));
    EXPECT_EQ(module().settings(1).baudSP[0], 125000u);
}

TEST_F(Bridge, AClosedChannelDeliversNothingAndOpeningDropsWhatCameMeanwhile) {
    start();
    // 'O' opens the channel; 'L' opens it listen-only (`ip link ... listen-only on`), where the
    // kernel sends nothing itself but the interface receives as usual.
    uint64_t sent = 0;
    for (const char* open : {"O\r", "L\r"}) {
        SCOPED_TRACE(open);
        writeAll(kernel_[0], "C\r");
        ASSERT_TRUE(test::waitUntil([&] { return !bridges_[0]->channelOpen(); }));
        // A frame for port 1 while it is closed: it reaches the module's port 1 ...
        writeAll(kernel_[1], "t1111AA\r");
        ++sent;
        ASSERT_TRUE(test::waitUntil([&] { return module().transmittedCount(2) == sent; }));
        uint32_t waiting = 0;
        ASSERT_TRUE(test::waitUntil([&] {
            return TALVO_GetCANRxMsgCount(link_.device, 1, &waiting) == 0 && waiting == 1;
        }));
        // ... but not the interface; after the opening the next frame is the first it sees.
        writeAll(kernel_[0], open);
        ASSERT_TRUE(test::waitUntil([&] { return bridges_[0]->channelOpen(); }));
        writeAll(kernel_[1], "t2221BB\r");
        ++sent;
        const std::vector<std::string> lines = readLines(kernel_[0], 1, 5000);
        EXPECT_EQ(lines, (std::vector<std::string>{"t2221BB"}));
    }
}

// Drops while the interface is down are not the interface's: an opening starts their count
// afresh, as it empties the ring.
TEST_F(Bridge, DropsWhileTheInterfaceIsDownAreNotReportedOnceItIsUp) {
    constexpr int kFrames = 110000;
    startKeepingTheRing();
    writeAll(kernel_[0], "C\r");
    ASSERT_TRUE(test::waitUntil([&] { return !bridges_[0]->channelOpen(); }));
    TALVO_ExCounters c{};
    ASSERT_NO_FATAL_FAILURE(floodPort1(kFrames, c));
    writeAll(kernel_[0], "O\r");
    ASSERT_TRUE(test::waitUntil([&] { return bridges_[0]->channelOpen(); }));
    // The scenario: the bridge looks at the library's counters every 100 ms; give it two looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    writeAll(kernel_[1], "t2221BB\r");
    const std::vector<std::string> lines = readLines(kernel_[0], 1, 5000);
    EXPECT_EQ(lines, (std::vector<std::string>{"t2221BB"}));
    EXPECT_EQ(bridges_[0]->counters().rxDroppedByLibrary.load(), 0u);
    EXPECT_EQ(bridges_[0]->counters().rxTooLate.load(), 0u);
}

TEST_F(Bridge, FramesWithNoModuleAreCountedAndLoggedOnce) {
    {
        std::lock_guard lock(link_.lock);
        link_.online = false;
    }
    start();
    writeAll(kernel_[0], "t0010\rt0020\rt0030\rnot-a-frame\rt0040\r");
    ASSERT_TRUE(test::waitUntil([&] { return bridges_[0]->counters().lostToModule.load() == 4; }));
    EXPECT_EQ(bridges_[0]->counters().toModule.load(), 0u);
    EXPECT_EQ(module().transmittedCount(1), 0u);
    EXPECT_EQ(logCount(), 1u);
    // "not-a-frame" starts with 'n': a command the bridge ignores, not a bad line.
    EXPECT_EQ(bridges_[0]->counters().badLines.load(), 0u);
    writeAll(kernel_[0], "tXYZ0\r");
    ASSERT_TRUE(test::waitUntil([&] { return bridges_[0]->counters().badLines.load() == 1; }));
}

// Counts '\r'-ended lines that a reader thread takes from fd until stopped.
class LineCounter {
  public:
    explicit LineCounter(int fd)
        : thread_([this, fd] {
              while (!stop_.load()) {
                  pollfd p{fd, POLLIN, 0};
                  if (::poll(&p, 1, 20) <= 0) continue;
                  char buffer[4096];
                  const ssize_t n = ::read(fd, buffer, sizeof buffer);
                  if (n <= 0) return;
                  lines_.fetch_add(uint64_t(std::count(buffer, buffer + n, '\r')));
              }
          }) {}
    ~LineCounter() {
        stop_.store(true);
        thread_.join();
    }
    uint64_t lines() const { return lines_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> lines_{0};
    std::thread thread_;
};

std::string counterLines(int first, int count) {
    std::string all;
    for (int i = first; i < first + count; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "t1238%016X\r", unsigned(i));
        all += line;
    }
    return all;
}

TALVO_ExCounters libraryCounters(uint16_t d, uint8_t port) {
    TALVO_ExCounters c{};
    c.size = sizeof c;
    EXPECT_EQ(TALVO_ExGetCounters(d, port, &c), 0u);
    return c;
}

// While writes fail, a put stores its frame when the ring has room and says so with
// TALVO_ErrWriteFailed: the library then sends the frame or counts it lost. The bridge counted
// every such frame as lost as well, which counted each lost frame twice, and as lost one that
// arrived once the writes came back.
TEST_F(Bridge, FramesPutWhileWritesFailAreCountedOnce) {
    constexpr int kFrames = 400;  // three rings' worth: some find the ring full
    start();
    device_->setWritesFail(true);
    writeAll(kernel_[0], counterLines(0, kFrames));
    const PortCounters& b = bridges_[0]->counters();
    ASSERT_TRUE(test::waitUntil(
        [&] {
            const TALVO_ExCounters c = libraryCounters(link_.device, 1);
            return b.toModule.load() + b.lostToModule.load() == uint64_t(kFrames) &&
                   c.txFramesAccepted == c.txFramesSent + c.txFramesLost;
        },
        10000))
        << "the bridge took every frame, and the library's writer failed or sent them";
    device_->setWritesFail(false);
    // One more, which goes through: the put that stores it is the first to succeed again.
    writeAll(kernel_[0], counterLines(kFrames, 1));
    ASSERT_TRUE(test::waitUntil([&] { return module().transmittedCount(1) >= 1; }, 5000));
    const TALVO_ExCounters c = libraryCounters(link_.device, 1);
    ASSERT_GT(c.txFramesLost, 0u) << "the scenario fails writes";
    // Every frame once: arrived, lost in the library, or lost before it, never two of these.
    ASSERT_TRUE(test::waitUntil([&] { return b.txLostByLibrary.load() == c.txFramesLost; }));
    EXPECT_EQ(module().transmittedCount(1) + c.txFramesLost + b.lostToModule.load(),
              uint64_t(kFrames + 1))
        << module().transmittedCount(1) << " arrived, " << c.txFramesLost
        << " lost by the library, " << b.lostToModule.load() << " by the bridge";
    EXPECT_EQ(b.toModule.load(), c.txFramesAccepted);
}

// An unplug while frames stream both ways (port 1 to the module, which puts them on port 2 to
// the host): every frame written to port 1's side either comes out of port 2's or is counted,
// once, by one of those who had it, when the daemon closes the device as it does after an
// unplug. Before, what the library's rings held at the close, and the losses the library
// counted in the bridge's last 100 ms, were counted by nobody.
TEST_F(Bridge, AnUnplugWhileFramesStreamLeavesNoFrameUncounted) {
    constexpr int kFrames = 20000;
    // The system's losses, which only the platform sees: frames for the host that the device
    // still had, or that were waiting for a reader, when it went.
    std::atomic<uint64_t> systemLost{0};
    device_->setOnInputLost([&](const uint8_t* report, sim::VirtualDevice::InputLoss) {
        if (report[0] == ':' && (report[2] | report[3] << 8) == 0x11)
            systemLost.fetch_add((report[4] | report[5] << 8) / 24u);
    });
    start();
    LineCounter received(kernel_[1]);
    // As the daemon takes the interface down after the close, the kernel closes port 1's
    // channel ('C', between two of the sender's frames): the frames its close dropped are
    // counted all the same, although the bridge stops looking at the counters of a closed
    // channel.
    std::atomic<bool> closed{false};
    std::thread writer([&] {
        writeAll(kernel_[0], counterLines(0, kFrames / 2));
        while (!closed.load())
            std::this_thread::yield();
        writeAll(kernel_[0], "C\r" + counterLines(kFrames / 2, kFrames / 2));
    });
    ASSERT_TRUE(test::waitUntil([&] { return received.lines() >= kFrames / 4; }, 20000));
    device_->setPresent(false);
    PortBridge* both[] = {bridges_[0].get(), bridges_[1].get()};
    socketcan::closeModule(link_, both, 2, 1000);
    closed.store(true);
    writer.join();
    ASSERT_TRUE(test::waitUntil([&] { return !bridges_[0]->channelOpen(); }));
    const PortCounters& tx = bridges_[0]->counters();
    const PortCounters& rx = bridges_[1]->counters();
    auto counted = [&] {
        return tx.lostToModule.load() + tx.txLostByLibrary.load() + tx.txLeftAtClose.load() +
               rx.rxDroppedByLibrary.load() + rx.rxLeftAtClose.load() + rx.rxTooLate.load() +
               systemLost.load();
    };
    const bool whole = test::waitUntil(
        [&] {
            return tx.toModule.load() + tx.lostToModule.load() == uint64_t(kFrames) &&
                   received.lines() + counted() == uint64_t(kFrames);
        },
        10000);
    EXPECT_TRUE(whole) << received.lines() << " received; lost while away " << tx.lostToModule
                       << ", by the library's writes " << tx.txLostByLibrary
                       << ", left in its rings at the close " << tx.txLeftAtClose << " + "
                       << rx.rxLeftAtClose << ", dropped by the receive ring "
                       << rx.rxDroppedByLibrary << ", too late " << rx.rxTooLate
                       << ", by the system " << systemLost << "; of "
                       << kFrames;
    EXPECT_GT(tx.lostToModule.load(), 0u) << "the unplug came while frames streamed";
    EXPECT_LT(received.lines(), uint64_t(kFrames));
}

TEST_F(Bridge, TheKernelSideClosingEndsTheBridge) {
    start();
    ::shutdown(kernel_[0], SHUT_RDWR);
    ASSERT_TRUE(test::waitUntil([&] { return bridges_[0]->broken(); }, 5000));
    threads_[0].join();
    EXPECT_FALSE(bridges_[1]->broken());
}

}  // namespace
