// The extension calls on the simulated platform: their argument contracts, the wait and the
// port handle woken from other threads, the batch take and its host stamps, the counters under
// the faults that move them, the device state, the drain and the scan report.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "fixture.h"
#include "frame/status_text.h"
#include "public_headers.h"
#include "talvo_ex.h"
#include "transport/packet.h"

namespace talvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kSerial = 0xE7;

// The receive record of frame `seq`: identifier 0x100 + seq (standard), DLC 8 with 0xA5 in the
// word's high byte, seq in data bytes 0-3, trailer words seq * 3 and ~seq.
void rxRecord(uint8_t* r, uint32_t seq) {
    std::memset(r, 0, 24);
    wr32(r, 0x100 + (seq & 0x3FF));
    wr32(r + 4, 0xA5000008u);
    wr32(r + 8, seq);
    wr32(r + 12, 0xDEADBEEF);
    wr32(r + 16, seq * 3);
    wr32(r + 20, ~seq);
}

// A ':' report for `port` carrying `count` records from `first` on (at most 21 fit).
std::vector<uint8_t> streamReport(uint8_t port, uint32_t first, uint32_t count) {
    std::vector<uint8_t> r(512, 0);
    putHeader(r.data(), kStream, uint16_t(kStreamRxPort1 + port - 1), uint16_t(count * 24));
    for (uint32_t i = 0; i < count; ++i)
        rxRecord(r.data() + kPacketHeaderSize + i * 24, first + i);
    return r;
}

// A ':' report whose payload is exactly `bytes`, for records split across reports.
std::vector<uint8_t> rawStream(uint8_t port, const uint8_t* bytes, uint16_t n) {
    std::vector<uint8_t> r(512, 0);
    putHeader(r.data(), kStream, uint16_t(kStreamRxPort1 + port - 1), n);
    std::memcpy(r.data() + kPacketHeaderSize, bytes, n);
    return r;
}

