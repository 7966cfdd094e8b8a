// The library against the emulated module, end to end: everything the application does goes
// through the public calls, and the module's own record (what it was handed to transmit, its
// settings, counters and time stamps) tells whether it arrived as meant.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emulator/module.h"
#include "emulator/runner.h"
#include "fixture.h"

namespace talvo::test {
namespace {

// The serial number the fixture's module carries when it is scanned. One test gives the module
// another number and still expects this one in the device list.
constexpr uint32_t kSerial = 0x5EED;
// readThrough() drops frames with this standard identifier that came from the host, so a test that
// uses it must not put frames of its own under 0x7EE.
constexpr uint32_t kMarkerId = 0x7EE;

// One frame as TALVO_GetCANRxMsg hands it out; `data` starts as 0xEE so that bytes the call
// must leave alone can be seen.
struct RxFrame {
    uint8_t source = 0, ext = 0, rtr = 0, dlc = 0;
    uint32_t id = 0;
    // Zero here only until takeFrame() fills it with 0xEE; an RxFrame built in another way lacks
    // that pattern.
    std::array<uint8_t, 8> data{};
    // t1 is the module time at which the frame was heard, in microseconds and cut to 32 bits. t2
    // is the number of frames the receiving port had counted before this one.
    uint32_t t1 = 0, t2 = 0;
};

// Returns the raw status and makes no test assertion, so the drain threads can call it as well as
// take(). The frame is reset first, so nothing from an earlier call is left in it.
uint32_t takeFrame(uint16_t d, uint8_t port, RxFrame& f) {
    f = {};
    f.data.fill(0xEE);
    return TALVO_GetCANRxMsg(d, port, &f.source, &f.ext, &f.id, &f.rtr, &f.dlc, f.data.data(),
                             &f.t1, &f.t2);
}

// Trailer word 1 is a 32-bit microsecond clock: it wraps, so order is told by the difference.
bool notBefore(uint32_t later, uint32_t earlier) {
    // The unsigned difference wraps with the clock and its sign gives the order: later 0x10 and
    // earlier 0xFFFFFFF0 give 0x20, which is positive, so the first is not before the second. This
    // holds while the two stamps are less than 2^31 us, about 35 minutes, apart.
    return int32_t(later - earlier) >= 0;
}

// The record the module must be handed for a frame put with these arguments.
emu::HostFrame wireFrame(bool ext, uint32_t id, bool rtr, uint8_t dlc, const uint8_t* data) {
    // Zeroed first, so data bytes beyond the DLC compare as 0 in the record.
    emu::HostFrame f{};
    // Bit 31 marks an extended frame, bit 30 a remote one, and the identifier fills the low 29 or
    // 11 bits. A standard 0xB45 becomes 0x345, an extended 0x00ABCDEF becomes 0x80ABCDEF, and a
    // remote standard 0x321 becomes 0x40000321.
    f.idWord = (ext ? 0x80000000u | (id & 0x1FFFFFFF) : id & 0x7FF) | (rtr ? 0x40000000u : 0);
    f.dlcWord = std::min<uint8_t>(dlc, 8);
    // The data of a remote frame is copied too: the record handed to the module keeps those bytes,
    // and they are gone only once the frame has crossed the bus. Null data leaves zeros whatever
    // the DLC.
    if (data && f.dlcWord) std::memcpy(f.data, data, f.dlcWord);
    return f;
}

class ContractTest : public SimTest {
  protected:
    void SetUp() override {
        attached = std::make_unique<sim::AttachedModule>(addModule(kSerial));
        // The contract is the library's: frames cross the bus the moment they are sent.
        attached->module().setBusTiming(emu::BusTiming::Unlimited);
        d = open(kSerial);
    }
    void TearDown() override {
        runner.reset();
        TALVO_CloseDevice(d);
        attached.reset();
        SimTest::TearDown();
    }

    // The reference is good only while `attached` holds the module, that is from SetUp() to
    // TearDown().
    emu::Module& emu() { return attached->module(); }
    // Module time from the steady clock from now on; without it, time moves only by advance().
    void startClock() { runner = std::make_unique<emu::Runner>(emu()); }

    // An empty ring is a normal outcome and gives nullopt. Any other nonzero status fails the
    // test, but the frame is still returned so that the caller's checks can show what was in it.
    std::optional<RxFrame> take(uint8_t port) {
        RxFrame f;
        uint32_t st = takeFrame(d, port, f);
        if (st == TALVO_ErrRxEmpty) return std::nullopt;
        EXPECT_EQ(st, 0u);
        return f;
    }
    // Reads until the ring is empty at that moment. The result is the complete set only when
    // sync() or transmit() came first; during a running stream it is just what has arrived so far.
    std::vector<RxFrame> takeAll(uint8_t port) {
        std::vector<RxFrame> all;
        while (auto f = take(port))
            all.push_back(*f);
        return all;
    }
    uint32_t waiting(uint8_t port) {
        // Starts at the largest value, so a call that reports success without writing a count
        // cannot pass for an empty ring.
        uint32_t n = 0xFFFFFFFF;
        EXPECT_EQ(TALVO_GetCANRxMsgCount(d, port, &n), 0u);
        return n;
    }

    // Whatever the module streamed before this call is in the receive rings once it returns:
    // the reply comes behind it on the same input stream.
    void sync() { ASSERT_EQ(TALVO_GetFwVer(d, nullptr), 0u); }

    // Puts the frames on `from` and returns once the module has heard all of them and what the
    // other port accepted has reached its ring.
    void transmit(uint8_t from, const std::vector<emu::HostFrame>& frames) {
        // The module's count runs on through the whole test, so the wait below is for an increase
        // over this value and not for a total.
        uint64_t before = emu().transmittedCount(from);
        // Takes each record apart again into call arguments, the reverse of wireFrame():
        // 0xC0000123 goes out as extended, remote, identifier 0x123.
        for (const emu::HostFrame& f : frames)
            ASSERT_EQ(TALVO_SetCANTxMsg(d, from, f.idWord >> 31, f.idWord & 0x1FFFFFFF,
                                        (f.idWord >> 30) & 1, uint8_t(f.dlcWord), f.data),
                      0u);
        ASSERT_TRUE(
            waitUntil([&] { return emu().transmittedCount(from) == before + frames.size(); }));
        // The count only shows that the module has sent the frames. What the other port accepted
        // may still be on its way in, and the reply sync() waits for comes behind it.
        sync();
    }

    // The module streams what it puts on the bus in module time order. Sends marker frames
    // from `from` until one comes back on `to` stamped at or after `untilUs`: by then every
    // frame the module sent to `to` before that moment has arrived. Returns those that are not
    // markers.
    std::vector<RxFrame> readThrough(uint8_t from, uint8_t to, uint32_t untilUs) {
        // Needs startClock() beforehand. With module time standing still, the markers would all
        // carry the same old stamp and the attempts would run out.
        std::vector<RxFrame> others;
        EXPECT_TRUE(waitUntil([&] { return notBefore(uint32_t(emu::Runner::nowUs()), untilUs); }));
        // The host clock has reached `untilUs` by now, but module time may lag behind it, so one
        // marker may not be enough.
        for (int attempt = 0; attempt < 100; ++attempt) {
            EXPECT_EQ(TALVO_SetCANTxMsg(d, from, 0, kMarkerId, 0, 0, nullptr), 0u);
            std::optional<uint32_t> markerAt;
            bool back = waitUntil([&] {
                // Empties the ring on each poll, keeping frames that arrive around the marker.
                // Only one marker is under way at a time, so `markerAt` belongs to this attempt.
                while (auto f = take(to)) {
                    // Both source and identifier must match. A frame with the same identifier from
                    // the hardware send message or the generator is handed to the caller.
                    if (f->source == emu::kFromHost && f->id == kMarkerId)
                        markerAt = f->t1;
                    else
                        others.push_back(*f);
                }
                return markerAt.has_value();
            });
            if (!back) {
                ADD_FAILURE() << "a marker frame did not come back";
                return others;
            }
            // A marker stamped earlier than `untilUs` proves nothing about frames sent between its
            // stamp and that moment, so another one is sent.
            if (notBefore(*markerAt, untilUs)) return others;
        }
        ADD_FAILURE() << "module time did not reach " << untilUs;
        return others;
    }

