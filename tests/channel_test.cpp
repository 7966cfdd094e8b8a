// The report channel: opening and closing slots, the report queue, and how the writer paces
// reports onto the wire.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "extensions/hooks.h"
#include "fixture.h"
#include "frame/slots.h"
#include "stream/transmit.h"
#include "transport/channel.h"
#include "transport/exchange.h"
#if defined(TALVO_EXTENSIONS)
#include "extensions/state.h"
#include "talvo_ex.h"
#endif

namespace talvo::test {
namespace {

constexpr uint16_t kPid = config::kUsbProductId;

class ChannelTest : public SimTest {};

TEST_F(ChannelTest, OpenBeforeAnyScanIsNotListed) {
    uint16_t d = 77;
    EXPECT_EQ(TALVO_OpenDevice(&d, kPid, 1), uint32_t(TALVO_ErrNotListed));
    EXPECT_EQ(d, 77);
}

TEST_F(ChannelTest, LowestFreeSlotIsTaken) {
    for (uint32_t s = 1; s <= 4; ++s)
        addModule(s);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    uint16_t d[4];
    for (uint32_t s = 1; s <= 3; ++s)
        ASSERT_EQ(TALVO_OpenDevice(&d[s - 1], kPid, s), 0u);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(d[2], 2);
    ASSERT_EQ(TALVO_CloseDevice(1), 0u);
    ASSERT_EQ(TALVO_OpenDevice(&d[3], kPid, 4), 0u);
    EXPECT_EQ(d[3], 1);
    ASSERT_EQ(TALVO_CloseDevice(1), 0u);
    ASSERT_EQ(TALVO_OpenDevice(&d[3], kPid, 4), 0u);
    EXPECT_EQ(d[3], 1);
}

TEST_F(ChannelTest, OpenRefusals) {
    for (uint32_t s = 1; s <= 9; ++s)
        addModule(s);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    uint16_t d = 99;
    EXPECT_EQ(TALVO_OpenDevice(&d, kPid, 0x55), uint32_t(TALVO_ErrNotListed));
    ASSERT_EQ(TALVO_OpenDevice(&d, kPid, 1), 0u);
    uint16_t d2 = 99;
    EXPECT_EQ(TALVO_OpenDevice(&d2, kPid, 1), uint32_t(TALVO_ErrModuleInUse));
    EXPECT_EQ(d2, 99);
    EXPECT_EQ(TALVO_GetCANRxMsgCount(d, 1, nullptr), 0u) << "the first open is undisturbed";
    for (uint32_t s = 2; s <= 8; ++s)
        ASSERT_EQ(TALVO_OpenDevice(&d2, kPid, s), 0u);
    EXPECT_EQ(TALVO_OpenDevice(&d2, kPid, 9), uint32_t(TALVO_ErrTooManyOpen));
    EXPECT_EQ(TALVO_OpenDevice(&d2, kPid, 1), uint32_t(TALVO_ErrTooManyOpen));
    EXPECT_EQ(d2, 7);
}

TEST_F(ChannelTest, DeviceThatCannotBeOpenedLeavesTheSlotFree) {
    sim::VirtualDevice& gone = addModule(1);
    sim::VirtualDevice& held = addModule(2);
    addModule(3);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    gone.setPresent(false);
    held.setHeldElsewhere(true);
    uint16_t d = 99;
    EXPECT_EQ(TALVO_OpenDevice(&d, kPid, 1), uint32_t(TALVO_ErrDeviceNumber));
    EXPECT_EQ(TALVO_OpenDevice(&d, kPid, 2), uint32_t(TALVO_ErrDeviceNumber));
    EXPECT_EQ(d, 99);
    ASSERT_EQ(TALVO_OpenDevice(&d, kPid, 3), 0u);
    EXPECT_EQ(d, 0);
    held.setHeldElsewhere(false);
    uint16_t d2;
    EXPECT_EQ(TALVO_OpenDevice(&d2, kPid, 2), 0u) << "the failed open left the entry free";
}

// A resource the open cannot have undoes everything it did: the slot stays closed, the device
// handle is closed again, no thread is left running, and the entry can be opened later.
TEST_F(ChannelTest, FailedEventOrThreadUndoesTheOpen) {
    sim::VirtualDevice& dev = addModule(1);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    struct Case {
        const char* what;
        void (*arm)();
    } cases[] = {
        {"read event", [] { sim::failCreateEventAt(1); }},
        {"write event", [] { sim::failCreateEventAt(2); }},
        {"stop event", [] { sim::failCreateEventAt(3); }},
        {"writer's wake event", [] { sim::failCreateEventAt(4); }},
        {"reader thread", [] { sim::failStartThreadAt(1); }},
        {"writer thread", [] { sim::failStartThreadAt(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arm();
        uint16_t d = 99;
        EXPECT_EQ(TALVO_OpenDevice(&d, kPid, 1), uint32_t(TALVO_ErrDeviceNumber));
        EXPECT_EQ(d, 99);
        EXPECT_FALSE(dev.isOpen());
        EXPECT_EQ(sim::runningThreads(), 0);
        EXPECT_EQ(g_openDeviceCount.load(), 0);
        EXPECT_EQ(TALVO_GetCANRxMsgCount(0, 1, nullptr), uint32_t(TALVO_ErrNotOpen));
        sim::failCreateEventAt(0);
        sim::failStartThreadAt(0);
    }
    uint16_t d;
    ASSERT_EQ(TALVO_OpenDevice(&d, kPid, 1), 0u);
    EXPECT_EQ(sim::runningThreads(), 2);
}

#if defined(TALVO_EXTENSIONS)
// The slot's last session ended unplugged; an open that then fails on a thread has already made
// the extensions' state new, and must leave it as the closed slot had it, not present.
TEST_F(ChannelTest, AnOpenFailedOnAThreadLeavesTheExtensionsStateAsItWas) {
    sim::VirtualDevice& first = addModule(1);
    addModule(2);
    uint16_t d = open(1);
    ASSERT_EQ(d, 0);
    first.setPresent(false);
    ASSERT_TRUE(waitUntil([&] { return g_ex[d].state.load() == uint32_t(ExState::Unplugged); }));
    ASSERT_EQ(TALVO_CloseDevice(d), 0u);
    const ExSlot& x = g_ex[d];
    const uint32_t reason = x.goneReason;
    const int64_t since = x.goneSince;
    for (int thread = 1; thread <= 2; ++thread) {
        SCOPED_TRACE(thread == 1 ? "reader thread" : "writer thread");
        sim::failStartThreadAt(thread);
        uint16_t d2 = 99;
        EXPECT_EQ(TALVO_OpenDevice(&d2, kPid, 2), uint32_t(TALVO_ErrDeviceNumber));
        sim::failStartThreadAt(0);
        EXPECT_EQ(x.state.load(), uint32_t(ExState::Unplugged));
        EXPECT_EQ(x.goneReason, reason);
        EXPECT_EQ(x.goneSince, since);
        EXPECT_TRUE(x.closing.load());
    }
    ASSERT_EQ(TALVO_OpenDevice(&d, kPid, 2), 0u);
    EXPECT_EQ(x.state.load(), uint32_t(ExState::Present));
    EXPECT_FALSE(x.closing.load());
}
#endif

TEST_F(ChannelTest, CloseEndsBothThreadsAndTheSlot) {
    sim::VirtualDevice& dev = addModule(1);
    uint16_t d = open(1);
    EXPECT_EQ(sim::runningThreads(), 2);
    EXPECT_EQ(TALVO_CloseDevice(8), uint32_t(TALVO_ErrDeviceNumber));
    EXPECT_EQ(TALVO_CloseDevice(uint16_t(d + 1)), uint32_t(TALVO_ErrNotOpen));
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    EXPECT_EQ(sim::runningThreads(), 0) << "close returned while a thread still ran";
    EXPECT_FALSE(dev.isOpen());
    EXPECT_EQ(TALVO_CloseDevice(d), uint32_t(TALVO_ErrNotOpen));
    EXPECT_EQ(TALVO_GetFwVer(d, nullptr), uint32_t(TALVO_ErrNotOpen));
}

TEST_F(ChannelTest, CloseAfterARescanDroppedTheEntry) {
    sim::VirtualDevice& dev = addModule(1);
    uint16_t d = open(1);
    dev.setPresent(false);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
}

// Input that arrives faster than the reader takes it: every read completes at once, and with
// the lowest signalled event winning each wait, the stop event alone would never be taken.
// Close still ends both threads promptly, and no report is handled once it has returned.
namespace flood {
std::atomic<uint64_t> handled{0};
std::atomic<bool> closeReturned{false};
std::atomic<uint64_t> handledAfterClose{0};
void handler(uint16_t, const uint8_t*) {
    if (closeReturned.load()) handledAfterClose.fetch_add(1);
    handled.fetch_add(1);
}
}  // namespace flood

TEST_F(ChannelTest, CloseDuringAFloodOfInputReturnsPromptly) {
    sim::VirtualDevice& dev = addModule(1);
    uint16_t d = open(1);
    flood::handled = 0;
    flood::closeReturned = false;
    flood::handledAfterClose = 0;
    setHandlers(d, flood::handler, nullptr);
    const uint8_t report[512] = {0x11};
    dev.setInputFlood(true, report, sizeof report);
    ASSERT_TRUE(waitUntil([&] { return flood::handled.load() >= 1000; }))
        << "handled " << flood::handled.load() << " reports of the flood";

    // Should close wait for the input to pause, the flood stops after 10 s, so that the test
    // fails rather than hangs.
    std::atomic<bool> closed{false};
    std::thread watchdog([&] {
        waitUntil([&] { return closed.load(); }, 10000);
        dev.setInputFlood(false);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    const auto took = std::chrono::steady_clock::now() - t0;
    flood::closeReturned = true;
    closed = true;
    const uint64_t handledAtClose = flood::handled.load();
    EXPECT_EQ(sim::runningThreads(), 0) << "close returned while a thread still ran";
    watchdog.join();

    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::printf("[ close    ] %.2f ms during a flood, %llu reports handled\n", ms,
                (unsigned long long)handledAtClose);
    // One report in hand and two joins: a generous bound for a loaded 2-core machine.
    EXPECT_LT(ms, 2000.0) << "close waited " << ms << " ms for the input to pause";
    EXPECT_EQ(flood::handledAfterClose.load(), 0u) << "a report was handled after close returned";
    EXPECT_EQ(flood::handled.load(), handledAtClose);
    EXPECT_FALSE(dev.isOpen());
}

// The same flood while an open fails after its reader has started (the writer thread cannot
// be had): the open ends its reader as close does, and returns promptly.
TEST_F(ChannelTest, AnOpenThatFailsDuringAFloodOfInputReturnsPromptly) {
    sim::VirtualDevice& dev = addModule(1);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    const uint8_t report[512] = {0x11};
    dev.setInputFlood(true, report, sizeof report);
    std::atomic<bool> returned{false};
    std::thread watchdog([&] {
        waitUntil([&] { return returned.load(); }, 10000);
        dev.setInputFlood(false);
    });
    sim::failStartThreadAt(2);
    const auto t0 = std::chrono::steady_clock::now();
    uint16_t d = 99;
    EXPECT_EQ(TALVO_OpenDevice(&d, kPid, 1), uint32_t(TALVO_ErrDeviceNumber));
    const auto took = std::chrono::steady_clock::now() - t0;
    returned = true;
    watchdog.join();
    sim::failStartThreadAt(0);
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    EXPECT_LT(ms, 2000.0) << "the failed open waited for the input to pause";
    EXPECT_EQ(sim::runningThreads(), 0);
    EXPECT_FALSE(dev.isOpen());
}

// With writes held, the writer has one report in flight and takes no other: the queue then
// holds eight more, refuses the ninth, and takes one again once the write has ended.
TEST_F(ChannelTest, SendReportLengthsAndFullQueue) {
    sim::VirtualDevice& dev = addModule(1);
    dev.setWritesHeld(true);
    uint16_t d = open(1);
    uint8_t data[513];
    std::memset(data, 0x5A, sizeof data);
    EXPECT_EQ(sendReport(d, data, 513), uint32_t(kErrReportTooLong));
    ASSERT_EQ(sendReport(d, data, 512), uint32_t(kOk));
    ASSERT_TRUE(dev.waitForWrites(1, 2000));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(sendReport(d, data, uint32_t(i)), uint32_t(kOk)) << i;
    EXPECT_EQ(sendReport(d, data, 1), uint32_t(kErrQueueFull));
    EXPECT_EQ(dev.writeCount(), 1u);
    ASSERT_TRUE(dev.completeHeldWrite());
    ASSERT_TRUE(dev.waitForWrites(2, 2000));
    EXPECT_EQ(sendReport(d, data, 1), uint32_t(kOk));
    EXPECT_EQ(sendReport(8, data, 1), uint32_t(kErrDeviceNumber));
    EXPECT_EQ(sendReport(uint16_t(d + 1), data, 1), uint32_t(kErrNotOpen));
    EXPECT_EQ(dev.overlappedStarts(), 0);

    std::vector<sim::WrittenReport> w = dev.writes();
    EXPECT_EQ(w[0].bytes[0], 0) << "report ID";
    EXPECT_EQ(w[0].bytes[512], 0x5A) << "all 512 bytes are carried";
    EXPECT_EQ(w[1].bytes[1], 0) << "a 0-byte report is all zeros";
}

TEST_F(ChannelTest, ReportsGoOutInOrderAtLeastOneMillisecondApart) {
    sim::VirtualDevice& dev = addModule(1);
    const platform::Backend& os = sim::backend();
    int64_t beforeOpen = os.perfCounter();
    uint16_t d = open(1);
    for (uint8_t i = 0; i < 8; ++i)
        ASSERT_EQ(sendReport(d, &i, 1), uint32_t(kOk));
    ASSERT_TRUE(dev.waitForWrites(8, 2000));
    std::vector<sim::WrittenReport> w = dev.writes();
    const int64_t ms = os.perfFrequency() / 1000;
    EXPECT_GE(w[0].time - beforeOpen, ms);
    for (size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].bytes[1], i);
        if (i) {
            EXPECT_GE(w[i].time - w[i - 1].time, ms) << i;
        }
    }
}

// A write that fails to start marks the channel until a later write completes; the put call is
// where an application sees it.
TEST_F(ChannelTest, FailedWriteSetsTheWriteErrorUntilAWriteCompletes) {
    sim::VirtualDevice& dev = addModule(1);
    uint16_t d = open(1);
    const uint8_t frame[8] = {};
    EXPECT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 1, 0, 0, frame), 0u);
    dev.setWritesFail(true);
    uint8_t byte = 1;
    ASSERT_EQ(sendReport(d, &byte, 1), uint32_t(kOk));
    ASSERT_TRUE(waitUntil([&] { return g_channels[d].writeError.load() != 0; }));
    EXPECT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 1, 0, 0, frame), uint32_t(TALVO_ErrWriteFailed));
    dev.setWritesFail(false);
    size_t before = dev.writeCount();
    ASSERT_EQ(sendReport(d, &byte, 1), uint32_t(kOk));
    ASSERT_TRUE(dev.waitForWrites(before + 1, 2000));
    ASSERT_TRUE(waitUntil([&] { return g_channels[d].writeError.load() == 0; }));
    EXPECT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 1, 0, 0, frame), 0u);
}