void setenv_(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

int64_t hostNow() {
    return platform::backend().perfCounter();  // the simulated counter runs in ns
}

uint32_t rxCount(uint16_t d, uint8_t port) {
    uint32_t n = 0;
    EXPECT_EQ(TALVO_GetCANRxMsgCount(d, port, &n), 0u);
    return n;
}

TALVO_ExCounters counters(uint16_t d, uint8_t port) {
    TALVO_ExCounters c = {};
    c.size = sizeof c;
    EXPECT_EQ(TALVO_ExGetCounters(d, port, &c), 0u);
    return c;
}

TALVO_ExDeviceState deviceState(uint16_t d) {
    TALVO_ExDeviceState s = {};
    s.size = sizeof s;
    EXPECT_EQ(TALVO_ExGetDeviceState(d, &s), 0u);
    return s;
}

class ExtensionTest : public SimTest {
  public:
    void SetUp() override {
        dev = &addModule(kSerial);
        d = open(kSerial);
    }
    void TearDown() override {
        for (auto& t : threads)
            if (t.joinable()) t.join();
        SimTest::TearDown();
    }

    void feed(const std::vector<uint8_t>& report) { dev->feedInput(report.data(), report.size()); }
    // Feeds the frames and waits until the reader has stored all of them.
    void feedFrames(uint8_t port, uint32_t first, uint32_t count) {
        uint32_t before = rxCount(d, port);
        for (uint32_t done = 0; done < count;) {
            uint32_t n = count - done < 21 ? count - done : 21;
            feed(streamReport(port, first + done, n));
            done += n;
        }
        ASSERT_TRUE(waitUntil([&] { return rxCount(d, port) == before + count; }))
            << "the reader stored " << rxCount(d, port) - before << " of " << count << " frames";
    }

    sim::VirtualDevice* dev = nullptr;
    uint16_t d = 0;
    std::vector<std::thread> threads;
};

// ---- Contracts ----------------------------------------------------------------------------------

// Every call that takes a device tests device number, open slot and port in that order, and a
// failing test writes nothing.
TEST_F(ExtensionTest, ArgumentsOutOfRangeGetTheirCodesAndNothingIsWritten) {
    const uint16_t closedSlot = uint16_t(d + 1);
    struct Case {
        uint16_t device;
        uint8_t port;
        uint32_t expected;
    };
    const Case cases[] = {
        {8, 1, TALVO_ErrDeviceNumber},
        {0xFFFF, 1, TALVO_ErrDeviceNumber},
        {closedSlot, 1, TALVO_ErrNotOpen},
        {d, 0, TALVO_ErrPort},
        {d, 3, TALVO_ErrPort},
    };
    // Mask calls: 0 and 4 and above are no masks; 3 is valid there.
    const Case maskCases[] = {
        {8, 1, TALVO_ErrDeviceNumber}, {closedSlot, 3, TALVO_ErrNotOpen}, {d, 0, TALVO_ErrPort},
        {d, 4, TALVO_ErrPort},         {d, 0xFF, TALVO_ErrPort},
    };
    feedFrames(1, 0, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << c.device << " port " << int(c.port));
        TALVO_ExHandle h = 1234;
        EXPECT_EQ(TALVO_ExGetRxHandle(c.device, c.port, &h), c.expected);
        EXPECT_EQ(h, 1234);
        TALVO_ExFrame f[2] = {};
        f[0].size = sizeof f[0];
        f[0].canId = 0x55;
        uint32_t taken = 77;
        EXPECT_EQ(TALVO_ExTakeRx(c.device, c.port, f, 2, &taken), c.expected);
        EXPECT_EQ(taken, 77u);
        EXPECT_EQ(f[0].canId, 0x55u);
        TALVO_ExCounters k = {};
        k.size = sizeof k;
        k.rxFramesStored = 99;
        EXPECT_EQ(TALVO_ExGetCounters(c.device, c.port, &k), c.expected);
        EXPECT_EQ(k.rxFramesStored, 99u);
    }
    for (const Case& c : maskCases) {
        SCOPED_TRACE(testing::Message() << "device " << c.device << " mask " << int(c.port));
        uint32_t reason = 77;
        uint8_t ready = 77;
        EXPECT_EQ(TALVO_ExWaitRx(c.device, c.port, 0, &reason, &ready), c.expected);
        EXPECT_EQ(reason, 77u);
        EXPECT_EQ(ready, 77);
        EXPECT_EQ(TALVO_ExDrainTx(c.device, c.port, 0), c.expected);
    }
    TALVO_ExDeviceState s = {};
    s.size = sizeof s;
    s.state = 77;
    EXPECT_EQ(TALVO_ExGetDeviceState(8, &s), uint32_t(TALVO_ErrDeviceNumber));
    EXPECT_EQ(TALVO_ExGetDeviceState(closedSlot, &s), uint32_t(TALVO_ErrNotOpen));
    EXPECT_EQ(s.state, 77u);

    // Null outputs the call cannot do without, counts of 0 and short structs.
    EXPECT_EQ(TALVO_ExGetRxHandle(d, 1, nullptr), uint32_t(TALVO_ErrExArgument));
    TALVO_ExFrame f = {};
    f.size = sizeof f;
    uint32_t taken = 77;
    EXPECT_EQ(TALVO_ExTakeRx(d, 1, nullptr, 1, &taken), uint32_t(TALVO_ErrExArgument));
    EXPECT_EQ(TALVO_ExTakeRx(d, 1, &f, 1, nullptr), uint32_t(TALVO_ErrExArgument));
    EXPECT_EQ(TALVO_ExTakeRx(d, 1, &f, 0, &taken), uint32_t(TALVO_ErrExArgument));
    f.size = sizeof f - 1;
    EXPECT_EQ(TALVO_ExTakeRx(d, 1, &f, 1, &taken), uint32_t(TALVO_ErrExStructSize));
    EXPECT_EQ(taken, 77u);
    EXPECT_EQ(rxCount(d, 1), 1u) << "a refused take took a frame";
    EXPECT_EQ(TALVO_ExGetCounters(d, 1, nullptr), uint32_t(TALVO_ErrExArgument));
    TALVO_ExCounters k = {};
    k.size = 8;
    EXPECT_EQ(TALVO_ExGetCounters(d, 1, &k), uint32_t(TALVO_ErrExStructSize));
    EXPECT_EQ(k.rxFramesStored, 0u);
    EXPECT_EQ(TALVO_ExGetDeviceState(d, nullptr), uint32_t(TALVO_ErrExArgument));
    s.size = 4;
    EXPECT_EQ(TALVO_ExGetDeviceState(d, &s), uint32_t(TALVO_ErrExStructSize));
    EXPECT_EQ(TALVO_ExGetClock(nullptr), uint32_t(TALVO_ErrExArgument));
    TALVO_ExClock clock = {};
    clock.size = 12;
    EXPECT_EQ(TALVO_ExGetClock(&clock), uint32_t(TALVO_ErrExStructSize));
    EXPECT_EQ(clock.hostTimeNs, 0);
    uint32_t count = 77;
    EXPECT_EQ(TALVO_ExGetScanSkips(nullptr, 0, nullptr), uint32_t(TALVO_ErrExArgument));
    EXPECT_EQ(TALVO_ExGetScanSkips(nullptr, 1, &count), uint32_t(TALVO_ErrExArgument));
    TALVO_ExSkip skip = {};
    skip.size = 16;
    EXPECT_EQ(TALVO_ExGetScanSkips(&skip, 1, &count), uint32_t(TALVO_ErrExStructSize));
    EXPECT_EQ(count, 77u);

    // Null optional outputs are allowed.
    EXPECT_EQ(TALVO_ExWaitRx(d, 1, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(TALVO_ExVersion(), TALVO_EX_VERSION);
}

// A caller built against a longer struct gets the fields the library knows, and its size field
// and the bytes beyond stay as they were.
TEST_F(ExtensionTest, ALongerStructGetsTheKnownFieldsAndKeepsItsTail) {
    struct Longer {
        TALVO_ExCounters c;
        uint64_t tail;
    } longer;
    std::memset(&longer, 0xEE, sizeof longer);
    longer.c.size = sizeof longer;
    ASSERT_EQ(TALVO_ExGetCounters(d, 2, &longer.c), 0u);
    EXPECT_EQ(longer.c.size, sizeof longer);
    EXPECT_EQ(longer.c.rxFramesStored, 0u);
    EXPECT_EQ(longer.tail, 0xEEEEEEEEEEEEEEEEull);
}

// A caller built before rxFramesMissed was added (a struct of the first layout, 96 bytes) gets
// its fields and nothing is written behind them.
TEST_F(ExtensionTest, TheFirstLayoutOfTheCountersGetsItsFieldsAndNothingBeyond) {
    constexpr size_t kFirstLayout = offsetof(TALVO_ExCounters, rxFramesMissed);
    static_assert(kFirstLayout == 96);
    unsigned char bytes[sizeof(TALVO_ExCounters) + 8];
    std::memset(bytes, 0xEE, sizeof bytes);
    const uint32_t size = kFirstLayout;
    std::memcpy(bytes, &size, sizeof size);
    ASSERT_EQ(TALVO_ExGetCounters(d, 1, reinterpret_cast<TALVO_ExCounters*>(bytes)), 0u);
    uint32_t sizeAfter = 0;
    uint64_t stored = 1;
    std::memcpy(&sizeAfter, bytes, sizeof sizeAfter);
    std::memcpy(&stored, bytes + offsetof(TALVO_ExCounters, rxFramesStored), sizeof stored);
    EXPECT_EQ(sizeAfter, kFirstLayout);
    EXPECT_EQ(stored, 0u);
    for (size_t i = kFirstLayout; i < sizeof bytes; ++i)
        ASSERT_EQ(bytes[i], 0xEE) << "byte " << i << " written";
}

// ---- The wait
// --------------------------------------------------------------------------------------

TEST_F(ExtensionTest, WaitOfZeroOnlyLooksAndSaysWhichPortsHoldFrames) {
    uint32_t reason = 0;
    uint8_t ready = 0xFF;
    ASSERT_EQ(TALVO_ExWaitRx(d, 3, 0, &reason, &ready), 0u);
    EXPECT_EQ(reason, uint32_t(TALVO_ExWakeTimeout));
    EXPECT_EQ(ready, 0);

    feedFrames(2, 0, 1);
    ASSERT_EQ(TALVO_ExWaitRx(d, 3, 0, &reason, &ready), 0u);
    EXPECT_EQ(reason, uint32_t(TALVO_ExWakeFrames));
    EXPECT_EQ(ready, 2);
    // Port 1 alone holds nothing.
    ASSERT_EQ(TALVO_ExWaitRx(d, 1, 0, &reason, &ready), 0u);
    EXPECT_EQ(reason, uint32_t(TALVO_ExWakeTimeout));
    feedFrames(1, 0, 1);
    ASSERT_EQ(TALVO_ExWaitRx(d, 3, 0, &reason, &ready), 0u);
    EXPECT_EQ(ready, 3);

    // Half a record is no frame.
    ASSERT_EQ(TALVO_ClearCANRxBuf(d, 1), 0u);
    uint8_t rec[24];
    rxRecord(rec, 1);
    feed(rawStream(1, rec, 10));
    ASSERT_EQ(TALVO_ExWaitRx(d, 1, 50, &reason, &ready), 0u);
    EXPECT_EQ(reason, uint32_t(TALVO_ExWakeTimeout));
}

TEST_F(ExtensionTest, WaitTimesOutAfterItsTimeAndNotBefore) {
    auto t0 = Clock::now();
    uint32_t reason = 0;
    ASSERT_EQ(TALVO_ExWaitRx(d, 3, 60, &reason, nullptr), 0u);
    EXPECT_GE(Clock::now() - t0, milliseconds(60));
    EXPECT_EQ(reason, uint32_t(TALVO_ExWakeTimeout));
}

// A waiter on another thread, woken by each event that ends a wait. The wait is unbounded, so
// only the event can end it; the test's deadline is on the join.
struct WakeCase {
    const char* what;
    uint32_t reason;
    std::function<void(ExtensionTest&, uint16_t, sim::VirtualDevice&)> trigger;
};

TEST_F(ExtensionTest, AnUnboundedWaitOnAnotherThreadWakesOnFrameCloseAndUnplug) {
    const WakeCase cases[] = {
        {"frame on port 2", TALVO_ExWakeFrames,
         [](ExtensionTest& t, uint16_t, sim::VirtualDevice&) { t.feed(streamReport(2, 7, 1)); }},
        {"close", TALVO_ExWakeClosed,
         [](ExtensionTest&, uint16_t dd, sim::VirtualDevice&) {
             EXPECT_EQ(TALVO_CloseDevice(dd), 0u);
         }},
        {"unplug", TALVO_ExWakeUnplugged,
         [](ExtensionTest&, uint16_t, sim::VirtualDevice& v) { v.setPresent(false); }},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (&c != &cases[0]) {
            TALVO_CloseDevice(d);
            sim::reset();
            dev = &addModule(kSerial);
            d = open(kSerial);
        }
        std::atomic<bool> entered{false}, returned{false};
        uint32_t reason = 0, st = 99;
        uint8_t ready = 0;
        std::thread waiter([&] {
            entered = true;
            st = TALVO_ExWaitRx(d, 3, TALVO_EX_INFINITE, &reason, &ready);
            returned = true;
        });
        ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
        // Give the waiter time to block: whether it is already asleep or still on its way, the
        // event must end its wait (a wake-up lost here would hang it).
        std::this_thread::sleep_for(milliseconds(20));
        EXPECT_FALSE(returned.load()) << "the wait ended before anything happened";
        c.trigger(*this, d, *dev);
        bool ended = waitUntil([&] { return returned.load(); }, 3000);
        if (!ended) {
            // Unblock it so that the test can end: closing wakes every waiter.
            TALVO_CloseDevice(d);
        }
        waiter.join();
        EXPECT_TRUE(ended) << "the waiter was not woken by " << c.what;
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(reason, c.reason);
        if (c.reason == TALVO_ExWakeFrames) {
            EXPECT_EQ(ready, 2);
        }
    }
}

TEST_F(ExtensionTest, FramesLeftAfterAnUnplugAreReportedBeforeTheUnplug) {
    feedFrames(1, 0, 3);
    dev->setPresent(false);
    ASSERT_TRUE(waitUntil([&] { return deviceState(d).state == TALVO_ExStateUnplugged; }));
    uint32_t reason = 0;
    uint8_t ready = 0;
    ASSERT_EQ(TALVO_ExWaitRx(d, 1, 0, &reason, &ready), 0u);
    EXPECT_EQ(reason, uint32_t(TALVO_ExWakeFrames));
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(TALVO_ClearCANRxBuf(d, 1), 0u);
    ASSERT_EQ(TALVO_ExWaitRx(d, 1, TALVO_EX_INFINITE, &reason, &ready), 0u);
    EXPECT_EQ(reason, uint32_t(TALVO_ExWakeUnplugged));
}

// ---- The port handle
// ---------------------------------------------------------------------------------

#if defined(_WIN32)
bool handleSet(TALVO_ExHandle h) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(h), 0) == WAIT_OBJECT_0;
}
#else
short revents(TALVO_ExHandle h, int timeoutMs = 0) {
    pollfd p = {int(h), POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    return n > 0 ? p.revents : 0;
}
bool handleSet(TALVO_ExHandle h) {
    return (revents(h) & POLLIN) != 0;
}
#endif

// Readable exactly while a whole frame waits, whichever call takes the frames.
TEST_F(ExtensionTest, TheHandleIsSetExactlyWhileFramesWaitHoweverTheyAreTaken) {
    TALVO_ExHandle h1 = 0, h2 = 0, again = 0;
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 1, &h1), 0u);
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 2, &h2), 0u);
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 1, &again), 0u);
    EXPECT_EQ(again, h1) << "a second call made a second handle";
    EXPECT_NE(h1, h2);
    EXPECT_FALSE(handleSet(h1));

    struct Step {
        const char* what;
        std::function<void()> act;
        bool set;
    };
    uint8_t hi, ext, rtr, dlc, data[8];
    uint32_t id, t1, t2, taken = 0;
    TALVO_ExFrame frames[4];
    frames[0].size = sizeof frames[0];
    auto getOne = [&] {
        ASSERT_EQ(TALVO_GetCANRxMsg(d, 1, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2), 0u);
    };
    const Step steps[] = {
        {"3 frames in", [&] { feedFrames(1, 0, 3); }, true},
        {"one taken by GetCANRxMsg", getOne, true},
        {"one more taken", getOne, true},
        {"the last taken", getOne, false},
        {"4 more in", [&] { feedFrames(1, 3, 4); }, true},
        {"batch of 3", [&] { ASSERT_EQ(TALVO_ExTakeRx(d, 1, frames, 3, &taken), 0u); }, true},
        {"batch of the rest", [&] { ASSERT_EQ(TALVO_ExTakeRx(d, 1, frames, 4, &taken), 0u); },
         false},
        {"2 more in", [&] { feedFrames(1, 7, 2); }, true},
        {"cleared", [&] { ASSERT_EQ(TALVO_ClearCANRxBuf(d, 1), 0u); }, false},
        {"a half record",
         [&] {
             uint8_t rec[24];
             rxRecord(rec, 9);
             feed(rawStream(1, rec, 12));
             feedFrames(2, 0, 1);  // behind it on the same stream: the half has been handled
         },
         false},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(handleSet(h1), s.set) << "after: " << s.what;
    }
    EXPECT_TRUE(handleSet(h2)) << "port 2's frame does not show on its handle";
}

