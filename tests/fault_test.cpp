// When the module or its device misbehaves: unplugged in the middle of a transfer, writes that
// fail, reads that end with nothing, a flood of replies nobody asked for, more frames than a ring
// holds, a reply on the stroke of the time-out. After each, the calls return the status codes
// they are defined to return, no thread of the library keeps the processor busy, and close
// completes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emulator/module.h"
#include "emulator/runner.h"
#include "fixture.h"
#include "frame/slots.h"
#include "transport/packet.h"

namespace talvo::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- Watching the library's threads at the platform boundary ---------------------------------

// The simulated platform with two calls counted: the writer yields (sleepMs(0)) only while it
// has just written or is about to, and the reader returns from waitAny only when a transfer has
// ended or close stops it. A thread that keeps doing either while nothing happens is spinning.
std::atomic<uint64_t> g_yields{0};
std::atomic<uint64_t> g_wakeups{0};

void countedSleep(uint32_t ms) {
    if (ms == 0) g_yields.fetch_add(1, std::memory_order_relaxed);
    sim::backend().sleepMs(ms);
}

int countedWait(platform::Device* d, platform::Event* const* events, int count) {
    int r = sim::backend().waitAny(d, events, count);
    g_wakeups.fetch_add(1, std::memory_order_relaxed);
    return r;
}

const platform::Backend& countedBackend() {
    static const platform::Backend b = [] {
        platform::Backend c = sim::backend();
        c.name = "sim, counted";
        c.sleepMs = countedSleep;
        c.waitAny = countedWait;
        return c;
    }();
    return b;
}

// Frames carry a sequence number in data bytes 0-3 and its complement in 4-7.
void numbered(uint8_t data[8], uint32_t seq) {
    wr32(data, seq);
    wr32(data + 4, ~seq);
}

struct Taken {
    uint32_t seq;
    bool intact;  // the complement, the DLC and the identifier are as streamed
};

class FaultTest : public SimTest {
  protected:
    void SetUp() override {
        platform::install(&countedBackend());
        attached = std::make_unique<sim::AttachedModule>(addModule(kSerial));
        // The faults are the host's: the bus carries whatever comes, the moment it comes.
        attached->module().setBusTiming(emu::BusTiming::Unlimited);
        dev = &attached->device();
        d = open(kSerial);
    }
    void TearDown() override {
        runner.reset();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        for (uint16_t n = 0; n < 8; ++n)
            TALVO_CloseDevice(n);
        extra.clear();
        attached.reset();
        SimTest::TearDown();
        platform::install(&sim::backend());
    }

    emu::Module& emu() { return attached->module(); }

    // Over some 100 ms, the writer does not yield and the reader does not wake. Allows up to
    // three seconds for what a stream left behind (a ring to empty, the writer's spin after its
    // last write) to end first.
    void expectNoSpinning() {
        for (int attempt = 0; attempt < 30; ++attempt) {
            uint64_t y = g_yields.load(), w = g_wakeups.load();
            std::this_thread::sleep_for(milliseconds(100));  // the window watched for quiet
            if (g_yields.load() == y && g_wakeups.load() - w <= 2) return;
        }
        ADD_FAILURE() << "a thread of the library is still busy with nothing to do";
    }

    void expectCloseCompletes(uint16_t device) {
        auto t0 = Clock::now();
        EXPECT_EQ(TALVO_CloseDevice(device), 0u);
        EXPECT_LT(Clock::now() - t0, milliseconds(2000));
    }
    void expectCloseCompletes() {
        expectCloseCompletes(d);
        EXPECT_EQ(sim::runningThreads(), 0) << "close returned while a thread still ran";
    }

    // Takes every frame waiting on the port.
    std::vector<Taken> takeAll(uint16_t device, uint8_t port) {
        std::vector<Taken> all;
        for (;;) {
            uint8_t hi, ext, rtr, dlc, data[8];
            uint32_t id, t1, t2;
            uint32_t st =
                TALVO_GetCANRxMsg(device, port, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2);
            if (st == TALVO_ErrRxEmpty) return all;
            EXPECT_EQ(st, 0u);
            if (st != 0) return all;
            all.push_back(
                {rd32(data), rd32(data + 4) == ~rd32(data) && dlc == 8 && id == 0x100 && !ext});
        }
    }