// Where writes block until delivery, the next write starts early enough that the write time is
// not lost on every report, and still no two reports arrive closer than 1 ms: measured on the
// device's own arrival timestamps, with the queue kept full for about a third of a second.
// What a write does after its report was delivered (the device's own bookkeeping here; on
// hidraw the completion's signal and the thread it wakes) is not transfer time either: the next
// report is due 1 ms after the delivery, not 1 ms after the call returned.
//
// When a write actually starts is up to the scheduler: on a loaded machine a whole stream of
// wake-ups may come late. What the writer aims at is its own: the time it sleeps until, which
// the device notes beside each write, is checked against the arrivals seen.
TEST_F(ChannelTest, BlockingWritesArriveOneMillisecondApartAtNearlyTheFullRate) {
    struct Case {
        int64_t writeUs;
        double jitter;
        // Time the write spends after the delivery, before it returns.
        int64_t afterDeliveryUs;
    } cases[] = {{20, 0.5, 0}, {125, 0.5, 0}, {250, 0.5, 0}, {250, 0, 0}, {0, 0, 300}};
    constexpr size_t kReports = 320;
    constexpr size_t kWarmUp = 80;  // the early start waits for 64 timed writes
    uint32_t serial = 0x51;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.writeUs << " us writes, jitter " << c.jitter << ", "
                                        << c.afterDeliveryUs << " us after the delivery");
        sim::VirtualDevice& dev = addModule(serial);
        dev.setWriteTime(c.writeUs * 1000, c.jitter);
        if (c.afterDeliveryUs > 0) {
            dev.setOnWrite([ns = c.afterDeliveryUs * 1000](const sim::WrittenReport&) {
                const int64_t until = sim::backend().perfCounter() + ns;
                while (sim::backend().perfCounter() < until) {
                }
            });
        }
        uint16_t d = open(serial++);
        for (uint16_t i = 0; dev.writeCount() < kReports;) {
            uint8_t seq[2] = {uint8_t(i), uint8_t(i >> 8)};
            if (sendReport(d, seq, 2) == kOk)
                ++i;
            else
                sim::backend().sleepMs(1);  // the queue holds 8 ms of reports: it never runs dry
        }
        dev.setOnWrite(nullptr);
        std::vector<sim::WrittenReport> w = dev.writes();
        const int64_t ms = sim::backend().perfFrequency() / 1000;
        // A writer that paced from the write's return, or waited out the write time, would aim
        // at least 1 ms after the previous arrival (plus the time after the delivery).
        const int64_t soon = ms + c.afterDeliveryUs * 1000 / 3;
        int64_t shortest = INT64_MAX;  // the shortest modelled write so far
        size_t paced = 0;
        for (size_t k = 1; k < w.size(); ++k) {
            ASSERT_EQ(w[k].bytes[1] | w[k].bytes[2] << 8, int(k)) << "order";
            ASSERT_GE(w[k].time - w[k - 1].time, ms) << "report " << k << " arrived too soon";
            ASSERT_GE(w[k].time - w[k].started, c.writeUs * 500) << "modelled write time";
            shortest = std::min(shortest, w[k - 1].time - w[k - 1].started);
            if (k <= kWarmUp || w[k].sleptUntil == 0) continue;
            ++paced;
            const int64_t aim = w[k].sleptUntil - w[k - 1].time;
            ASSERT_LT(aim, soon) << "report " << k << ": the writer waited out the write time, or "
                                 << "the time after the delivery";
            // Without a modelled write time, what the writer takes for its writes' length is
            // only its own call's cost, which the device does not see: there the bound says
            // nothing.
            if (c.writeUs > 0) {
                ASSERT_GE(aim, ms - shortest)
                    << "report " << k << ": a write as short as the shortest seen would arrive "
                    << "within 1 ms, were the writer woken on time";
            }
        }
        // The writer sleeps towards every report it is not already late for: a few late ones
        // go unpaced, not most.
        EXPECT_GE(paced, (kReports - kWarmUp) / 2) << "writes the writer slept before";
        ASSERT_EQ(TALVO_CloseDevice(d), 0u);
    }
}