TEST_F(ExtensionTest, AHandleMadeWhileFramesWaitIsSetAtOnce) {
    feedFrames(2, 0, 2);
    TALVO_ExHandle h = 0;
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 2, &h), 0u);
    EXPECT_TRUE(handleSet(h));
}

TEST_F(ExtensionTest, AHandleThatCannotBeMadeGivesTheResourceCode) {
    sim::failCreateSignalAt(1);
    TALVO_ExHandle h = 1234;
    EXPECT_EQ(TALVO_ExGetRxHandle(d, 1, &h), uint32_t(TALVO_ErrExResource));
    EXPECT_EQ(h, 1234);
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 1, &h), 0u);  // the next try gets one
}

#if !defined(_WIN32)
// A thread blocked in poll() wakes when a frame arrives, and sees a hang-up on unplug and on
// close. The close case polls a duplicate of the descriptor: the library closes its own at
// close, and a poll on a closed descriptor proves nothing.
TEST_F(ExtensionTest, APollOnAnotherThreadWakesOnFrameUnplugAndClose) {
    TALVO_ExHandle h = 0;
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 1, &h), 0u);
    struct Case {
        const char* what;
        std::function<void()> trigger;
        short expect;
    };
    int copy = -1;
    const Case cases[] = {
        {"frame", [&] { feed(streamReport(1, 0, 1)); }, POLLIN},
        {"unplug", [&] { dev->setPresent(false); }, POLLHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<short> seen{0};
        std::thread poller([&] { seen = revents(h, 5000); });
        std::this_thread::sleep_for(milliseconds(20));
        c.trigger();
        poller.join();
        EXPECT_TRUE(seen.load() & c.expect) << "revents " << seen.load();
        if (c.expect == POLLIN) {
            ASSERT_EQ(TALVO_ClearCANRxBuf(d, 1), 0u);
        }
    }
    // After the unplug the hang-up stays, and so does the state behind it.
    EXPECT_TRUE(revents(h) & POLLHUP);
    EXPECT_EQ(deviceState(d).state, uint32_t(TALVO_ExStateUnplugged));

    // Close, on a fresh device.
    TALVO_CloseDevice(d);
    sim::reset();
    dev = &addModule(kSerial);
    d = open(kSerial);
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 2, &h), 0u);
    copy = dup(int(h));
    ASSERT_GE(copy, 0);
    std::atomic<short> seen{0};
    std::thread poller([&] { seen = revents(copy, 5000); });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    poller.join();
    close(copy);
    EXPECT_TRUE(seen.load() & POLLHUP) << "revents " << seen.load();
}
#else
// The manual-reset event wakes a WaitForSingleObject on another thread, and is set for good
// once the device is unplugged.
TEST_F(ExtensionTest, TheEventWakesAWaitOnAnotherThreadAndStaysSetAfterUnplug) {
    TALVO_ExHandle h = 0;
    ASSERT_EQ(TALVO_ExGetRxHandle(d, 1, &h), 0u);
    DWORD r = WAIT_FAILED;
    std::thread waiter([&] { r = WaitForSingleObject(reinterpret_cast<HANDLE>(h), 5000); });
    std::this_thread::sleep_for(milliseconds(20));
    feed(streamReport(1, 0, 1));
    waiter.join();
    EXPECT_EQ(r, WAIT_OBJECT_0);
    ASSERT_EQ(TALVO_ClearCANRxBuf(d, 1), 0u);
    EXPECT_FALSE(handleSet(h));
    dev->setPresent(false);
    ASSERT_TRUE(waitUntil([&] { return handleSet(h); })) << "unplug did not set the event";
    ASSERT_EQ(TALVO_ClearCANRxBuf(d, 1), 0u);
    EXPECT_TRUE(handleSet(h)) << "the event was reset after the unplug";
}
#endif