    // Whatever the module sent before this call has been handed to the library once it returns:
    // the reply comes behind it on the same input stream.
    void sync() { ASSERT_EQ(TALVO_GetFwVer(d, nullptr), 0u); }

    static constexpr uint32_t kSerial = 0xFA17;
    std::unique_ptr<sim::AttachedModule> attached;
    std::vector<std::unique_ptr<sim::AttachedModule>> extra;
    std::unique_ptr<emu::Runner> runner;
    std::vector<std::thread> threads;
    sim::VirtualDevice* dev = nullptr;
    uint16_t d = 0;
};

// ---- Unplugged ---------------------------------------------------------------------------------

// The module is pulled out just as the request reaches it, so no reply ever comes.
TEST_F(FaultTest, UnplugDuringAnExchange) {
    emu().setObserver([this](const uint8_t* r, size_t n) {
        if (n >= 6 && r[0] == kQuery) dev->setPresent(false);
    });
    uint16_t fw = 0x5EED;
    auto t0 = Clock::now();
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), uint32_t(TALVO_ErrNoReply));
    auto waited = Clock::now() - t0;
#if defined(TALVO_EXTENSIONS)
    // The reader learns of the unplug at once, and the exchange gives up with it.
    EXPECT_LT(waited, milliseconds(200));
#else
    EXPECT_GE(waited, milliseconds(1000));
    EXPECT_LT(waited, milliseconds(1900));
#endif
    EXPECT_EQ(fw, 0x5EED);

    // The next report cannot even be written; the put call is where that shows.
    ASSERT_EQ(TALVO_ResetModule(d), 0u);
    ASSERT_TRUE(waitUntil(
        [&] { return TALVO_SetCANTxMsg(d, 1, 0, 0x123, 0, 0, nullptr) == TALVO_ErrWriteFailed; }));
    EXPECT_EQ(TALVO_GetCANRxMsg(d, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr),
              uint32_t(TALVO_ErrRxEmpty));
    expectNoSpinning();
    expectCloseCompletes();
}

// Puts numbered frames on port 1 as fast as the ring takes them (after any other status it
// tries again a millisecond later), and notes every status with the phase of the test it came
// in.
struct TxFeeder {
    std::atomic<int> phase{0};
    std::atomic<bool> stop{false};
    std::atomic<size_t> puts{0};
    std::mutex m;
    std::vector<std::pair<int, uint32_t>> statuses;

    void run(uint16_t d) {
        uint32_t seq = 0;
        while (!stop.load()) {
            uint8_t data[8];
            numbered(data, seq);
            int ph = phase.load();
            uint32_t st = TALVO_SetCANTxMsg(d, 1, 0, 0x123, 0, 8, data);
            // 0x10006 does not tell whether the frame was stored, so its number is not used
            // again: a frame stored then shows as a gap, never as a double.
            if (st != TALVO_ErrTxFull) ++seq;
            {
                std::lock_guard lk(m);
                statuses.emplace_back(ph, st);
            }
            puts.fetch_add(1);
            if (st != 0) std::this_thread::sleep_for(milliseconds(1));  // the feeder's back-off
        }
    }
    std::vector<uint32_t> of(int ph) {
        std::lock_guard lk(m);
        std::vector<uint32_t> v;
        for (auto& [p, st] : statuses)
            if (p == ph) v.push_back(st);
        return v;
    }
    bool sawInPhase(int ph, uint32_t status) {
        std::vector<uint32_t> v = of(ph);
        return std::find(v.begin(), v.end(), status) != v.end();
    }
};

bool onlyPutStatuses(const std::vector<uint32_t>& v, std::initializer_list<uint32_t> allowed) {
    return std::all_of(v.begin(), v.end(), [&](uint32_t st) {
        return std::find(allowed.begin(), allowed.end(), st) != allowed.end();
    });
}

// The last n statuses of a phase are all `status`.
bool endsWith(const std::vector<uint32_t>& v, size_t n, std::initializer_list<uint32_t> allowed) {
    if (v.size() < n) return false;
    return onlyPutStatuses(std::vector<uint32_t>(v.end() - long(n), v.end()), allowed);
}