// A writer with nothing to send sleeps until something gives it work. Each way of giving it
// work must wake it: if one did not, the outcome below would never come.
TEST_F(ChannelTest, IdleWriterWakesForPutSendQueryCloseAndUnplug) {
    sim::VirtualDevice& dev = addModule(1);
    sim::AttachedModule attached(dev);
    uint16_t d = open(1);
    auto asleep = [&] { return g_channels[d].writerAsleep.load(); };
    const uint8_t frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};

    ASSERT_TRUE(waitUntil(asleep)) << "the writer never went to sleep";
    dev.clearWrites();
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 0x123, 0, 8, frame), 0u);
    EXPECT_TRUE(dev.waitForWrites(1, 2000)) << "a put did not wake the writer";

    ASSERT_TRUE(waitUntil(asleep));
    dev.clearWrites();
    // An empty stream packet: the module answers every other kind, and a stray refusal would
    // be taken for the reply of the query below.
    const uint8_t emptyStream[6] = {':', 0, 0, 0, 0, 0};
    ASSERT_EQ(sendReport(d, emptyStream, sizeof emptyStream), uint32_t(kOk));
    EXPECT_TRUE(dev.waitForWrites(1, 2000)) << "send report did not wake the writer";

    ASSERT_TRUE(waitUntil(asleep));
    uint16_t fw = 0;
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), 0u) << "a query's request did not leave";

    // Unplugged while the writer waits for a write that does not end: the system ends it, the
    // writer wakes and tries the next report, whose failure the put call reports.
    dev.setWritesHeld(true);
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 0x124, 0, 8, frame), 0u);
    ASSERT_TRUE(waitUntil([&] { return g_channels[d].writeInFlight.load() && asleep(); }));
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 2, 0, 0x125, 0, 8, frame), 0u);
    dev.setPresent(false);
    EXPECT_TRUE(waitUntil([&] {
        return TALVO_SetCANTxMsg(d, 1, 0, 0x126, 0, 8, frame) == TALVO_ErrWriteFailed;
    })) << "the unplug did not wake the writer";

    // Close ends a sleeping writer: it returns, and both threads are gone.
    ASSERT_TRUE(waitUntil(asleep));
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    EXPECT_EQ(sim::runningThreads(), 0);
}