// ---- Batch take and host stamps
// ------------------------------------------------------------------

TEST_F(ExtensionTest, BatchTakeGivesEveryFieldAndInterleavesWithGetCANRxMsgInArrivalOrder) {
    feedFrames(1, 0, 40);
    // The first frame through the 38-call path, then the rest in batches.
    uint8_t hi, ext, rtr, dlc, data[8] = {};
    uint32_t id, t1, t2;
    ASSERT_EQ(TALVO_GetCANRxMsg(d, 1, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2), 0u);
    EXPECT_EQ(rd32(data), 0u);
    std::vector<TALVO_ExFrame> frames(64);
    frames[0].size = sizeof(TALVO_ExFrame);
    uint32_t taken = 0;
    ASSERT_EQ(TALVO_ExTakeRx(d, 1, frames.data(), 64, &taken), 0u);
    ASSERT_EQ(taken, 39u);
    for (uint32_t i = 0; i < taken; ++i) {
        const TALVO_ExFrame& f = frames[i];
        uint32_t seq = i + 1;
        SCOPED_TRACE(testing::Message() << "frame " << seq);
        EXPECT_EQ(f.size, sizeof(TALVO_ExFrame));
        EXPECT_EQ(f.canId, 0x100 + seq);
        EXPECT_EQ(f.isExtended, 0);
        EXPECT_EQ(f.isRtr, 0);
        EXPECT_EQ(f.dlc, 8);
        EXPECT_EQ(f.dlcWordHighByte, 0xA5);
        EXPECT_EQ(rd32(f.data), seq);
        EXPECT_EQ(rd32(f.data + 4), 0xDEADBEEFu);
        EXPECT_EQ(f.trailerWord1, seq * 3);
        EXPECT_EQ(f.trailerWord2, ~seq);
        EXPECT_EQ(f.reserved, 0u);
    }
    ASSERT_EQ(TALVO_ExTakeRx(d, 1, frames.data(), 64, &taken), 0u);
    EXPECT_EQ(taken, 0u) << "an empty ring is a success with nothing taken";
}