// The sequence numbers of the frames the module was handed on port 1, in order.
std::vector<uint32_t> arrivedSeqs(emu::Module& m) {
    std::vector<uint32_t> v;
    for (const emu::HostFrame& f : m.transmitted(1))
        v.push_back(rd32(f.data));
    return v;
}

TEST_F(FaultTest, UnplugDuringATxStream) {
    TxFeeder feeder;
    threads.emplace_back([&] { feeder.run(d); });
    ASSERT_TRUE(waitUntil([&] { return emu().transmittedCount(1) >= 300; }));
    feeder.phase = 1;
    dev->setPresent(false);
    feeder.phase = 2;
    ASSERT_TRUE(waitUntil([&] { return feeder.sawInPhase(2, TALVO_ErrWriteFailed); }));
    size_t puts = feeder.puts;
    ASSERT_TRUE(waitUntil([&] { return feeder.puts >= puts + 50; }));
    feeder.stop = true;
    threads[0].join();

    const uint32_t ok = 0, full = TALVO_ErrTxFull, failed = TALVO_ErrWriteFailed;
    EXPECT_TRUE(onlyPutStatuses(feeder.of(0), {ok, full}));
    EXPECT_TRUE(onlyPutStatuses(feeder.of(1), {ok, full, failed}));
    std::vector<uint32_t> after = feeder.of(2);
    EXPECT_TRUE(onlyPutStatuses(after, {ok, full, failed}));
    // No write completes any more, so once reported the failure stays, ahead of a full ring.
    EXPECT_TRUE(endsWith(after, 50, {failed}));

    // Until the unplug nothing was lost: what arrived is the first frames put, each once.
    std::vector<uint32_t> seqs = arrivedSeqs(emu());
    ASSERT_GE(seqs.size(), 300u);
    for (size_t i = 0; i < seqs.size(); ++i)
        ASSERT_EQ(seqs[i], i);
    expectNoSpinning();
    expectCloseCompletes();
}

TEST_F(FaultTest, UnplugDuringAnRxStream) {
    runner = std::make_unique<emu::Runner>(emu());
    emu().startTraffic(1, 20000);
    std::vector<Taken> taken;
    ASSERT_TRUE(waitUntil([&] {
        std::vector<Taken> more = takeAll(d, 1);
        taken.insert(taken.end(), more.begin(), more.end());
        return taken.size() >= 2000;
    }));
    dev->setPresent(false);
    // What had arrived stays to be taken; then the ring stays empty. The reader having gone
    // quiet is what says that everything that arrived is in the ring.
    expectNoSpinning();
    std::vector<Taken> rest = takeAll(d, 1);
    taken.insert(taken.end(), rest.begin(), rest.end());
    expectNoSpinning();
    EXPECT_TRUE(takeAll(d, 1).empty());
    emu().stopTraffic(1);

    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_TRUE(taken[i].intact) << i;
        ASSERT_EQ(taken[i].seq, i) << "a frame was lost or reordered";
    }
    uint32_t count = 1;
    EXPECT_EQ(TALVO_GetCANRxMsgCount(d, 1, &count), 0u);
    EXPECT_EQ(count, 0u);
    expectNoSpinning();
    expectCloseCompletes();
}

// ---- Writes and reads that go wrong ---------------------------------------------------------

TEST_F(FaultTest, WritesFailInTheMiddleOfAStream) {
    TxFeeder feeder;
    threads.emplace_back([&] { feeder.run(d); });
    ASSERT_TRUE(waitUntil([&] { return emu().transmittedCount(1) >= 300; }));
    feeder.phase = 1;
    dev->setWritesFail(true);
    feeder.phase = 2;
    // The failure lasts until 20 puts in a row have reported it.
    ASSERT_TRUE(waitUntil(
        [&] { return endsWith(feeder.of(2), 20, {uint32_t(TALVO_ErrWriteFailed)}); }, 10000))
        << "puts while writes fail: " << feeder.of(2).size();
    feeder.phase = 3;
    dev->setWritesFail(false);
    feeder.phase = 4;
    uint64_t before = emu().transmittedCount(1);
    ASSERT_TRUE(waitUntil([&] { return emu().transmittedCount(1) >= before + 300; }));
    size_t puts = feeder.puts;
    ASSERT_TRUE(waitUntil([&] { return feeder.puts >= puts + 50; }));
    feeder.stop = true;
    threads[0].join();

    const uint32_t ok = 0, full = TALVO_ErrTxFull, failed = TALVO_ErrWriteFailed;
    EXPECT_TRUE(onlyPutStatuses(feeder.of(0), {ok, full}));
    for (int ph : {1, 2, 3, 4})
        EXPECT_TRUE(onlyPutStatuses(feeder.of(ph), {ok, full, failed})) << ph;
    EXPECT_TRUE(endsWith(feeder.of(2), 20, {failed})) << "the failure is reported while it lasts";
    EXPECT_TRUE(endsWith(feeder.of(4), 20, {ok, full})) << "a completed write clears it";

    // Frames of the reports that failed are lost; every other one arrives once, in order.
    std::vector<uint32_t> seqs = arrivedSeqs(emu());
    for (size_t i = 1; i < seqs.size(); ++i)
        ASSERT_LT(seqs[i - 1], seqs[i]) << i;
    expectNoSpinning();
    expectCloseCompletes();
}