// Frames stored in the window between the open and the handlers' installation are not left
// waiting for the next put.
TEST_F(ChannelTest, FramesStoredBeforeTheIdleHandlerGoOutOnceItIsInstalled) {
    sim::VirtualDevice& dev = addModule(1);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    uint16_t d;
    ASSERT_EQ(openChannel(kPid, 1, &d), uint32_t(kOk));
    resetSlotBuffers(d);
    const uint8_t frame[8] = {};
    ASSERT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 0x7, 0, 8, frame), 0u);
    ASSERT_TRUE(waitUntil([&] { return g_channels[d].writerAsleep.load(); }));
    EXPECT_EQ(dev.writeCount(), 0u);
    setHandlers(d, handleReport, transmitPump);
    EXPECT_TRUE(dev.waitForWrites(1, 2000));
}

#if defined(TALVO_EXTENSIONS)
// The reader itself tells the extensions of a read that failed: an unplug is seen while no
// report handler is installed yet.
TEST_F(ChannelTest, AnUnplugIsSeenBeforeAnyReportHandlerIsInstalled) {
    sim::VirtualDevice& dev = addModule(1);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    uint16_t d;
    ASSERT_EQ(openChannel(kPid, 1, &d, [](uint16_t slot) { exOpened(slot); }), uint32_t(kOk));
    dev.setPresent(false);
    TALVO_ExDeviceState state = {};
    state.size = sizeof state;
    EXPECT_TRUE(waitUntil([&] {
        return TALVO_ExGetDeviceState(d, &state) == 0 && state.state == TALVO_ExStateUnplugged;
    }));
    exClosing(d);
    EXPECT_EQ(closeChannel(d), uint32_t(kOk));
    exClosed(d);
}
#endif