    // Declared before `runner`: members are destroyed in reverse order, so the runner ends before
    // its module even without TearDown().
    std::unique_ptr<sim::AttachedModule> attached;
    // Null until startClock(); tests that need exact time stamps leave it so and move module time
    // themselves.
    std::unique_ptr<emu::Runner> runner;
    uint16_t d = 0;
};

// ---- Frames across the bus ------------------------------------------------------------------

// Every field of a frame put on one port comes out of the other: the record the module was
// handed, then the record the other port streamed back, stamped with module time and counted.
TEST_F(ContractTest, FrameCrossesTheBusWithEveryFieldIntact) {
    struct Case {
        // The flags are bytes and not bool, so that values such as 255 and 2 reach the library
        // unchanged.
        uint8_t ext;
        uint32_t id;
        uint8_t rtr;
        uint8_t dlc;
        uint32_t wireId;  // what arrives: 11 or 29 bits
        uint8_t wireDlc;
    };
    // The position in this table also serves as data and as the expected count in trailer word 2,
    // so cases can be added or moved freely.
    const Case cases[] = {
        {0, 0x000, 0, 0, 0x000, 0},
        {0, 0x123, 0, 1, 0x123, 1},
        {0, 0x456, 0, 2, 0x456, 2},
        {0, 0x0AB, 0, 3, 0x0AB, 3},
        {0, 0x7FF, 0, 8, 0x7FF, 8},
        {0, 0xB45, 0, 8, 0x345, 8},   // a standard identifier keeps 11 bits
        {0, 0x100, 0, 12, 0x100, 8},  // a DLC above 8 counts as 8
        {1, 0x00000000, 0, 4, 0x00000000, 4},
        {1, 0x1FFFFFFF, 0, 5, 0x1FFFFFFF, 5},
        {1, 0x12345678, 0, 6, 0x12345678, 6},
        {1, 0x00ABCDEF, 0, 7, 0x00ABCDEF, 7},
        {1, 0xFFFFFFFF, 0, 8, 0x1FFFFFFF, 8},
        {0, 0x321, 1, 4, 0x321, 4},  // a remote frame carries no data on the bus
        {1, 0x1555AAAA, 1, 0, 0x1555AAAA, 0},
        {255, 0x1000, 2, 8, 0x1000, 8},  // any nonzero flag counts as set
    };
    // Carried on from the first direction into the second, so module time never goes back. The
    // first frame is stamped 5,001,234.
    uint64_t moduleTime = 5'000'000;
    // In each pass only one port receives, and it has heard nothing before its pass. That is why
    // its frame count equals the case number in both directions.
    for (auto [from, to] : {std::pair<uint8_t, uint8_t>{1, 2}, {2, 1}}) {
        for (uint32_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE("port " + std::to_string(from) + " to " + std::to_string(to) + ", case " +
                         std::to_string(i));
            uint8_t data[8];
            // The bytes depend on port, position and case, so swapped bytes, a wrong port or a
            // frame left over from the last case all show. Port 1, byte 2, case 3 gives 0x10 +
            // 0x22 + 3 = 0x35.
            for (int k = 0; k < 8; ++k)
                data[k] = uint8_t(0x10 * from + 0x11 * k + i);
            moduleTime += 1234;
            // Time stands still from here until the next case, so the stamp can be compared
            // exactly and not within a range.
            emu().advance(moduleTime);
            ASSERT_EQ(TALVO_SetCANTxMsg(d, from, c.ext, c.id, c.rtr, c.dlc, data), 0u);
            ASSERT_TRUE(waitUntil([&] { return waiting(to) >= 1; }));

            EXPECT_EQ(emu().transmitted(from).back(), wireFrame(c.ext, c.id, c.rtr, c.dlc, data));
            // The wait above ends at one or more; this makes sure the frame arrived only once.
            EXPECT_EQ(waiting(to), 1u);
            std::optional<RxFrame> f = take(to);
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(f->source, emu::kFromHost);
            EXPECT_EQ(f->ext, c.ext ? 1 : 0);
            EXPECT_EQ(f->id, c.wireId);
            EXPECT_EQ(f->rtr, c.rtr ? 1 : 0);
            EXPECT_EQ(f->dlc, c.wireDlc);
            for (int k = 0; k < 8; ++k) {
                // Bytes past the DLC must stay as the caller left them. For the remote frame with
                // DLC 4, bytes 0 to 3 are written as 0 and bytes 4 to 7 keep 0xEE.
                uint8_t want = k >= c.wireDlc ? 0xEE : c.rtr ? 0 : data[k];
                EXPECT_EQ(f->data[k], want) << "data byte " << k;
            }
            EXPECT_EQ(f->t1, uint32_t(moduleTime)) << "stamped with the module time it was heard";
            EXPECT_EQ(f->t2, i) << "the receiving port's count of frames before this one";
        }
        EXPECT_EQ(waiting(from), 0u) << "nothing echoes back to the sending port";
    }
}

// ---- Settings and module values ---------------------------------------------------------------

struct ModeCall {
    const char* name;
    uint32_t (*set)(uint16_t, uint8_t, uint8_t);
    uint32_t (*get)(uint16_t, uint8_t, uint8_t*);
    // Points at the same setting in the emulator's record, so one loop can compare what the setter
    // sent, what the module holds and what the query returns.
    uint8_t emu::PortSettings::*field;
};
// The read-back, zero-or-one and reset tests all loop over this table, so a row added here is
// covered by each of them.
const ModeCall kModes[] = {
    {"HWSendMode", TALVO_SetCANHWSendMode, TALVO_GetCANHWSendMode, &emu::PortSettings::hwSendMode},
    {"WhiteListMode", TALVO_SetCANWhiteListMode, TALVO_GetCANWhiteListMode,
     &emu::PortSettings::whiteListMode},
    {"BlackListMode", TALVO_SetCANBlackListMode, TALVO_GetCANBlackListMode,
     &emu::PortSettings::blackListMode},
};

struct ListCall {
    const char* name;
    uint32_t (*set)(uint16_t, uint8_t, uint16_t, const uint32_t*);
    uint32_t (*get)(uint16_t, uint8_t, uint16_t*, uint32_t*);
    // The list as the module holds it, to check the setter without relying on the query.
    std::vector<uint32_t> emu::PortSettings::*field;
};
// Used by the read-back, reset and round-trip tests; white and black list are expected to behave
// alike in all of them.
const ListCall kLists[] = {
    {"white list", TALVO_SetCANWhiteListCANID, TALVO_GetCANWhiteListCANID,
     &emu::PortSettings::whiteList},
    {"black list", TALVO_SetCANBlackListCANID, TALVO_GetCANBlackListCANID,
     &emu::PortSettings::blackList},
};

// Each port is set to values of its own, then both are read back: a value that lands on the
// wrong port, in the wrong field or cut to the wrong width shows.
TEST_F(ContractTest, PortSettingsReadBackOnBothPorts) {
    // Port p is kept at index p - 1. Fields that are not assigned below stay at the emulator's
    // defaults.
    emu::PortSettings want[2];
    for (uint8_t p = 1; p <= 2; ++p) {
        emu::PortSettings& w = want[p - 1];
        // For port 2 this gives 0x0202 and 0xF00F. The second value needs all 16 bits, so a cut to
        // one byte shows.
        w.opMode[0] = uint16_t(0x0101 * p);
        w.opMode[1] = uint16_t(0xF00D + p);
        w.baudSP[0] = 125000u * p;
        w.baudSP[1] = 750u + p;
        w.baudSPEEP[0] = 1000000u / p;  // only the factory sets it
        w.baudSPEEP[1] = 800u + p;
        w.filterMode = uint8_t(p);
        w.filterCode = 0x12345600u + p;
        w.filterMask = 0x1FFFFF00u ^ p;
        // The expected byte is 1 for all three modes although the calls below pass 2, 255 and 1.
        w.hwSendMode = 1;
        w.whiteListMode = 1;
        w.blackListMode = 1;
        // The call below gets these in descending order. 0x80000000 comes last only in an unsigned
        // sort; as a signed number it would come first.
        w.whiteList = {0x100, 0x300u + p, 0x80000000u};  // sorted, as they went out
        w.blackList = {0x18FF0000u + p};
        // Set on the emulator directly, as the public calls used here can only read this value.
        emu().setBaudSPEEP(p, w.baudSPEEP[0], w.baudSPEEP[1]);
        ASSERT_EQ(TALVO_SetCANOPMode(d, p, w.opMode[0], w.opMode[1]), 0u);
        ASSERT_EQ(TALVO_SetCANBaudSP(d, p, w.baudSP[0], w.baudSP[1]), 0u);
        ASSERT_EQ(TALVO_SetCANFilter(d, p, w.filterMode, w.filterCode, w.filterMask), 0u);
        ASSERT_EQ(TALVO_SetCANHWSendMode(d, p, 2), 0u);
        ASSERT_EQ(TALVO_SetCANWhiteListMode(d, p, 255), 0u);
        ASSERT_EQ(TALVO_SetCANBlackListMode(d, p, 1), 0u);
        const uint32_t white[] = {0x80000000u, 0x300u + p, 0x100};
        ASSERT_EQ(TALVO_SetCANWhiteListCANID(d, p, 3, white), 0u);
        ASSERT_EQ(TALVO_SetCANBlackListCANID(d, p, 1, w.blackList.data()), 0u);
    }
    for (uint8_t p = 1; p <= 2; ++p) {
        SCOPED_TRACE("port " + std::to_string(p));
        const emu::PortSettings& w = want[p - 1];
        // The module's own record is checked before the queries. A failure here points to a
        // setter; one that shows only further down points to a query.
        EXPECT_EQ(emu().settings(p), w);

        uint16_t op[2] = {};
        ASSERT_EQ(TALVO_GetCANOPMode(d, p, &op[0], &op[1]), 0u);
        EXPECT_EQ(op[0], w.opMode[0]);
        EXPECT_EQ(op[1], w.opMode[1]);
        uint32_t baud[2] = {}, eep[2] = {};
        ASSERT_EQ(TALVO_GetCANBaudSP(d, p, &baud[0], &baud[1]), 0u);
        EXPECT_EQ(baud[0], w.baudSP[0]);
        EXPECT_EQ(baud[1], w.baudSP[1]);
        ASSERT_EQ(TALVO_GetCANBaudSPEEP(d, p, &eep[0], &eep[1]), 0u);
        EXPECT_EQ(eep[0], w.baudSPEEP[0]);
        EXPECT_EQ(eep[1], w.baudSPEEP[1]);
        uint8_t filterMode = 0;
        uint32_t code = 0, mask = 0;
        ASSERT_EQ(TALVO_GetCANFilter(d, p, &filterMode, &code, &mask), 0u);
        EXPECT_EQ(filterMode, w.filterMode);
        EXPECT_EQ(code, w.filterCode);
        EXPECT_EQ(mask, w.filterMask);
        for (const ModeCall& m : kModes) {
            // Neither 0 nor 1, so a query that succeeds without writing its output is noticed.
            uint8_t mode = 0xAA;
            ASSERT_EQ(m.get(d, p, &mode), 0u) << m.name;
            EXPECT_EQ(mode, w.*m.field) << m.name;
        }
        for (const ListCall& l : kLists) {
            uint16_t count = 0;
            // Room for a full list, because the call is told no capacity: `count` goes in as 0 and
            // is purely an output.
            uint32_t ids[emu::kMaxListIds] = {};
            ASSERT_EQ(l.get(d, p, &count, ids), 0u) << l.name;
            EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), w.*l.field) << l.name;
        }
    }
}