// Reads keep ending without data while frames stream in and exchanges run. Such a read hands
// the report handler zeros, which change nothing; the report it did not deliver comes with the
// next read.
TEST_F(FaultTest, ReadsThatEndWithoutData) {
    std::atomic<bool> stop{false};
    threads.emplace_back([&] {
        while (!stop) {
            dev->endReadWithoutData();
            std::this_thread::sleep_for(std::chrono::microseconds(200));  // the fault's pace
        }
    });
    for (int i = 0; i < 100; ++i) {
        emu().streamFrames(2, 21);
        uint16_t fw = 0;
        ASSERT_EQ(TALVO_GetFwVer(d, &fw), 0u) << i;
        ASSERT_EQ(fw, emu::kDefaultFirmwareVersion);
    }
    stop = true;
    threads[0].join();
    sync();
    std::vector<Taken> taken = takeAll(d, 2);
    ASSERT_EQ(taken.size(), 2100u);
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_TRUE(taken[i].intact) << i;
        ASSERT_EQ(taken[i].seq, i);
    }
    expectNoSpinning();
    expectCloseCompletes();
}

// ---- A module that sends too much -----------------------------------------------------------

// Replies are not matched to requests, so an exchange may be completed by a stray one: then it
// returns what that one says, before its own request has even been written, and a caller that
// goes on at once can find eight requests waiting in the report queue (0x10007). Nothing else
// may come of the flood: no hang, no other status, no damage to the frames streamed between the
// replies, and once it is over, exchanges get their own replies again.
TEST_F(FaultTest, FloodOfUnsolicitedReplies) {
    constexpr uint16_t kStrayVersion = 0xF00D;
    constexpr uint8_t kStrayError = 0x55;
    std::atomic<bool> stop{false};
    std::atomic<int> packets{0};
    threads.emplace_back([&] {
        uint8_t positive[8] = {}, negative[7] = {};
        putHeader(positive, kPositiveReply, 0x7777, 2);
        wr16(positive + 6, kStrayVersion);
        putHeader(negative, kNegativeReply, 0x7777, 1);
        negative[6] = kStrayError;
        while (!stop) {
            for (int i = 0; i < 10; ++i) {
                emu().injectPacket(positive, sizeof positive);
                emu().injectPacket(negative, sizeof negative);
            }
            if (packets.fetch_add(1) < 200) emu().streamFrames(1, 21);
            std::this_thread::sleep_for(milliseconds(1));  // the flood's pace
        }
    });
    int own = 0, stray = 0, refused = 0;
    for (int i = 0; i < 200; ++i) {
        uint16_t fw = 0x5EED;
        uint32_t st = TALVO_GetFwVer(d, &fw);
        if (st == 0 && fw == emu::kDefaultFirmwareVersion)
            ++own;
        else if (st == 0 && fw == kStrayVersion)
            ++stray;
        else if (st == kStrayError && fw == 0x5EED)
            ++refused;
        else if (st == TALVO_ErrQueueFull && fw == 0x5EED)
            continue;
        else
            ADD_FAILURE() << "status 0x" << std::hex << st << ", version 0x" << fw;
    }
    EXPECT_GT(stray + refused, 0) << "the flood did not reach the exchanges (" << own
                                  << " own replies)";
    ASSERT_TRUE(waitUntil([&] { return packets.load() >= 200; }));
    stop = true;
    threads[0].join();

    // Once the reader is quiet, every flooded reply has been handled: none can land in the
    // exchanges below.
    expectNoSpinning();
    for (int i = 0; i < 20; ++i) {
        uint16_t fw = 0;
        ASSERT_EQ(TALVO_GetFwVer(d, &fw), 0u);
        ASSERT_EQ(fw, emu::kDefaultFirmwareVersion);
    }
    std::vector<Taken> taken = takeAll(d, 1);
    ASSERT_EQ(taken.size(), 200u * 21);
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_TRUE(taken[i].intact) << i;
        ASSERT_EQ(taken[i].seq, i);
    }
    expectNoSpinning();
    expectCloseCompletes();
}