// The kernel keeps at most 64 input reports for a reader that does not read; the simulated
// device does too when asked, and counts the ones it drops.
TEST(SimulatedDevice, HoldsAtMostTheKernelsInputReportsAndCountsDrops) {
    sim::VirtualDevice& dev = sim::addDevice("input-limit");
    dev.setInputLimit(sim::kKernelInputReports);
    const platform::Backend& os = sim::backend();
    platform::Device* h = os.openExclusive("input-limit");
    ASSERT_NE(h, nullptr);
    for (uint8_t i = 0; i < 100; ++i)
        dev.feedInput(&i, 1);
    EXPECT_EQ(dev.inputDropped(), 100u - sim::kKernelInputReports);
    platform::Event* done = os.createEvent();
    platform::Event* events[1] = {done};
    uint8_t buffer[513];
    for (size_t i = 0; i < sim::kKernelInputReports; ++i) {
        os.startRead(h, buffer, sizeof buffer, done);
        ASSERT_EQ(os.waitAny(h, events, 1), 0);
        EXPECT_EQ(buffer[1], i) << "the oldest reports are kept, the newest dropped";
    }
    // With a read outstanding the next report goes straight into it: nothing is dropped.
    os.startRead(h, buffer, sizeof buffer, done);
    uint8_t last = 0xEE;
    dev.feedInput(&last, 1);
    ASSERT_EQ(os.waitAny(h, events, 1), 0);
    EXPECT_EQ(buffer[1], 0xEE);
    EXPECT_EQ(dev.inputDropped(), 100u - sim::kKernelInputReports);
    os.closeDevice(h);
    os.destroyEvent(done);
    sim::reset();
}

}  // namespace
}  // namespace talvo::test