// The mode setters send 1 for any nonzero mode and 0 for 0; the query returns the module's byte.
TEST_F(ContractTest, ModesGoOutAsZeroOrOne) {
    for (const ModeCall& m : kModes) {
        for (uint8_t p = 1; p <= 2; ++p) {
            // The sequence switches the mode on from 0 twice and ends at 0. The check on the other
            // port depends on that end: during port 2's turn, port 1 must be back at 0.
            for (uint8_t mode : {2, 0, 255, 1, 0}) {
                SCOPED_TRACE(std::string(m.name) + " port " + std::to_string(p) + " mode " +
                             std::to_string(mode));
                ASSERT_EQ(m.set(d, p, mode), 0u);
                uint8_t want = mode ? 1 : 0;
                EXPECT_EQ(emu().settings(p).*m.field, want);
                EXPECT_EQ(emu().settings(3 - p).*m.field, 0) << "the other port is left alone";
                uint8_t got = 0xAA;
                ASSERT_EQ(m.get(d, p, &got), 0u);
                EXPECT_EQ(got, want);
            }
        }
    }
}

// CANStatus: frames the port accepted, transmitted and rejected. RxFramePerSec: frames the
// port accepted in the last whole second of module time.
TEST_F(ContractTest, StatusAndFrameRateCountPerPort) {
    // A frame passes when its identifier under mask 0x700 equals 0x200. Of the five below, 0x200,
    // 0x201 and 0x2FF pass, while 0x300 and 0x100 are rejected.
    ASSERT_EQ(TALVO_SetCANFilter(d, 2, 1, 0x200, 0x700), 0u);
    std::vector<emu::HostFrame> frames;
    for (uint32_t id : {0x200u, 0x201u, 0x300u, 0x2FFu, 0x100u})
        frames.push_back(wireFrame(false, id, false, 0, nullptr));
    transmit(1, frames);
    transmit(2, {frames[0]});
    struct Status {
        uint8_t port;
        uint32_t received, transmitted, rejected;
    };
    // Port 1 sent the five frames and heard the one from port 2, with no filter set. Port 2 sent
    // one, accepted three and rejected two.
    for (Status s : {Status{1, 1, 5, 0}, Status{2, 3, 1, 2}}) {
        SCOPED_TRACE("port " + std::to_string(s.port));
        uint32_t v[3] = {};
        ASSERT_EQ(TALVO_GetCANStatus(d, s.port, &v[0], &v[1], &v[2]), 0u);
        EXPECT_EQ(v[0], s.received);
        EXPECT_EQ(v[1], s.transmitted);
        EXPECT_EQ(v[2], s.rejected);
    }
    // Filter off again, so that it has no say in which of the frames streamed below are counted.
    ASSERT_EQ(TALVO_SetCANFilter(d, 2, 0, 0, 0), 0u);

    // Frames at 10.3 s count for the second from 10 s on, which is whole from 11 s on.
    struct Step {
        uint64_t nowUs;
        uint32_t streamed;  // frames port 2 hears from its own node at nowUs
        uint16_t port2;     // RxFramePerSec afterwards
    };
    // The 7 frames at 10.3 s show once 11.0 s is reached. The 3 streamed at 11.0 s belong to the
    // second just begun, so the rate stays 7 and turns to 3 at 12.5 s. At 14.0 s the last whole
    // second began at 13 s and was silent, so the rate is 0.
    const Step steps[] = {
        {10'300'000, 7, 0}, {11'000'000, 0, 7}, {11'000'000, 3, 7},
        {12'500'000, 0, 3}, {14'000'000, 0, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.nowUs) + " us");
        emu().advance(s.nowUs);
        if (s.streamed) emu().streamFrames(2, s.streamed);
        // Prefilled, so that the expected zeros must really have been written.
        uint16_t rate[2] = {0xAAAA, 0xAAAA};
        ASSERT_EQ(TALVO_GetCANRxFramePerSec(d, 1, &rate[0]), 0u);
        ASSERT_EQ(TALVO_GetCANRxFramePerSec(d, 2, &rate[1]), 0u);
        EXPECT_EQ(rate[0], 0);
        EXPECT_EQ(rate[1], s.port2);
    }
}