// Extended and remote flags, a DLC above 8 and all 8 data bytes whatever the DLC, decoded as
// the 38-call path decodes them.
TEST_F(ExtensionTest, BatchTakeDecodesFlagsAndDlcAsGetCANRxMsgDoes) {
    struct Rec {
        uint32_t idWord, dlcWord;
    };
    const Rec recs[] = {{0x80000000u | 0x1ABCDEF, 3},
                        {0x40000000u | 0x7FF, 0x0000000F},
                        {0xC0000000u | 0x1FFFFFFF, 0xFF00000C},
                        {0x123, 0}};
    uint8_t bytes[4 * 24] = {};
    for (int i = 0; i < 4; ++i) {
        wr32(bytes + i * 24, recs[i].idWord);
        wr32(bytes + i * 24 + 4, recs[i].dlcWord);
        for (int b = 0; b < 8; ++b)
            bytes[i * 24 + 8 + b] = uint8_t(0x10 * i + b);
    }
    feed(rawStream(2, bytes, sizeof bytes));
    ASSERT_TRUE(waitUntil([&] { return rxCount(d, 2) == 4; }));
    TALVO_ExFrame f[2];
    f[0].size = sizeof f[0];
    uint32_t taken = 0;
    for (int i = 0; i < 4; i += 2) {
        // Two through each path, the same records compared field by field.
        ASSERT_EQ(TALVO_ExTakeRx(d, 2, f, 1, &taken), 0u);
        ASSERT_EQ(taken, 1u);
        EXPECT_EQ(f[0].isExtended, recs[i].idWord >> 31);
        EXPECT_EQ(f[0].isRtr, (recs[i].idWord >> 30) & 1);
        EXPECT_EQ(f[0].canId, recs[i].idWord & 0x1FFFFFFF);
        EXPECT_EQ(f[0].dlc, recs[i].dlcWord & 0xF);
        EXPECT_EQ(f[0].dlcWordHighByte, recs[i].dlcWord >> 24);
        for (int b = 0; b < 8; ++b)
            EXPECT_EQ(f[0].data[b], uint8_t(0x10 * i + b)) << "byte " << b;
        uint8_t hi, ext, rtr, dlc, data[8] = {};
        uint32_t id, t1, t2;
        ASSERT_EQ(TALVO_GetCANRxMsg(d, 2, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2), 0u);
        EXPECT_EQ(ext, recs[i + 1].idWord >> 31);
        EXPECT_EQ(rtr, (recs[i + 1].idWord >> 30) & 1);
        EXPECT_EQ(id, recs[i + 1].idWord & 0x1FFFFFFF);
        EXPECT_EQ(dlc, recs[i + 1].dlcWord & 0xF);
        EXPECT_EQ(hi, recs[i + 1].dlcWord >> 24);
    }
}

// Each frame carries the time its report was read: after the feed started and before the frame
// could be seen; a record split across two reports carries the second's. Stamps never go back.
TEST_F(ExtensionTest, HostStampsLieBetweenTheFeedAndTheTakeAndNeverGoBack) {
    std::vector<int64_t> before, after;
    for (uint32_t i = 0; i < 5; ++i) {
        before.push_back(hostNow());
        feedFrames(1, i * 2, 2);
        after.push_back(hostNow());
    }
    uint8_t rec[24];
    rxRecord(rec, 100);
    feed(rawStream(1, rec, 10));
    // The first half has been handled once a frame fed behind it on port 2 is in.
    feedFrames(2, 0, 1);
    int64_t splitBefore = hostNow();
    feed(rawStream(1, rec + 10, 14));
    ASSERT_TRUE(waitUntil([&] { return rxCount(d, 1) == 11; }));
    int64_t splitAfter = hostNow();

    TALVO_ExFrame f[16];
    f[0].size = sizeof f[0];
    uint32_t taken = 0;
    ASSERT_EQ(TALVO_ExTakeRx(d, 1, f, 16, &taken), 0u);
    ASSERT_EQ(taken, 11u);
    for (uint32_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(testing::Message() << "frame " << i);
        EXPECT_GE(f[i].hostTimeNs, before[i / 2]);
        EXPECT_LE(f[i].hostTimeNs, after[i / 2]);
        if (i) {
            EXPECT_GE(f[i].hostTimeNs, f[i - 1].hostTimeNs);
        }
    }
    EXPECT_EQ(rd32(f[10].data), 100u);
    EXPECT_GE(f[10].hostTimeNs, splitBefore) << "the split record has its first report's stamp";
    EXPECT_LE(f[10].hostTimeNs, splitAfter);
}