constexpr uint32_t kRingRecords = 102399;
constexpr uint32_t kPacketRecords = 21;
// Whole packets of 21 that fit the ring: 4876 of them, 102,396 frames.
constexpr uint32_t kPacketsThatFit = kRingRecords / kPacketRecords;

// Frames dropped for want of room go as whole packets: every gap in the numbers begins and ends
// at a packet boundary, and what is kept is intact and in order.
void expectWholePacketsInOrder(const std::vector<Taken>& taken) {
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_TRUE(taken[i].intact) << i;
        if (i == 0) continue;
        uint32_t prev = taken[i - 1].seq, seq = taken[i].seq;
        ASSERT_LT(prev, seq) << "reordered at " << i;
        if (seq != prev + 1) {
            ASSERT_EQ(prev % kPacketRecords, kPacketRecords - 1) << "a packet was cut at " << i;
            ASSERT_EQ(seq % kPacketRecords, 0u) << "a packet was cut at " << i;
        }
    }
}

// Twice the ring's capacity arrives while the application takes nothing.
TEST_F(FaultTest, TwiceTheRingWhileNothingIsTaken) {
    const uint32_t packets = 2 * kRingRecords / kPacketRecords + 1;
    for (uint32_t i = 0; i < packets; ++i)
        emu().streamFrames(1, kPacketRecords);
    sync();
    uint32_t count = 0;
    ASSERT_EQ(TALVO_GetCANRxMsgCount(d, 1, &count), 0u);
    EXPECT_EQ(count, kPacketsThatFit * kPacketRecords);
    std::vector<Taken> taken = takeAll(d, 1);
    ASSERT_EQ(taken.size(), size_t(kPacketsThatFit) * kPacketRecords);
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_TRUE(taken[i].intact) << i;
        ASSERT_EQ(taken[i].seq, i) << "the first packets are the ones kept";
    }
    // With room again, the next packet is kept whole.
    emu().streamFrames(1, kPacketRecords);
    sync();
    taken = takeAll(d, 1);
    ASSERT_EQ(taken.size(), size_t(kPacketRecords));
    EXPECT_EQ(taken[0].seq, packets * kPacketRecords);
    expectNoSpinning();
    expectCloseCompletes();
}

// Twice the ring's capacity arrives while the application takes five frames a millisecond.
TEST_F(FaultTest, TwiceTheRingToASlowTaker) {
    std::atomic<bool> streaming{true};
    std::vector<Taken> taken;
    threads.emplace_back([&] {
        while (streaming) {
            for (int i = 0; i < 5; ++i) {
                uint8_t hi, ext, rtr, dlc, data[8];
                uint32_t id, t1, t2;
                if (TALVO_GetCANRxMsg(d, 2, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2) != 0) break;
                taken.push_back({rd32(data), rd32(data + 4) == ~rd32(data) && dlc == 8});
            }
            std::this_thread::sleep_for(milliseconds(1));  // the slow taker's pace
        }
    });
    const uint32_t frames = 2 * kRingRecords;
    for (uint32_t sent = 0; sent < frames; sent += kPacketRecords)
        emu().streamFrames(2, kPacketRecords);
    sync();
    streaming = false;
    threads[0].join();
    std::vector<Taken> rest = takeAll(d, 2);
    taken.insert(taken.end(), rest.begin(), rest.end());
    EXPECT_LT(taken.size(), frames) << "nothing was dropped: the taker was not slow enough";
    expectWholePacketsInOrder(taken);
    expectNoSpinning();
    expectCloseCompletes();
}