// Each value is read at its default and again after the emulator changed it, so an answer the
// library made up or remembered from the first query would fail. The three settings at the end are
// checked in the module's record.
TEST_F(ContractTest, ModuleValuesComeFromTheModule) {
    uint16_t fw = 0;
    uint32_t status = 0xFFFFFFFF;
    uint8_t init = 0xFF;
    ASSERT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    ASSERT_EQ(TALVO_GetModuleStatus(d, &status), 0u);
    ASSERT_EQ(TALVO_GetINITPinStatus(d, &init), 0u);
    EXPECT_EQ(fw, emu::kDefaultFirmwareVersion);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(init, emu::kDefaultInitPin);

    emu().setFirmwareVersion(0xA1B2);
    emu().setModuleStatus(0x80C0FFEE);
    emu().setInitPin(0);
    ASSERT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    ASSERT_EQ(TALVO_GetModuleStatus(d, &status), 0u);
    ASSERT_EQ(TALVO_GetINITPinStatus(d, &init), 0u);
    EXPECT_EQ(fw, 0xA1B2);
    EXPECT_EQ(status, 0x80C0FFEEu);
    EXPECT_EQ(init, 0);

    ASSERT_EQ(TALVO_SetSN(d, 0xCAFEF00D), 0u);
    EXPECT_EQ(emu().serialNumber(), 0xCAFEF00Du);
    ASSERT_EQ(TALVO_SetLED(d, 0x5A), 0u);
    EXPECT_EQ(emu().led(), 0x5A);
    ASSERT_EQ(TALVO_SetQCLedFlag(d, 1), 0u);
    EXPECT_EQ(emu().qcLedFlag(), 1);

    // 256 entries each, since the call takes no array size.
    uint16_t pids[256];
    uint32_t serials[256];
    ASSERT_EQ(TALVO_ListDevice(pids, serials), 1);
    EXPECT_EQ(serials[0], kSerial) << "the list keeps the serial number read at the scan";
}

// Both resets restart the module: port settings back to their defaults with BaudSP from
// BaudSPEEP, counters, lists and LEDs cleared, the serial number kept. The reset goes out in
// queue order, so the next query already sees the restarted module.
TEST_F(ContractTest, ResetsRestoreTheDefaults) {
    struct Reset {
        const char* name;
        uint32_t (*call)(uint16_t);
        // The counter this kind of reset must raise; the other one is checked after the loop.
        uint64_t (emu::Module::*count)() const;
    };
    const Reset resets[] = {
        {"ResetModule", TALVO_ResetModule, &emu::Module::resetCount},
        {"ResetModuleWDT", TALVO_ResetModuleWDT, &emu::Module::watchdogResetCount},
    };
    // Done once, before the loop: the value must survive the first reset, as the second round
    // expects it again. Port 2 keeps the emulator's defaults, so the two ports come back with
    // different bit rates.
    emu().setBaudSPEEP(1, 250000, 800);
    const uint32_t ids[] = {0x123, 0x456};
    for (const Reset& r : resets) {
        SCOPED_TRACE(r.name);
        // Everything is moved off its default in each round, otherwise a reset that did nothing
        // could pass.
        for (uint8_t p = 1; p <= 2; ++p) {
            ASSERT_EQ(TALVO_SetCANOPMode(d, p, 3, 4), 0u);
            ASSERT_EQ(TALVO_SetCANBaudSP(d, p, 1000000, 700), 0u);
            ASSERT_EQ(TALVO_SetCANFilter(d, p, 1, 0x100, 0x100), 0u);
            for (const ModeCall& m : kModes)
                ASSERT_EQ(m.set(d, p, 1), 0u);
            for (const ListCall& l : kLists)
                ASSERT_EQ(l.set(d, p, 2, ids), 0u);
        }
        ASSERT_EQ(TALVO_SetLED(d, 1), 0u);
        ASSERT_EQ(TALVO_SetQCLedFlag(d, 1), 0u);
        ASSERT_EQ(TALVO_SetSN(d, 0x4242), 0u);
        // Makes the counters nonzero on both ports. The frame counts as transmitted on port 1. On
        // port 2 it passes the filter, as 0x100 under mask 0x100 is 0x100, but it is not in the
        // active white list, so it counts as rejected.
        transmit(1, {wireFrame(false, 0x100, false, 0, nullptr)});

        uint64_t before = (emu().*r.count)();
        ASSERT_EQ(r.call(d), 0u);
        uint16_t op[2] = {0xAAAA, 0xAAAA};
        ASSERT_EQ(TALVO_GetCANOPMode(d, 1, &op[0], &op[1]), 0u);
        // Read only after the query above. Its reply shows that the reset queued ahead of it has
        // been carried out.
        EXPECT_EQ((emu().*r.count)(), before + 1);
        EXPECT_EQ(op[0], 0);
        EXPECT_EQ(op[1], 0);
        for (uint8_t p = 1; p <= 2; ++p) {
            SCOPED_TRACE("port " + std::to_string(p));
            // The 9s make an output that was not written show up as a nonzero sum or value below.
            uint32_t baud[2] = {}, status[3] = {9, 9, 9}, code = 9, mask = 9;
            ASSERT_EQ(TALVO_GetCANBaudSP(d, p, &baud[0], &baud[1]), 0u);
            EXPECT_EQ(baud[0], p == 1 ? 250000u : emu::kDefaultBitRate);
            EXPECT_EQ(baud[1], p == 1 ? 800u : emu::kDefaultSamplePoint);
            uint8_t filterMode = 9;
            ASSERT_EQ(TALVO_GetCANFilter(d, p, &filterMode, &code, &mask), 0u);
            EXPECT_EQ(filterMode + code + mask, 0u);
            ASSERT_EQ(TALVO_GetCANStatus(d, p, &status[0], &status[1], &status[2]), 0u);
            EXPECT_EQ(status[0] + status[1] + status[2], 0u);
            for (const ModeCall& m : kModes) {
                uint8_t mode = 9;
                ASSERT_EQ(m.get(d, p, &mode), 0u);
                EXPECT_EQ(mode, 0) << m.name;
            }
            for (const ListCall& l : kLists) {
                uint16_t count = 9;
                // The count can be asked for alone, with no array for the identifiers.
                ASSERT_EQ(l.get(d, p, &count, nullptr), 0u);
                EXPECT_EQ(count, 0) << l.name;
            }
        }
        EXPECT_EQ(emu().led(), 0);
        EXPECT_EQ(emu().qcLedFlag(), 0);
        EXPECT_EQ(emu().serialNumber(), 0x4242u);
    }
    // One each after both rounds, so neither call triggered the other kind of reset.
    EXPECT_EQ(emu().resetCount(), 1u);
    EXPECT_EQ(emu().watchdogResetCount(), 1u);
}

// Every query's outputs, prefilled so that any byte a call writes shows.
struct Outputs {
    uint8_t u8;
    uint16_t u16[2];
    uint32_t u32[3];
    uint16_t count;
    // Large enough for a full list, so that the list queries can write whatever they return.
    uint32_t ids[emu::kMaxListIds];
};