TEST_F(ExtensionTest, ClockGivesTheOffsetToWallTime) {
    TALVO_ExClock c = {};
    c.size = sizeof c;
    int64_t host0 = hostNow();
    ASSERT_EQ(TALVO_ExGetClock(&c), 0u);
    int64_t host1 = hostNow();
    int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    EXPECT_GE(c.hostTimeNs, host0);
    EXPECT_LE(c.hostTimeNs, host1);
    EXPECT_EQ(c.offsetNs, c.wallTimeNs - c.hostTimeNs);
    EXPECT_LE(c.wallTimeNs, wall);
    EXPECT_GT(c.wallTimeNs, wall - 5'000'000'000);
}

// ---- Counters
// -----------------------------------------------------------------------------------------

// The ring holds 102,399 records: 4,876 reports of 21 fill it to 102,396, and each report after
// that is dropped whole.
TEST_F(ExtensionTest, CountersCountRingOverflowAndMalformedPackets) {
    for (uint32_t r = 0; r < 4876; ++r)
        feed(streamReport(1, r * 21, 21));
    for (uint32_t r = 0; r < 3; ++r)
        feed(streamReport(1, 0, 21));
    std::vector<uint8_t> bad = streamReport(1, 0, 1);
    wr16(bad.data() + 4, 507);  // one byte more than a report can carry
    feed(bad);
    feedFrames(2, 0, 1);  // handled behind all of the above
    TALVO_ExCounters c = counters(d, 1);
    EXPECT_EQ(c.rxFramesStored, 102396u);
    EXPECT_EQ(c.rxFramesDropped, 63u);
    EXPECT_EQ(c.rxPacketsMalformed, 1u);
    EXPECT_EQ(rxCount(d, 1), 102396u);
    TALVO_ExCounters c2 = counters(d, 2);
    EXPECT_EQ(c2.rxFramesStored, 1u);
    EXPECT_EQ(c2.rxFramesDropped, 0u);
    EXPECT_EQ(c2.rxPacketsMalformed, 0u);
}

// A module that streams while it is being opened: every report the reader takes, from the
// very first on, is stored or counted, however soon after the open it arrives.
TEST_F(ExtensionTest, FramesThatArriveAsTheDeviceOpensAreStoredOrCounted) {
    TALVO_CloseDevice(d);
    const std::vector<uint8_t> one = streamReport(1, 7, 1);
    for (int cycle = 0; cycle < 40; ++cycle) {
        dev->setInputFlood(true, one.data(), one.size());
        uint64_t readBefore = dev->inputRead();
        d = open(kSerial);
        ASSERT_TRUE(waitUntil([&] { return dev->inputRead() - readBefore >= 200; }));
        dev->setInputFlood(false);
        // The reader's last flood read is in its hands or done; a frame on port 2 comes behind it.
        feedFrames(2, 0, 1);
        TALVO_ExCounters c = counters(d, 1);
        uint64_t read = dev->inputRead() - readBefore - 1;
        ASSERT_EQ(c.rxFramesStored + c.rxFramesDropped, read) << "cycle " << cycle;
        ASSERT_EQ(TALVO_CloseDevice(d), 0u);
    }
    d = open(kSerial);
}

TEST_F(ExtensionTest, CountersCountFramesSentAndFramesLostToFailedWrites) {
    for (int i = 0; i < 45; ++i)
        ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 0x10, 0, 0, nullptr), 0u);
    ASSERT_EQ(TALVO_ExDrainTx(d, 1, 3000), 0u);
    TALVO_ExCounters c = counters(d, 1);
    EXPECT_EQ(c.txFramesAccepted, 45u);
    EXPECT_EQ(c.txFramesSent, 45u);
    EXPECT_EQ(c.txFramesLost, 0u);
    // As many as the device received: how the 45 are packed (30 + 15, or a first report sent
    // as soon as the first put woke the writer) is the writer's timing, not the counter's.
    const uint64_t written = dev->writes().size();
    EXPECT_GE(written, 2u);
    EXPECT_EQ(c.reportsWritten, written);
    EXPECT_EQ(c.writeErrors, 0u);

    // The ten go into the ring while the writer is stuck on a held write of one more frame, so
    // that they leave in one report whatever the timing; that write fails, and all ten with it.
    dev->setWritesHeld(true);
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 0x11, 0, 0, nullptr), 0u);
    ASSERT_TRUE(waitUntil([&] { return dev->writes().size() == written + 1; }));
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(TALVO_SetCANTxMsg(d, 2, 0, 0x20, 0, 0, nullptr), 0u);
    dev->setWritesFail(true);
    dev->setWritesHeld(false);
    ASSERT_TRUE(dev->completeHeldWrite());
    // The drain ends once every frame has met its fate, and says that the writes failed.
    EXPECT_EQ(TALVO_ExDrainTx(d, 2, 3000), uint32_t(TALVO_ErrWriteFailed));
    EXPECT_EQ(counters(d, 2).txFramesLost, 10u);
    c = counters(d, 2);
    EXPECT_EQ(c.txFramesAccepted, 10u);
    EXPECT_EQ(c.txFramesSent, 0u);
    EXPECT_EQ(c.writeErrors, 1u);
    EXPECT_EQ(c.reportsWritten, written + 1) << "a failed write is not a written report";
    EXPECT_EQ(counters(d, 1).txFramesSent, 46u);
    EXPECT_EQ(counters(d, 1).writeErrors, 1u) << "device counters differ between the ports";
    // A failed write is an I/O error, not an unplug.
    EXPECT_EQ(deviceState(d).state, uint32_t(TALVO_ExStatePresent));
    // Once a write succeeds again, a drain is a clean one.
    dev->setWritesFail(false);
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 2, 0, 0x20, 0, 0, nullptr), uint32_t(TALVO_ErrWriteFailed));
    EXPECT_EQ(TALVO_ExDrainTx(d, 2, 3000), 0u);
    EXPECT_EQ(counters(d, 2).txFramesSent, 1u);
}

TEST_F(ExtensionTest, CountersCountReadErrorsUnsolicitedRepliesAndTimeouts) {
    dev->endReadWithoutData();
    ASSERT_TRUE(waitUntil([&] { return counters(d, 1).readErrors == 1; }));
    EXPECT_EQ(deviceState(d).state, uint32_t(TALVO_ExStatePresent));

    std::vector<uint8_t> reply(512, 0);
    putHeader(reply.data(), kPositiveReply, 0, 2);
    feed(reply);
    feed(reply);
    ASSERT_TRUE(waitUntil([&] { return counters(d, 1).unsolicitedReplies == 2; }));

    // No module behind the device: the exchange times out.
    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), uint32_t(TALVO_ErrNoReply));
    EXPECT_EQ(counters(d, 2).exchangeTimeouts, 1u);
    EXPECT_EQ(counters(d, 2).unsolicitedReplies, 2u);
}

TEST_F(ExtensionTest, ARepliedExchangeIsNotUnsolicitedAndOpenResetsTheCounters) {
    sim::AttachedModule module(*dev);
    uint16_t fw = 0;
    ASSERT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 1, 0, 0, nullptr), 0u);
    ASSERT_EQ(TALVO_ExDrainTx(d, 1, 3000), 0u);
    TALVO_ExCounters c = counters(d, 1);
    EXPECT_EQ(c.unsolicitedReplies, 0u);
    EXPECT_EQ(c.exchangeTimeouts, 0u);
    EXPECT_EQ(c.txFramesSent, 1u);
    ASSERT_EQ(TALVO_CloseDevice(d), 0u);
    d = open(kSerial);
    c = counters(d, 1);
    EXPECT_EQ(c.txFramesSent, 0u);
    EXPECT_EQ(c.reportsWritten, 0u);
}