// ---- A reply on the stroke of the time-out --------------------------------------------------

// A silent module answers once, late: so many milliseconds after the second that began when the
// request reached it. Well before the deadline the exchange takes the reply; well after it, it
// has given up and the reply is left for the next exchange to discard; close to it, either may
// happen, but nothing else. Five modules, one offset each, at once.
TEST_F(FaultTest, ReplyJustAsTheExchangeGivesUp) {
    struct Case {
        int offsetMs;
        bool mustTake, mustGiveUp;
    } const cases[] = {{-100, true, false},
                       {-2, false, false},
                       {0, false, false},
                       {2, false, false},
                       {100, false, true}};
    constexpr size_t n = std::size(cases);
    std::vector<uint16_t> devices(n);
    devices[0] = d;
    for (size_t i = 1; i < n; ++i) {
        extra.push_back(std::make_unique<sim::AttachedModule>(addModule(kSerial + uint32_t(i))));
        extra.back()->module().setBusTiming(emu::BusTiming::Unlimited);
        ASSERT_EQ(TALVO_ScanDevice(), 0u);
        ASSERT_EQ(TALVO_OpenDevice(&devices[i], config::kUsbProductId, kSerial + uint32_t(i)), 0u);
    }
    auto moduleOf = [&](size_t i) -> emu::Module& {
        return i == 0 ? emu() : extra[i - 1]->module();
    };

    struct Outcome {
        uint32_t status = 0;
        uint16_t fw = 0x5EED;
        Clock::duration waited{};
    };
    std::vector<Outcome> outcomes(n);
    std::vector<Clock::time_point> arrived(n);
    std::vector<std::atomic<bool>> requested(n);
    for (auto& r : requested)
        r = false;
    for (size_t i = 0; i < n; ++i) {
        emu::Module& m = moduleOf(i);
        m.setAnswering(false);
        m.setObserver([&, i](const uint8_t* r, size_t len) {
            if (len >= 6 && r[0] == kQuery && !requested[i]) {
                arrived[i] = Clock::now();
                requested[i] = true;
            }
        });
    }
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            auto t0 = Clock::now();
            outcomes[i].status = TALVO_GetFwVer(devices[i], &outcomes[i].fw);
            outcomes[i].waited = Clock::now() - t0;
        });
        threads.emplace_back([&, i] {
            if (!waitUntil([&] { return requested[i].load(); })) return;
            // The scenario: the reply comes at its offset from the deadline.
            std::this_thread::sleep_until(arrived[i] + milliseconds(1000 + cases[i].offsetMs));
            uint8_t late[8] = {};
            putHeader(late, kPositiveReply, 0, 2);
            wr16(late + 6, uint16_t(0x0A00 + i));
            moduleOf(i).injectPacket(late, sizeof late);
        });
    }
    for (auto& t : threads)
        t.join();
    threads.clear();

    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].offsetMs);
        moduleOf(i).setObserver(nullptr);
        EXPECT_TRUE(requested[i]);
        const Outcome& o = outcomes[i];
        bool took = o.status == 0 && o.fw == 0x0A00 + i;
        bool gaveUp = o.status == TALVO_ErrNoReply && o.fw == 0x5EED;
        EXPECT_TRUE(took || gaveUp) << "status 0x" << std::hex << o.status << ", 0x" << o.fw;
        EXPECT_TRUE(took || !cases[i].mustTake) << "well before the deadline";
        EXPECT_TRUE(gaveUp || !cases[i].mustGiveUp) << "well after the deadline";
        if (gaveUp) {
            EXPECT_GE(o.waited, milliseconds(1000));
            EXPECT_TRUE(waitUntil([&] { return g_buffers[devices[i]].mailbox.replyReady == 1; }))
                << "the late reply waits in the mailbox";
        }

        // The next exchange gets its own reply, whatever became of the late one.
        moduleOf(i).setAnswering(true);
        uint16_t fw = 0;
        EXPECT_EQ(TALVO_GetFwVer(devices[i], &fw), 0u);
        EXPECT_EQ(fw, emu::kDefaultFirmwareVersion);
    }
    expectNoSpinning();
    for (uint16_t device : devices)
        expectCloseCompletes(device);
    EXPECT_EQ(sim::runningThreads(), 0);
}

}  // namespace
}  // namespace talvo::test