// A '?' reply returns the module's byte, 0 included, leaves every output as it was and carries
// nothing out; the refusal is for one request only.
TEST_F(ContractTest, RefusalReturnsTheModulesByteAndChangesNothing) {
    using Query = uint32_t (*)(uint16_t, Outputs&);
    // Lambdas without captures convert to plain function pointers, which lets calls with different
    // signatures share one table. The device comes in as a parameter because such a lambda cannot
    // reach the fixture's `d`.
    const std::pair<const char*, Query> queries[] = {
        {"GetFwVer", [](uint16_t d, Outputs& o) { return TALVO_GetFwVer(d, &o.u16[0]); }},
        {"GetModuleStatus",
         [](uint16_t d, Outputs& o) { return TALVO_GetModuleStatus(d, &o.u32[0]); }},
        {"GetINITPinStatus",
         [](uint16_t d, Outputs& o) { return TALVO_GetINITPinStatus(d, &o.u8); }},
        {"GetCANOPMode",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANOPMode(d, 2, &o.u16[0], &o.u16[1]); }},
        {"GetCANStatus",
         [](uint16_t d, Outputs& o) {
             return TALVO_GetCANStatus(d, 2, &o.u32[0], &o.u32[1], &o.u32[2]);
         }},
        {"GetCANBaudSPEEP",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANBaudSPEEP(d, 2, &o.u32[0], &o.u32[1]); }},
        {"GetCANBaudSP",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANBaudSP(d, 2, &o.u32[0], &o.u32[1]); }},
        {"GetCANFilter",
         [](uint16_t d, Outputs& o) {
             return TALVO_GetCANFilter(d, 2, &o.u8, &o.u32[0], &o.u32[1]);
         }},
        {"GetCANHWSendMode",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANHWSendMode(d, 2, &o.u8); }},
        {"GetCANWhiteListMode",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANWhiteListMode(d, 2, &o.u8); }},
        {"GetCANBlackListMode",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANBlackListMode(d, 2, &o.u8); }},
        {"GetCANRxFramePerSec",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANRxFramePerSec(d, 2, &o.u16[0]); }},
        {"GetCANWhiteListCANID",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANWhiteListCANID(d, 2, &o.count, o.ids); }},
        {"GetCANBlackListCANID",
         [](uint16_t d, Outputs& o) { return TALVO_GetCANBlackListCANID(d, 2, &o.count, o.ids); }},
    };
    // With error byte 0 the return value looks just like success, so only the untouched outputs
    // tell that the request was refused.
    for (uint8_t err : {5, 0}) {
        for (auto [name, call] : queries) {
            SCOPED_TRACE(std::string(name) + ", error byte " + std::to_string(err));
            Outputs o, untouched;
            // The fill and the copy work on raw bytes, padding included. A member-wise assignment
            // need not copy padding, and the memcmp below could then differ for no reason.
            std::memset(&o, 0xA5, sizeof o);
            std::memcpy(&untouched, &o, sizeof o);
            emu().refuseNext(err);
            EXPECT_EQ(call(d, o), uint32_t(err));
            EXPECT_EQ(std::memcmp(&o, &untouched, sizeof o), 0) << "an output was written";
            // The same call again, with no second refuseNext(): the refusal must have been used
            // up.
            EXPECT_EQ(call(d, o), 0u) << "the next request is answered";
        }
    }

    using Setting = uint32_t (*)(uint16_t);
    // Nothing is reset between entries, so changes pile up. Each entry must alter something that
    // ModuleState holds, compared with what the entries before it left, or the last check in the
    // loop fails. A new entry needs a value that differs from the module's current one.
    const std::pair<const char*, Setting> settings[] = {
        {"SetLED", [](uint16_t d) { return TALVO_SetLED(d, 9); }},
        {"SetSN", [](uint16_t d) { return TALVO_SetSN(d, 0x77); }},
        {"SetQCLedFlag", [](uint16_t d) { return TALVO_SetQCLedFlag(d, 1); }},
        {"SetCANOPMode", [](uint16_t d) { return TALVO_SetCANOPMode(d, 1, 1, 2); }},
        {"SetCANBaudSP", [](uint16_t d) { return TALVO_SetCANBaudSP(d, 1, 1000000, 750); }},
        {"SetCANFilter", [](uint16_t d) { return TALVO_SetCANFilter(d, 1, 1, 2, 3); }},
        {"SetCANHWSendMode", [](uint16_t d) { return TALVO_SetCANHWSendMode(d, 1, 1); }},
        {"SetCANWhiteListMode", [](uint16_t d) { return TALVO_SetCANWhiteListMode(d, 1, 1); }},
        {"SetCANBlackListMode", [](uint16_t d) { return TALVO_SetCANBlackListMode(d, 1, 1); }},
        {"SetCANWhiteListCANID",
         [](uint16_t d) {
             const uint32_t id = 0x42;
             return TALVO_SetCANWhiteListCANID(d, 1, 1, &id);
         }},
        {"SetCANBlackListCANID",
         [](uint16_t d) {
             const uint32_t id = 0x43;
             return TALVO_SetCANBlackListCANID(d, 1, 1, &id);
         }},
        {"SetCANHWSendMsg",
         [](uint16_t d) { return TALVO_SetCANHWSendMsg(d, 1, 0, 0x55, 0, 0, nullptr, 10, 1); }},
    };
    // What the settings above can change in the module, copied so that it can be compared before
    // and after a call.
    struct ModuleState {
        emu::PortSettings port1, port2;
        uint32_t serial;
        uint8_t led, qc;
        bool operator==(const ModuleState&) const = default;
    };
    auto state = [this] {
        return ModuleState{emu().settings(1), emu().settings(2), emu().serialNumber(), emu().led(),
                           emu().qcLedFlag()};
    };
    for (auto [name, call] : settings) {
        SCOPED_TRACE(name);
        ModuleState before = state();
        emu().refuseNext(5);
        EXPECT_EQ(call(d), 5u);
        EXPECT_TRUE(state() == before) << "a refused setting was carried out";
        EXPECT_EQ(call(d), 0u);
        EXPECT_FALSE(state() == before) << "the setting was not carried out when answered";
    }
}

// The one test that waits out the reply time-out.
TEST_F(ContractTest, SilentModuleTimesOutAfterOneSecond) {
    emu().setAnswering(false);
    uint16_t fw = 0xBEEF;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TALVO_GetFwVer(d, &fw), uint32_t(TALVO_ErrNoReply));
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    // No earlier than the full second; the upper bound leaves another second for a busy machine.
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(fw, 0xBEEF);
    // The query after the time-out must get its own answer, which shows that a lost reply leaves
    // the device usable.
    emu().setAnswering(true);
    ASSERT_EQ(TALVO_GetFwVer(d, &fw), 0u);
    EXPECT_EQ(fw, emu::kDefaultFirmwareVersion);
}

// ---- Acceptance lists -------------------------------------------------------------------------