// ---- Device state
// ---------------------------------------------------------------------------------------

TEST_F(ExtensionTest, AnUnplugIsLearnedFromTheReadAtOnceWithItsReason) {
    TALVO_ExDeviceState s = deviceState(d);
    EXPECT_EQ(s.state, uint32_t(TALVO_ExStatePresent));
    EXPECT_EQ(s.reason, uint32_t(TALVO_ExReasonNone));
    int64_t t0 = hostNow();
    dev->setPresent(false);
    // No call on the device in between: the reader alone learns of it.
    ASSERT_TRUE(waitUntil([&] { return deviceState(d).state == TALVO_ExStateUnplugged; }));
    s = deviceState(d);
    EXPECT_EQ(s.reason, uint32_t(TALVO_ExReasonGone));
#ifdef _WIN32
    EXPECT_EQ(s.osError, 1167);  // ERROR_DEVICE_NOT_CONNECTED, as the system says it
#else
    EXPECT_EQ(s.osError, 19);  // ENODEV
#endif
    EXPECT_GE(s.sinceNs, t0);
    EXPECT_EQ(counters(d, 1).readErrors, 1u);
    EXPECT_EQ(TALVO_ExDrainTx(d, 3, 0), 0u) << "nothing was left to send";
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 1, 0, 0, nullptr), 0u);
    EXPECT_EQ(TALVO_ExDrainTx(d, 1, 2000), uint32_t(TALVO_ErrExUnplugged));
}

// No reply can come from a module that is gone: exchanges give TALVO_ErrNoReply at once, not
// after their second, whether the unplug was known before the call or came during its wait. No
// module answers on this device, so without the unplug every exchange would wait its 1000 ms.
TEST_F(ExtensionTest, AnExchangeOnAnUnpluggedModuleGivesNoReplyAtOnce) {
    std::atomic<uint32_t> status{0};
    std::atomic<int64_t> returnedNs{0};
    std::thread waiting([&] {
        uint16_t fw = 0;
        status = TALVO_GetFwVer(d, &fw);
        returnedNs = hostNow();
    });
    // The request is written while the exchange waits for its reply.
    ASSERT_TRUE(waitUntil([&] { return counters(d, 1).reportsWritten == 1; }));
    const int64_t unpluggedNs = hostNow();
    dev->setPresent(false);
    waiting.join();
    EXPECT_EQ(status.load(), uint32_t(TALVO_ErrNoReply));
    EXPECT_LT(returnedNs.load() - unpluggedNs, 200'000'000) << "waited on after the unplug";

    ASSERT_EQ(deviceState(d).state, uint32_t(TALVO_ExStateUnplugged));
    struct Call {
        const char* name;
        std::function<uint32_t()> run;
    };
    uint32_t v1 = 0, v2 = 0, v3 = 0;
    const Call calls[] = {
        {"GetCANStatus", [&] { return TALVO_GetCANStatus(d, 1, &v1, &v2, &v3); }},
        {"SetLED", [&] { return TALVO_SetLED(d, 1); }},
        {"GetCANBaudSP", [&] { return TALVO_GetCANBaudSP(d, 2, &v1, &v2); }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        v1 = v2 = v3 = 0xA5A5A5A5;
        const int64_t t0 = hostNow();
        EXPECT_EQ(c.run(), uint32_t(TALVO_ErrNoReply));
        EXPECT_LT(hostNow() - t0, 200'000'000);
        EXPECT_EQ(v1, 0xA5A5A5A5u);  // outputs unwritten
    }
    EXPECT_EQ(counters(d, 1).exchangeTimeouts, 4u);
    EXPECT_EQ(counters(d, 1).reportsWritten, 1u) << "nothing is sent to a module that is gone";
}

// ---- Drain
// ------------------------------------------------------------------------------------------------

TEST_F(ExtensionTest, DrainReturnsOnceEveryFrameIsWrittenAndTimesOutOnAHeldWrite) {
    EXPECT_EQ(TALVO_ExDrainTx(d, 3, 0), 0u) << "an idle device is drained";
    for (int i = 0; i < 100; ++i) {
        uint8_t data[8] = {uint8_t(i)};
        ASSERT_EQ(TALVO_SetCANTxMsg(d, uint8_t(1 + i % 2), 0, 0x300, 0, 1, data), 0u);
    }
    ASSERT_EQ(TALVO_ExDrainTx(d, 3, 3000), 0u);
    // Every frame is in a report the device has seen by now.
    uint32_t frames = 0;
    for (const sim::WrittenReport& w : dev->writes())
        if (w.packet()[0] == kStream) frames += rd16(w.packet() + 4) / 16;
    EXPECT_EQ(frames, 100u);

    dev->setWritesHeld(true);
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 2, 0, 0x301, 0, 0, nullptr), 0u);
    auto t0 = Clock::now();
    EXPECT_EQ(TALVO_ExDrainTx(d, 2, 50), uint32_t(TALVO_ErrExTimeout));
    EXPECT_GE(Clock::now() - t0, milliseconds(50));
    // Port 1 has nothing left, but the write in progress is the device's: it waits as well.
    EXPECT_EQ(TALVO_ExDrainTx(d, 1, 0), uint32_t(TALVO_ErrExTimeout));
    ASSERT_TRUE(dev->completeHeldWrite());
    EXPECT_EQ(TALVO_ExDrainTx(d, 3, 3000), 0u);
}

TEST_F(ExtensionTest, ADrainOnAnotherThreadEndsWhenTheDeviceCloses) {
    dev->setWritesHeld(true);
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 1, 0, 0, nullptr), 0u);
    std::atomic<uint32_t> st{0};
    std::atomic<bool> returned{false};
    std::thread drainer([&] {
        st = TALVO_ExDrainTx(d, 1, TALVO_EX_INFINITE);
        returned = true;
    });
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    drainer.join();
    EXPECT_EQ(st.load(), uint32_t(TALVO_ErrNotOpen));
}

// ---- Scan report
// -------------------------------------------------------------------------------------------