// Filter and lists act on the port that hears the frame; a list whose mode is off does nothing.
TEST_F(ContractTest, ListsActOnTheReceivingPort) {
    struct Sent {
        bool ext;
        uint32_t id;
    };
    // The identifier 0x123 appears as a standard and as an extended frame, so the cases show
    // whether a list tells the two apart.
    const Sent sent[] = {{false, 0x100}, {false, 0x123}, {false, 0x200},    {false, 0x2FF},
                         {false, 0x7FF}, {true, 0x123},  {true, 0x1ABCDEF0}};
    struct Case {
        const char* what;
        uint8_t filterMode;
        uint32_t code, mask;
        uint8_t whiteMode;
        std::vector<uint32_t> white;
        uint8_t blackMode;
        std::vector<uint32_t> black;
        std::vector<size_t> arrive;  // indexes into sent
    };
    // Lists compare the number alone, so 0x123 covers entries 1 and 5. In the last case the white
    // list lets 0, 1, 2 and 5 through and the black list then removes 1 and 5, leaving 0 and 2.
    // The filter keeps only identifiers with 0x200 under mask 0x700, which are entries 2 and 3.
    const Case cases[] = {
        {"nothing set", 0, 0, 0, 0, {}, 0, {}, {0, 1, 2, 3, 4, 5, 6}},
        {"white list", 0, 0, 0, 1, {0x2FF, 0x123, 0x1ABCDEF0}, 0, {}, {1, 3, 5, 6}},
        {"white list, mode off", 0, 0, 0, 0, {0x123}, 0, {}, {0, 1, 2, 3, 4, 5, 6}},
        {"black list", 0, 0, 0, 0, {}, 1, {0x7FF, 0x100, 0x1ABCDEF0}, {1, 2, 3, 5}},
        {"black list, mode off", 0, 0, 0, 0, {}, 0, {0x123}, {0, 1, 2, 3, 4, 5, 6}},
        {"filter", 1, 0x200, 0x700, 0, {}, 0, {}, {2, 3}},
        {"white and black list", 0, 0, 0, 1, {0x100, 0x123, 0x200}, 1, {0x123}, {0, 2}},
    };
    for (const Case& c : cases) {
        // The sending port still has the settings of an earlier pass. In "white list, mode off",
        // port 1 sends with its white list still on from the case before, and all seven frames
        // must arrive at port 2.
        for (auto [from, to] : {std::pair<uint8_t, uint8_t>{1, 2}, {2, 1}}) {
            SCOPED_TRACE(std::string(c.what) + ", port " + std::to_string(from) + " to " +
                         std::to_string(to));
            // Filter, lists and modes are all written in every pass, also when off or empty,
            // because the module keeps what the previous case set.
            ASSERT_EQ(TALVO_SetCANFilter(d, to, c.filterMode, c.code, c.mask), 0u);
            ASSERT_EQ(TALVO_SetCANWhiteListCANID(d, to, uint16_t(c.white.size()), c.white.data()),
                      0u);
            ASSERT_EQ(TALVO_SetCANWhiteListMode(d, to, c.whiteMode), 0u);
            ASSERT_EQ(TALVO_SetCANBlackListCANID(d, to, uint16_t(c.black.size()), c.black.data()),
                      0u);
            ASSERT_EQ(TALVO_SetCANBlackListMode(d, to, c.blackMode), 0u);
            // The counters are not cleared between cases, so the checks below use the increase
            // over these values.
            uint32_t before[3];
            ASSERT_EQ(TALVO_GetCANStatus(d, to, &before[0], &before[1], &before[2]), 0u);

            std::vector<emu::HostFrame> frames;
            for (size_t i = 0; i < std::size(sent); ++i) {
                // The frame's index in `sent` travels as its data byte, which tells the two 0x123
                // frames apart on arrival.
                const uint8_t data[1] = {uint8_t(i)};
                frames.push_back(wireFrame(sent[i].ext, sent[i].id, false, 1, data));
            }
            transmit(from, frames);
            std::vector<RxFrame> got = takeAll(to);
            // Must hold before the loop, which uses the position of each received frame as an
            // index into `arrive`.
            ASSERT_EQ(got.size(), c.arrive.size());
            for (size_t k = 0; k < got.size(); ++k) {
                const Sent& s = sent[c.arrive[k]];
                EXPECT_EQ(got[k].ext, s.ext ? 1 : 0) << k;
                EXPECT_EQ(got[k].id, s.id) << k;
                EXPECT_EQ(got[k].data[0], uint8_t(c.arrive[k])) << k;
            }
            uint32_t after[3];
            ASSERT_EQ(TALVO_GetCANStatus(d, to, &after[0], &after[1], &after[2]), 0u);
            EXPECT_EQ(after[0] - before[0], c.arrive.size()) << "received";
            // Each frame sent is either received or rejected: the white list case gives 4 and 3,
            // out of 7.
            EXPECT_EQ(after[2] - before[2], std::size(sent) - c.arrive.size()) << "rejected";
        }
    }
}

// Lists go out sorted, unsigned, duplicates kept, and come back as the module holds them; the
// caller's array is not touched. 126 fit a report; 127 and 129 are refused with nothing sent.
TEST_F(ContractTest, ListsRoundTripSorted) {
    // Expected back as 0x100, 0x100, 0x200, 0x300, 0x7FF, 0x80000000, with the duplicate kept and
    // the highest value last.
    const uint32_t unsorted[] = {0x300, 0x100, 0x80000000u, 0x200, 0x7FF, 0x100};
    std::vector<uint32_t> full(129);
    // A fixed start value gives the same list on every run; the 32-bit product simply wraps.
    uint32_t x = 12345;
    for (uint32_t& id : full)
        id = x = x * 1664525u + 1013904223u;
    // Puts a duplicate at the last place of the 126-entry list, so the longest accepted list has
    // one for certain.
    full[125] = full[3];
    struct Case {
        const uint32_t* ids;
        uint16_t count;
        uint32_t status;
    };
    // The order matters. The two refused lengths follow the accepted 126, so they can be seen to
    // leave that list in place, and the empty list at the end clears it.
    const Case cases[] = {
        {unsorted, uint16_t(std::size(unsorted)), 0},
        {full.data(), 126, 0},
        {full.data(), 127, uint32_t(TALVO_ErrReportTooLong)},
        {full.data(), 129, uint32_t(TALVO_ErrTooManyIds)},
        {nullptr, 0, 0},
    };
    for (const ListCall& l : kLists) {
        for (uint8_t p = 1; p <= 2; ++p) {
            std::vector<uint32_t> held;
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(l.name) + " port " + std::to_string(p) + ", " +
                             std::to_string(c.count) + " IDs");
                // A copy taken before the call, to show that sorting is not done in the caller's
                // array.
                std::vector<uint32_t> given(c.ids, c.ids + c.count);
                EXPECT_EQ(l.set(d, p, c.count, c.ids), c.status);
                EXPECT_EQ(std::vector<uint32_t>(c.ids, c.ids + c.count), given);
                if (c.status == 0) {
                    // Changes only on success; after a refused call the module must still hold the
                    // list before it.
                    held = given;
                    std::sort(held.begin(), held.end());
                }
                EXPECT_EQ(emu().settings(p).*l.field, held);

                // One slot more than a full list, so that ids[count] exists and can be checked
                // even when the count is at its maximum.
                uint32_t ids[emu::kMaxListIds + 1];
                std::fill(std::begin(ids), std::end(ids), 0xA5A5A5A5u);
                uint16_t count = 0xFFFF;
                ASSERT_EQ(l.get(d, p, &count, ids), 0u);
                ASSERT_LE(count, emu::kMaxListIds);
                EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), held);
                EXPECT_EQ(ids[count], 0xA5A5A5A5u) << "written past the count";
            }
        }
    }
}

// ---- The module's own frame -------------------------------------------------------------------

// The hardware send message with a count: the other port gets exactly that many frames, one
// period apart in module time. Without a count it runs until its mode goes off.
TEST_F(ContractTest, HardwareSendMessageRunsForItsCountAtItsPeriod) {
    // Ten frames at 4 ms have nine gaps between them, so a run spans about 36 ms.
    constexpr uint32_t kPeriodMs = 4, kCount = 10, kPeriodUs = kPeriodMs * 1000;
    const uint8_t data[8] = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
    startClock();
    for (auto [from, to] : {std::pair<uint8_t, uint8_t>{1, 2}, {2, 1}}) {
        SCOPED_TRACE("port " + std::to_string(from) + " to " + std::to_string(to));
        const uint32_t id = 0x18DAF100u + from;
        ASSERT_EQ(TALVO_SetCANHWSendMsg(d, from, 1, id, 0, 8, data, kPeriodMs, kCount), 0u);
        // Checked before the mode goes on, so the message is known to be right before the first
        // frame leaves.
        emu::PortSettings s = emu().settings(from);
        EXPECT_EQ(s.hwSendFrame, wireFrame(true, id, false, 8, data));
        EXPECT_EQ(s.hwSendPeriodMs, kPeriodMs);
        EXPECT_EQ(s.hwSendCount, kCount);

        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(TALVO_SetCANHWSendMode(d, from, 1), 0u);
        std::vector<RxFrame> run;
        // Collects while the run is going on. A poll may bring in more than kCount frames, so the
        // exact number is checked afterwards.
        ASSERT_TRUE(waitUntil([&] {
            for (RxFrame& f : takeAll(to))
                run.push_back(f);
            return run.size() >= kCount;
        }));
        auto hostSpanMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
        // Watches five more periods, 20 ms of module time, after the last frame. A run that went
        // past its count would show here.
        std::vector<RxFrame> later = readThrough(from, to, run.back().t1 + 5 * kPeriodUs);
        EXPECT_EQ(run.size(), kCount);
        EXPECT_TRUE(later.empty()) << later.size() << " frames after the run";
        for (size_t i = 0; i < run.size(); ++i) {
            const RxFrame& f = run[i];
            EXPECT_EQ(f.source, emu::kFromHwSend) << i;
            EXPECT_EQ(f.ext, 1) << i;
            EXPECT_EQ(f.id, id) << i;
            EXPECT_EQ(f.rtr, 0) << i;
            EXPECT_EQ(f.dlc, 8) << i;
            EXPECT_TRUE(std::equal(f.data.begin(), f.data.end(), data)) << i;
            if (i == 0) continue;
            // Unsigned subtraction, so the gap is right even if the 32-bit clock wraps between two
            // frames.
            uint32_t gap = f.t1 - run[i - 1].t1;
            // Half a period of slack either way: at 4000 us, gaps from 2000 to 6000 us are
            // accepted.
            EXPECT_GE(gap, kPeriodUs / 2) << i;
            EXPECT_LE(gap, kPeriodUs * 3 / 2) << i;
        }
        // Module time alone could be paced wrongly, so the host clock is checked too: 9 gaps of 4
        // ms are 36 ms, of which three quarters, 27 ms, must have passed.
        EXPECT_GE(hostSpanMs, (kCount - 1) * kPeriodMs * 3 / 4);

        // No count: it keeps going while the mode is on, and not a frame after.
        ASSERT_EQ(TALVO_SetCANHWSendMsg(d, from, 1, id, 0, 8, data, kPeriodMs, 0), 0u);
        // The mode was never switched off after the counted run, so the new message starts going
        // out without another SetCANHWSendMode call.
        std::vector<RxFrame> open;
        ASSERT_TRUE(waitUntil([&] {
            for (RxFrame& f : takeAll(to))
                open.push_back(f);
            return open.size() >= 3;
        }));
        ASSERT_EQ(TALVO_SetCANHWSendMode(d, from, 0), 0u);
        // Taken once the module has answered the mode call; from then on the count must not move.
        uint64_t sent = emu().hwSentCount(from);
        // Frames sent before the mode went off may still be on their way. They are collected here,
        // so that the number that arrived can be compared with the number sent.
        for (RxFrame& f : readThrough(from, to, uint32_t(emu::Runner::nowUs()) + 5 * kPeriodUs))
            open.push_back(f);
        EXPECT_EQ(emu().hwSentCount(from), sent) << "sent after the mode went off";
        size_t hw = std::count_if(open.begin(), open.end(),
                                  [](const RxFrame& f) { return f.source == emu::kFromHwSend; });
        EXPECT_EQ(hw, open.size());
        // The module's count covers both messages of this port, so the ten frames of the first run
        // are taken off.
        EXPECT_EQ(hw, sent - kCount) << "every frame sent arrived";
    }
}

// ---- The bus at its bit rate --------------------------------------------------------------------

// A port at 125 kbit/s offered ten times what it carries, by a node on its bus and by the host
// from the other port: frames come one wire time (135 bits, 1080 us) apart at the least, none
// is taken before it has left the wire, and by any moment no more have arrived than the bus
// could carry since the traffic began. The module's stamps and the host's clock are one steady
// clock here, so the bounds hold however late the test gets to run.
TEST_F(ContractTest, AnEmulatedPortCarriesNoMoreThanItsBitRateAllows) {
    constexpr uint64_t kWireUs = 1080;
    constexpr size_t kFrames = 300;
    emu().setBusTiming(emu::BusTiming::BitRate);
    ASSERT_EQ(TALVO_SetCANBaudSP(d, 1, 125000, 875), 0u);
    ASSERT_EQ(TALVO_SetCANBaudSP(d, 2, 125000, 875), 0u);
    startClock();
    const uint64_t startUs = emu::Runner::nowUs();
    emu().startTraffic(2, 10000);
    struct Arrival {
        RxFrame frame;
        uint64_t takenUs;
    };
    std::vector<Arrival> got;
    size_t hostSent = 0;
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < kFrames && std::chrono::steady_clock::now() < deadline) {
        if (hostSent < 100 && TALVO_SetCANTxMsg(d, 1, 0, 0x10, 0, 8, data) == 0) ++hostSent;
        while (auto f = take(2))
            got.push_back({*f, emu::Runner::nowUs()});
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    emu().stopTraffic(2);
    ASSERT_GE(got.size(), kFrames) << "the port carried too few frames";
    size_t fromHost = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const Arrival& a = got[i];
        fromHost += a.frame.source == emu::kFromHost;
        ASSERT_TRUE(notBefore(uint32_t(a.takenUs), a.frame.t1)) << i << ": taken before it ended";
        ASSERT_GE(a.takenUs - startUs, (i + 1) * kWireUs) << i << ": more than the bus carries";
        if (i) {
            ASSERT_GE(a.frame.t1 - got[i - 1].frame.t1, kWireUs) << i;
        }
    }
    EXPECT_GT(fromHost, 0u) << "the host's frames share the wire";
    uint16_t perSecond = 0;
    ASSERT_EQ(TALVO_GetCANRxFramePerSec(d, 2, &perSecond), 0u);
    EXPECT_LE(perSecond, 1'000'000 / kWireUs);
}

// ---- Streaming at rate ------------------------------------------------------------------------

// Both ports stream 20,000 frames a second from their own nodes while one application thread
// per port drains them: every frame arrives once, in order, decoded right.
TEST_F(ContractTest, TrafficOnBothPortsArrivesWholeAndInOrder) {
    // kFrames is half a second of traffic per port, the least each generator must produce before
    // it is stopped.
    constexpr uint32_t kRate = 20000, kFrames = kRate / 2;
    struct Drain {
        // The final number is unknown while the generator runs. Until it is set, the largest value
        // keeps the thread draining.
        std::atomic<uint32_t> target{UINT32_MAX};
        std::atomic<uint32_t> got{0};
        // Written by the drain thread without a lock and read only after that thread has been
        // joined.
        std::string firstFault;
    };
    Drain drains[2];
    // Both generators are set up before module time starts to run, so no traffic time passes
    // unnoticed between the calls.
    emu().startTraffic(1, kRate);
    emu().startTraffic(2, kRate);
    startClock();
    {
        // The threads live only in this block. At its end each jthread is asked to stop and is
        // joined, so a drain that never reaches its target cannot hang the test, and the results
        // can be read afterwards.
        std::vector<std::jthread> threads;
        for (uint8_t p = 1; p <= 2; ++p) {
            threads.emplace_back([this, p, &dr = drains[p - 1]](std::stop_token stop) {
                uint32_t lastT1 = 0;
                while (!stop.stop_requested() && dr.got != dr.target.load()) {
                    RxFrame f;
                    uint32_t st = takeFrame(d, p, f);
                    if (st == TALVO_ErrRxEmpty) {
                        std::this_thread::yield();
                        continue;
                    }
                    // The number of frames taken so far is the sequence number this frame must
                    // carry; a lost or repeated frame breaks the match.
                    const uint32_t seq = dr.got++;
                    uint8_t want[8];
                    // The generator's data is the sequence number, low byte first, then its
                    // complement. Frame 0x1234 carries 34 12 00 00 CB ED FF FF.
                    for (int k = 0; k < 4; ++k) {
                        want[k] = uint8_t(seq >> (8 * k));
                        want[4 + k] = uint8_t(~seq >> (8 * k));
                    }
                    bool ok = st == 0 && f.source == emu::kFromGenerator && f.ext == 0 &&
                              f.id == emu::kGeneratorIdWord && f.rtr == 0 && f.dlc == 8 &&
                              std::equal(f.data.begin(), f.data.end(), want) && f.t2 == seq &&
                              (seq == 0 || notBefore(f.t1, lastT1));
                    lastT1 = f.t1;
                    // Only the first fault is kept: after one lost frame all later ones are off as
                    // well and would hide where it began.
                    if (!ok && dr.firstFault.empty())
                        dr.firstFault =
                            "frame " + std::to_string(seq) + ": status " + std::to_string(st) +
                            ", sequence " +
                            std::to_string(f.data[0] | f.data[1] << 8 | f.data[2] << 16 |
                                           uint32_t(f.data[3]) << 24) +
                            ", trailer word 2 " + std::to_string(f.t2);
                }
            });
        }
        EXPECT_TRUE(waitUntil(
            [&] { return emu().nextSequence(1) >= kFrames && emu().nextSequence(2) >= kFrames; },
            10000));
        emu().stopTraffic(1);
        emu().stopTraffic(2);
        // Read after the generators have stopped. Sequence numbers start at 0, so the next one
        // equals the number of frames sent.
        for (uint8_t p = 1; p <= 2; ++p)
            drains[p - 1].target = emu().nextSequence(p);
        EXPECT_TRUE(waitUntil(
            [&] { return drains[0].got >= drains[0].target && drains[1].got >= drains[1].target; },
            10000));
    }
    for (uint8_t p = 1; p <= 2; ++p) {
        SCOPED_TRACE("port " + std::to_string(p));
        const Drain& dr = drains[p - 1];
        EXPECT_GE(dr.target.load(), kFrames);
        EXPECT_EQ(dr.got.load(), dr.target.load());
        EXPECT_EQ(dr.firstFault, "");
        // Nothing may be left over beyond the target, which would mean extra frames.
        EXPECT_EQ(waiting(p), 0u);
    }
}