std::vector<TALVO_ExSkip> scanSkips() {
    uint32_t count = 0;
    EXPECT_EQ(TALVO_ExGetScanSkips(nullptr, 0, &count), 0u);
    std::vector<TALVO_ExSkip> v(count + 1);
    v[0].size = sizeof v[0];
    uint32_t again = 0;
    EXPECT_EQ(TALVO_ExGetScanSkips(v.data(), uint32_t(v.size()), &again), 0u);
    EXPECT_EQ(again, count);
    v.resize(count);
    return v;
}

TEST_F(ExtensionTest, TheScanReportSaysWhyEachInterfaceWasPassedOver) {
    sim::VirtualDevice& other = sim::addDevice(sim::hidPath(0x046d, 0xc52b, "keyboard"));
    other.setNode("/dev/hidraw3");
    sim::VirtualDevice& collection = addModule(0xC0);
    collection.setCollection(0x0001, 0x0006);
    collection.setNode("/dev/hidraw5");
    sim::VirtualDevice& denied = addModule(0xD0);
    denied.setAccessDenied(true);
    denied.setNode("/dev/hidraw7");
    sim::VirtualDevice& held = addModule(0xB0);
    held.setHeldElsewhere(true, 4242);
    sim::VirtualDevice& pathless = addModule(0xA0);
    pathless.setPathUnavailable(true);
    (void)other;

    testing::internal::CaptureStderr();
    setenv_("TALVO_DEBUG", "1");
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    setenv_("TALVO_DEBUG", "");
    std::string log = testing::internal::GetCapturedStderr();

    std::vector<TALVO_ExSkip> skips = scanSkips();
    // The open module is carried over from the earlier scan, not probed: it is not skipped.
    ASSERT_EQ(skips.size(), 5u);
    EXPECT_EQ(skips[0].reason, uint32_t(TALVO_ExSkipOtherDevice));
    EXPECT_EQ(skips[0].vendorId, 0x046d);
    EXPECT_EQ(skips[0].productId, 0xc52b);
    EXPECT_EQ(std::string(skips[0].path), other.path());
    EXPECT_STREQ(skips[0].node, "/dev/hidraw3");  // passed over before any call could fail
    EXPECT_EQ(skips[1].reason, uint32_t(TALVO_ExSkipOtherCollection));
    EXPECT_EQ(skips[1].usagePage, 0x0001);
    EXPECT_EQ(skips[1].usage, 0x0006);
    EXPECT_STREQ(skips[1].node, "/dev/hidraw5");
    EXPECT_EQ(skips[2].reason, uint32_t(TALVO_ExSkipNoAccess));
    EXPECT_STREQ(skips[2].node, "/dev/hidraw7");
    EXPECT_EQ(std::string(skips[2].path), denied.path());
    EXPECT_EQ(skips[3].reason, uint32_t(TALVO_ExSkipBusy));
    EXPECT_EQ(skips[3].pid, 4242u);
    EXPECT_EQ(skips[4].reason, uint32_t(TALVO_ExSkipUnreadable));
    EXPECT_STREQ(skips[4].path, "");
    EXPECT_STREQ(skips[4].node, "");  // no path, no node

    // Each probe has its line.
    EXPECT_NE(log.find("talvo: probe " + denied.path() + ": skipped: no access"), std::string::npos)
        << log;
    EXPECT_NE(log.find("held by process 4242"), std::string::npos) << log;
    EXPECT_NE(log.find("talvo: probe " + other.path() + ": skipped: another vendor"),
              std::string::npos)
        << log;

    // Fewer places than entries: the count still tells them all.
    TALVO_ExSkip one[1];
    one[0].size = sizeof one[0];
    uint32_t count = 0;
    ASSERT_EQ(TALVO_ExGetScanSkips(one, 1, &count), 0u);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(one[0].reason, uint32_t(TALVO_ExSkipOtherDevice));

    // Allowed in now, the modules are listed and the report shrinks to what is still refused.
    denied.setAccessDenied(false);
    held.setHeldElsewhere(false);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(scanSkips().size(), 3u);
}

// Each status constant of the two headers, its value and the comment beside it: the texts the
// library gives must be those comments, and a code added to a header without a text fails here.
TEST(StatusTextTest, EveryCodeOfTheHeadersHasItsNameAndTheHeadersText) {
    const std::regex entry(
        R"((TALVO_(?:NoError|Err\w+))\s*=\s*(0x[0-9A-Fa-f]+|\d+),?\s*(?:/\*([^*]*)\*/)?)");
    const std::regex space(R"(\s+)");
    int seen = 0;
    for (const char* header : {kTalvoHeaderText, kTalvoExHeaderText}) {
        const std::string text = header;
        for (std::sregex_iterator m(text.begin(), text.end(), entry), end; m != end; ++m) {
            const std::string name = (*m)[1];
            const uint32_t code = uint32_t(std::stoul((*m)[2], nullptr, 0));
            SCOPED_TRACE(name);
            ++seen;
            ASSERT_NE(TALVO_ExStatusName(code), nullptr);
            EXPECT_EQ(TALVO_ExStatusName(code), name);
            ASSERT_NE(TALVO_ExStatusText(code), nullptr);
            if ((*m)[3].matched) {
                std::string comment = std::regex_replace(std::string((*m)[3]), space, " ");
                comment = comment.substr(comment.find_first_not_of(' '));
                comment = comment.substr(0, comment.find_last_not_of(' ') + 1);
                EXPECT_EQ(TALVO_ExStatusText(code), comment);
            }
        }
    }
    uint32_t named = 0;
    talvo::namedStatusTexts(&named);
    EXPECT_EQ(seen, int(named)) << "the table has a code that neither header names";
    EXPECT_GT(seen, 20);
}

TEST(StatusTextTest, ModuleBytesAreRefusalsAndUnknownCodesHaveNone) {
    struct Case {
        uint32_t code;
        bool text, name;
    } cases[] = {{0x01, true, false},     {0x05, true, false},     {0xFF, true, false},
                 {0x04, true, true},      {0x100, false, false},   {0x10000, false, false},
                 {0x10004, false, false}, {0x10206, false, false}, {0xFFFFFFFF, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(TALVO_ExStatusText(c.code) != nullptr, c.text);
        EXPECT_EQ(TALVO_ExStatusName(c.code) != nullptr, c.name);
    }
    EXPECT_STREQ(TALVO_ExStatusText(0x05), TALVO_ExStatusText(0xFF));
}

}  // namespace
}  // namespace talvo::test