// One application thread per port keeps putting frames, putting a frame again when the ring is
// full: the module is handed every frame exactly once, in order.
TEST_F(ContractTest, FramesPutAtRateLeaveOnceAndInOrder) {
    constexpr uint32_t kFrames = 3000;
    // The expected records and the calls are prepared beforehand, so the threads below do nothing
    // but put frames.
    std::vector<emu::HostFrame> want[2];
    struct Put {
        bool ext, rtr;
        uint32_t id;
        uint8_t dlc;
        uint8_t data[8];
    };
    std::vector<Put> puts[2];
    for (uint8_t p = 1; p <= 2; ++p) {
        for (uint32_t i = 0; i < kFrames; ++i) {
            Put u{};
            // The periods 3, 17 and 9 mix extended and remote frames with all lengths from 0 to 8.
            u.ext = i % 3 == 0;
            u.rtr = i % 17 == 0;
            // The product wraps at 32 bits and the shift leaves 29, the width of an extended
            // identifier. Standard ones stay within 11 bits: i = 5 on port 1 gives 36.
            u.id = u.ext ? (i * 2654435761u) >> 3 : (i * 7 + p) & 0x7FF;
            u.dlc = uint8_t(i % 9);
            const uint8_t bytes[8] = {uint8_t(i),      uint8_t(i >> 8), p,
                                      uint8_t(i * 3),  uint8_t(i * 5),  uint8_t(i * 7),
                                      uint8_t(i * 11), uint8_t(i * 13)};
            std::memcpy(u.data, bytes, 8);
            puts[p - 1].push_back(u);
            want[p - 1].push_back(wireFrame(u.ext, u.id, u.rtr, u.dlc, u.data));
        }
    }
    // The threads make no test assertions; they leave an unexpected status here for the check
    // after they have ended.
    std::atomic<uint32_t> otherStatus{0};
    std::atomic<int> feeding{2};
    {
        std::vector<std::jthread> threads;
        for (uint8_t p = 1; p <= 2; ++p) {
            threads.emplace_back([&, p](std::stop_token stop) {
                for (const Put& u : puts[p - 1]) {
                    uint32_t st;
                    // Only a full ring is worth another try with the same frame. The stop request
                    // ends the loop if the ring never drains; the status is then still "full" and
                    // is recorded as unexpected.
                    while ((st = TALVO_SetCANTxMsg(d, p, u.ext, u.id, u.rtr, u.dlc, u.data)) ==
                               TALVO_ErrTxFull &&
                           !stop.stop_requested())
                        std::this_thread::yield();
                    if (st != 0) otherStatus = st;
                }
                --feeding;
            });
        }
        // This shows only that every frame has been accepted into a ring, not that it has reached
        // the module.
        EXPECT_TRUE(waitUntil([&] { return feeding == 0; }, 20000)) << "the rings stopped draining";
    }
    // What the rings still hold leaves within a few reports.
    EXPECT_TRUE(waitUntil([&] {
        return emu().transmittedCount(1) >= kFrames && emu().transmittedCount(2) >= kFrames;
    }));
    EXPECT_EQ(otherStatus.load(), 0u);
    sync();
    for (uint8_t p = 1; p <= 2; ++p) {
        SCOPED_TRACE("port " + std::to_string(p));
        std::vector<emu::HostFrame> got = emu().transmitted(p);
        EXPECT_EQ(got.size(), kFrames);
        // The form with both end iterators copes with lists of different length. They are equal
        // only if both iterators reach their ends, so a missing or an extra frame fails too.
        auto [g, w] = std::mismatch(got.begin(), got.end(), want[p - 1].begin(), want[p - 1].end());
        EXPECT_TRUE(g == got.end() && w == want[p - 1].end())
            << "first difference at frame " << (g - got.begin());
    }
}

}  // namespace
// The benchmarks' module works on reports on a thread of its own, as hardware does: it must
// still answer, take every frame once and in order, and go away while reports keep coming.
TEST_F(ContractTest, AModuleOnItsOwnThreadAnswersAndTakesEveryFrameInOrder) {
    constexpr uint32_t kOwn = 0x0417;
    constexpr uint32_t kFrames = 600;
    auto own = std::make_unique<sim::AttachedModule>(addModule(kOwn),
                                                     sim::AttachedModule::Delivery::OwnThread);
    own->module().setBusTiming(emu::BusTiming::Unlimited);
    const uint16_t od = open(kOwn);
    uint16_t version = 0;
    ASSERT_EQ(TALVO_GetFwVer(od, &version), 0u);
    EXPECT_NE(version, 0u);
    for (uint32_t i = 0; i < kFrames;) {
        const uint8_t data[4] = {uint8_t(i), uint8_t(i >> 8), 0xA5, 0x5A};
        const uint32_t st = TALVO_SetCANTxMsg(od, 1, 0, 0x100 + (i & 0xFF), 0, 4, data);
        if (st == TALVO_ErrTxFull) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(st, 0u);
        ++i;
    }
    ASSERT_TRUE(waitUntil([&] { return own->module().transmittedCount(1) >= kFrames; }));
    const std::vector<emu::HostFrame> got = own->module().transmitted(1);
    ASSERT_EQ(got.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        const uint8_t data[4] = {uint8_t(i), uint8_t(i >> 8), 0xA5, 0x5A};
        ASSERT_EQ(std::memcmp(got[i].data, data, 4), 0) << "frame " << i;
    }
    // Frames still going out while the module is detached: the writes are not answered, and
    // nothing touches the module after it went.
    for (uint32_t i = 0; i < 100; ++i) {
        const uint8_t data[1] = {uint8_t(i)};
        const uint32_t st = TALVO_SetCANTxMsg(od, 1, 0, 0x200, 0, 1, data);
        ASSERT_TRUE(st == 0 || st == TALVO_ErrTxFull) << std::hex << st;
    }
    own.reset();
    EXPECT_EQ(TALVO_CloseDevice(od), 0u);
}

}  // namespace talvo::test
