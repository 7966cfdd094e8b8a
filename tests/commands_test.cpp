// The command calls: the bytes each one puts on the wire, and how each maps the module's reply
// to its status code and outputs.
#include <functional>
#include <mutex>
#include <vector>

#include "fixture.h"
#include "frame/slots.h"
#include "transport/channel.h"
#include "transport/packet.h"

namespace talvo::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds the bytes by shifting, so the result is little-endian whatever the host's byte order:
// 0x11223344 becomes 44 33 22 11.
Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Answers every request with the reply set by the test (by default an empty '!').
class CommandTest : public SimTest {
  protected:
    // The write handler is installed before open(1), so a query or setting sent while opening
    // would already find the default reply in place.
    void SetUp() override {
        dev = &addModule(1);
        dev->setOnWrite([this](const sim::WrittenReport& r) {
            // Only queries and settings are answered. Reset controls, put calls and raw reports
            // get no reply, so their tests have to wait for the write themselves.
            if (r.packet()[0] != kQuery && r.packet()[0] != kSetting) return;
            // m guards reply, so setReply cannot replace the buffer while it is being fed to the
            // device.
            std::lock_guard lk(m);
            // The reply is not used up: it answers each later request too, until setReply installs
            // another.
            dev->feedInput(reply.data(), reply.size());
        });
        d = open(1);
    }
    // Builds a 6-byte header followed by the payload. A negative lengthField means the header
    // states the payload's real size; any other value is written as given, so the stated length
    // can differ from the bytes that follow.
    void setReply(uint8_t kind, const Bytes& payload, int lengthField = -1) {
        std::lock_guard lk(m);
        reply.assign(6 + payload.size(), 0);
        putHeader(reply.data(), kind, 0,
                  uint16_t(lengthField < 0 ? int(payload.size()) : lengthField));
        std::copy(payload.begin(), payload.end(), reply.begin() + 6);
    }
    // The packet of the latest report written, as far as its length field reaches.
    Bytes lastPacket() {
        // Without this check, back() on an empty list of writes would be undefined.
        if (dev->writeCount() == 0) return {};
        sim::WrittenReport w = dev->writes().back();
        // Cuts off the report's padding, so tests can compare whole packets;
        // restOfLastReportIsZero checks the part dropped here.
        return Bytes(w.packet(), w.packet() + packetBytesInReport(w.packet()));
    }
    // from counts from the start of the packet; the + 1 steps over the one byte in front of it in
    // the report. For a bare 6-byte header the check starts at bytes[7]. At least one report must
    // have been written.
    bool restOfLastReportIsZero(size_t from) {
        sim::WrittenReport w = dev->writes().back();
        return std::all_of(w.bytes.begin() + 1 + long(from), w.bytes.end(),
                           [](uint8_t b) { return b == 0; });
    }

    sim::VirtualDevice* dev = nullptr;
    uint16_t d = 0;
    std::mutex m;
    // A positive reply with length 0. It is enough for commands whose outputs are null or that
    // have none, as in the wire tests.
    Bytes reply = {'!', 0, 0, 0, 0, 0};
};

// ---- Wire bytes -------------------------------------------------------------------------------

struct WireCase {
    const char* name;
    // Takes the handle and the port; entries for module commands ignore the port.
    std::function<uint32_t(uint16_t, uint8_t)> call;
    uint8_t kind;
    int n;  // port command number, or -1 for a module command (code in `code`)
    uint16_t code;
    // The bytes expected after the 6-byte header. Their count also gives the expected length
    // field, of which the test fills only the low byte, so an entry must stay under 256 bytes.
    Bytes payload;
};

// Out of order, while the expected list payloads below run 0x100, 0x200, 0x300: the setting has to
// sort the IDs before sending.
const uint32_t kIds[3] = {0x300, 0x100, 0x200};
// All bytes differ and none is zero, so copied data can be told from zero fill and from a wrong
// offset.
const uint8_t kData[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Queries are called with null outputs and must still succeed, so a caller may leave out results
// it does not want. The on/off entries also show that nonzero arguments such as 2 and 255 go out
// as 1.
const WireCase kWire[] = {
    {"GetFwVer", [](uint16_t d, uint8_t) { return TALVO_GetFwVer(d, nullptr); }, '$', -1, 0, {}},
    {"GetModuleStatus",
     [](uint16_t d, uint8_t) { return TALVO_GetModuleStatus(d, nullptr); },
     '$',
     -1,
     1,
     {}},
    {"GetINITPinStatus",
     [](uint16_t d, uint8_t) { return TALVO_GetINITPinStatus(d, nullptr); },
     '$',
     -1,
     2,
     {}},
    {"SetLED", [](uint16_t d, uint8_t) { return TALVO_SetLED(d, 1); }, '#', -1, 0, {1}},
    {"SetSN",
     [](uint16_t d, uint8_t) { return TALVO_SetSN(d, 0x2A); },
     '#',
     -1,
     1,
     {0x2A, 0, 0, 0}},
    {"SetQCLedFlag", [](uint16_t d, uint8_t) { return TALVO_SetQCLedFlag(d, 1); }, '#', -1, 2, {1}},
    {"GetCANOPMode",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANOPMode(d, p, nullptr, nullptr); },
     '$',
     0,
     0,
     {}},
    {"GetCANStatus",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANStatus(d, p, nullptr, nullptr, nullptr); },
     '$',
     1,
     0,
     {}},
    {"GetCANBaudSPEEP",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBaudSPEEP(d, p, nullptr, nullptr); },
     '$',
     2,
     0,
     {}},
    {"GetCANBaudSP",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBaudSP(d, p, nullptr, nullptr); },
     '$',
     3,
     0,
     {}},
    {"GetCANFilter",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANFilter(d, p, nullptr, nullptr, nullptr); },
     '$',
     4,
     0,
     {}},
    {"GetCANHWSendMode",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANHWSendMode(d, p, nullptr); },
     '$',
     5,
     0,
     {}},
    {"GetCANWhiteListMode",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANWhiteListMode(d, p, nullptr); },
     '$',
     6,
     0,
     {}},
    {"GetCANBlackListMode",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBlackListMode(d, p, nullptr); },
     '$',
     7,
     0,
     {}},
    {"GetCANWhiteListCANID",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANWhiteListCANID(d, p, nullptr, nullptr); },
     '$',
     8,
     0,
     {}},
    {"GetCANBlackListCANID",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANBlackListCANID(d, p, nullptr, nullptr); },
     '$',
     9,
     0,
     {}},
    {"GetCANRxFramePerSec",
     [](uint16_t d, uint8_t p) { return TALVO_GetCANRxFramePerSec(d, p, nullptr); },
     '$',
     10,
     0,
     {}},
    // Exactly the argument widths: two 16-bit values, not two 32-bit ones.
    {"SetCANOPMode",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANOPMode(d, p, 0x1234, 0x5678); },
     '#',
     0,
     0,
     {0x34, 0x12, 0x78, 0x56}},
    {"SetCANBaudSP",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANBaudSP(d, p, 0x11223344, 0x55667788); }, '#', 1,
     0, cat({le32(0x11223344), le32(0x55667788)})},
    // One byte and two 32-bit values: 9 payload bytes, the second value from offset 1.
    {"SetCANFilter",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANFilter(d, p, 0xAB, 0x11223344, 0x55667788); },
     '#', 2, 0, cat({{0xAB}, le32(0x11223344), le32(0x55667788)})},
    {"SetCANHWSendMode 2",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANHWSendMode(d, p, 2); },
     '#',
     4,
     0,
     {1}},
    {"SetCANHWSendMode 0",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANHWSendMode(d, p, 0); },
     '#',
     4,
     0,
     {0}},
    {"SetCANWhiteListMode 255",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANWhiteListMode(d, p, 255); },
     '#',
     5,
     0,
     {1}},
    {"SetCANBlackListMode 1",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANBlackListMode(d, p, 1); },
     '#',
     6,
     0,
     {1}},
    {"SetCANWhiteListCANID",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANWhiteListCANID(d, p, 3, kIds); }, '#', 7, 0,
     cat({{3, 0}, le32(0x100), le32(0x200), le32(0x300)})},
    {"SetCANBlackListCANID",
     [](uint16_t d, uint8_t p) { return TALVO_SetCANBlackListCANID(d, p, 3, kIds); }, '#', 8, 0,
     cat({{3, 0}, le32(0x100), le32(0x200), le32(0x300)})},
    {"SetCANHWSendMsg",
     [](uint16_t d, uint8_t p) {
         // The ID is cut to 29 bits, 0x1FFFFFFF, then bit 31 is set for extended and bit 30 for
         // RTR, giving 0xDFFFFFFF. With dlc 3 only three data bytes are copied and the other five
         // are zero.
         return TALVO_SetCANHWSendMsg(d, p, 1, 0xFFFFFFFF, 1, 3, kData, 0x11223344, 0x55667788);
     },
     '#', 3, 0,
     cat({le32(0xDFFFFFFF),
          le32(3),
          {1, 2, 3, 0, 0, 0, 0, 0},
          le32(0x11223344),
          le32(0x55667788)})},
};

TEST_F(CommandTest, WireBytesOfEveryCommand) {
    for (const WireCase& c : kWire) {
        for (uint8_t port : {1, 2}) {
            // A module command carries no port in its code, so a second round would repeat the
            // first.
            if (c.n < 0 && port == 2) continue;
            SCOPED_TRACE(std::string(c.name) + " port " + std::to_string(port));
            // Port commands put the port in the high byte and the command number in the low one:
            // port 2 with command 8 is 0x0208, sent as 08 02.
            uint16_t code = c.n < 0 ? c.code : uint16_t(port << 8 | c.n);
            Bytes expected = {
                c.kind, 0, uint8_t(code), uint8_t(code >> 8), uint8_t(c.payload.size()), 0};
            expected.insert(expected.end(), c.payload.begin(), c.payload.end());
            // The reply is fed from the write handler, so once the call has returned the request
            // has been written. That is why lastPacket can be read here without waitForWrites.
            ASSERT_EQ(c.call(d, port), 0u);
            EXPECT_EQ(lastPacket(), expected);
            // Bytes left behind the packet from an earlier, longer one would show up here.
            EXPECT_TRUE(restOfLastReportIsZero(expected.size()));
        }
    }
}

TEST_F(CommandTest, ResetControlsQueueOnePacketWithoutAnExchange) {
    struct {
        uint32_t (*call)(uint16_t);
        uint8_t code;
    } cases[] = {{TALVO_ResetModule, 0xE0}, {TALVO_ResetModuleWDT, 0xE1}};
    for (auto& c : cases) {
        // Taken before the call, because the report may be written at any moment after it.
        size_t before = dev->writeCount();
        ASSERT_EQ(c.call(d), 0u);
        // A return of 0 means only that the packet was queued, so the test must wait for the write
        // before looking at it.
        ASSERT_TRUE(dev->waitForWrites(before + 1, 2000));
        EXPECT_EQ(lastPacket(), (Bytes{0x3A, 0, c.code, 0, 0, 0}));
        EXPECT_TRUE(restOfLastReportIsZero(6));
    }
    // With eight reports waiting the control is refused and nothing more is queued.
    dev->setWritesHeld(true);
    // Read again here, since the loop above has added its own writes.
    size_t before = dev->writeCount();
    uint8_t b = 0;
    ASSERT_EQ(sendReport(d, &b, 1), 0u);
    // The first report must reach the device and be held there before the queue is filled.
    // Otherwise it could still occupy one of the eight places, and the last send of the loop would
    // be refused.
    ASSERT_TRUE(dev->waitForWrites(before + 1, 2000));
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(sendReport(d, &b, 1), 0u);
    EXPECT_EQ(TALVO_ResetModule(d), uint32_t(TALVO_ErrQueueFull));
    EXPECT_EQ(TALVO_ResetModuleWDT(d), uint32_t(TALVO_ErrQueueFull));
    // Still exactly eight: neither refused control took a place.
    EXPECT_EQ(g_channels[d].queue.pending, 8);
    // Holding is switched off before the held write is completed, so the queued reports that
    // follow are not held in their turn.
    dev->setWritesHeld(false);
    dev->completeHeldWrite();
}

// ---- Reply mapping ----------------------------------------------------------------------------

// An output with guard bytes on both sides, to show exactly how many bytes a call writes.
template <class T>
struct Guarded {
    // Eight bytes is a multiple of the alignment of each T used here, so no padding separates the
    // guards from value and a write even one byte too wide hits a guard.
    uint8_t before[8];
    T value;
    uint8_t after[8];
    // Covers value as well as the guards, so an output that was not written reads as the fill:
    // 0xC5C5 for a 16-bit one.
    void fill(uint8_t b) { std::memset(this, b, sizeof *this); }
    // Looks only at the guards; value may have changed.
    bool guardsHold(uint8_t b) const {
        return std::all_of(before, before + 8, [b](uint8_t x) { return x == b; }) &&
               std::all_of(after, after + 8, [b](uint8_t x) { return x == b; });
    }
};

// One set of outputs large enough for each call in kQueries: one 8-bit, two 16-bit and three
// 32-bit values. Each call writes to the members it needs, and the rest show whether it touched
// anything else.
struct Outputs {
    Guarded<uint8_t> b;
    Guarded<uint16_t> h[2];
    Guarded<uint32_t> w[3];
    void fill(uint8_t v) {
        b.fill(v);
        for (auto& g : h)
            g.fill(v);
        for (auto& g : w)
            g.fill(v);
    }
    bool guardsHold(uint8_t v) const {
        bool ok = b.guardsHold(v);
        for (auto& g : h)
            ok = ok && g.guardsHold(v);
        for (auto& g : w)
            ok = ok && g.guardsHold(v);
        return ok;
    }
    // Every output slot, as a number, in a fixed order.
    std::vector<uint32_t> values() const {
        // The positions are the slot numbers used in QueryCase: 0 is b, 1 and 2 are h, 3 to 5 are
        // w. Changing this order means renumbering the whole table.
        return {b.value, h[0].value, h[1].value, w[0].value, w[1].value, w[2].value};
    }
};

struct QueryCase {
    const char* name;
    std::function<uint32_t(uint16_t, uint8_t, Outputs&)> call;
    // Slots of Outputs::values() the call writes, and what they hold for the payload
    // 01 02 03 ... 0C.
    std::vector<int> slots;
    // Runs parallel to slots: expected[i] belongs to slots[i], so both must have the same length.
    std::vector<uint32_t> expected;
};

// Each payload byte is its offset plus one, so an expected value also tells where it was read:
// 0x0C0B0A09 comes from offsets 8 to 11. The two ID list queries have a test of their own below,
// as their output length varies.
const QueryCase kQueries[] = {
    {"GetFwVer",
     [](uint16_t d, uint8_t, Outputs& o) { return TALVO_GetFwVer(d, &o.h[0].value); },
     {1},
     {0x0201}},
    {"GetModuleStatus",
     [](uint16_t d, uint8_t, Outputs& o) { return TALVO_GetModuleStatus(d, &o.w[0].value); },
     {3},
     {0x04030201}},
    {"GetINITPinStatus",
     [](uint16_t d, uint8_t, Outputs& o) { return TALVO_GetINITPinStatus(d, &o.b.value); },
     {0},
     {0x01}},
    {"GetCANOPMode",
     [](uint16_t d, uint8_t p, Outputs& o) {
         // Two 16-bit values back to back, at payload offsets 0 and 2.
         return TALVO_GetCANOPMode(d, p, &o.h[0].value, &o.h[1].value);
     },
     {1, 2},
     {0x0201, 0x0403}},
    {"GetCANStatus",
     [](uint16_t d, uint8_t p, Outputs& o) {
         return TALVO_GetCANStatus(d, p, &o.w[0].value, &o.w[1].value, &o.w[2].value);
     },
     {3, 4, 5},
     {0x04030201, 0x08070605, 0x0C0B0A09}},
    {"GetCANBaudSPEEP",
     [](uint16_t d, uint8_t p, Outputs& o) {
         return TALVO_GetCANBaudSPEEP(d, p, &o.w[0].value, &o.w[1].value);
     },
     {3, 4},
     {0x04030201, 0x08070605}},
    {"GetCANBaudSP",
     [](uint16_t d, uint8_t p, Outputs& o) {
         return TALVO_GetCANBaudSP(d, p, &o.w[0].value, &o.w[1].value);
     },
     {3, 4},
     {0x04030201, 0x08070605}},
    // The filter's 32-bit values start at payload offsets 1 and 5 (packet offsets 7 and 11).
    {"GetCANFilter",
     [](uint16_t d, uint8_t p, Outputs& o) {
         // The byte is at offset 0 and the first 32-bit value follows unaligned: bytes 02 03 04 05
         // read as 0x05040302.
         return TALVO_GetCANFilter(d, p, &o.b.value, &o.w[0].value, &o.w[1].value);
     },
     {0, 3, 4},
     {0x01, 0x05040302, 0x09080706}},
    {"GetCANHWSendMode",
     [](uint16_t d, uint8_t p, Outputs& o) { return TALVO_GetCANHWSendMode(d, p, &o.b.value); },
     {0},
     {0x01}},
    {"GetCANWhiteListMode",
     [](uint16_t d, uint8_t p, Outputs& o) { return TALVO_GetCANWhiteListMode(d, p, &o.b.value); },
     {0},
     {0x01}},
    {"GetCANBlackListMode",
     [](uint16_t d, uint8_t p, Outputs& o) { return TALVO_GetCANBlackListMode(d, p, &o.b.value); },
     {0},
     {0x01}},
    {"GetCANRxFramePerSec",
     [](uint16_t d, uint8_t p, Outputs& o) {
         return TALVO_GetCANRxFramePerSec(d, p, &o.h[0].value);
     },
     {1},
     {0x0201}},
};

// Twelve bytes fill the longest fixed layout, the three 32-bit values of GetCANStatus.
const Bytes kPattern = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST_F(CommandTest, PositiveReplyWritesOutputsAtFixedOffsetsAndWidths) {
    setReply('!', kPattern);
    for (const QueryCase& q : kQueries) {
        SCOPED_TRACE(q.name);
        Outputs o;
        // 0xC5 does not occur in kPattern, so a written byte cannot be mistaken for an untouched
        // one.
        o.fill(0xC5);
        ASSERT_EQ(q.call(d, 1, o), 0u);
        EXPECT_TRUE(o.guardsHold(0xC5)) << "bytes outside the outputs were written";
        std::vector<uint32_t> v = o.values();
        for (size_t i = 0; i < q.slots.size(); ++i)
            EXPECT_EQ(v[size_t(q.slots[i])], q.expected[i]);
        // Slots the call does not take keep the fill.
        Outputs untouched;
        untouched.fill(0xC5);
        for (int s = 0; s < 6; ++s) {
            // Slots outside the list must still equal the fill, which catches a call that writes
            // to an output it was not given.
            if (std::find(q.slots.begin(), q.slots.end(), s) == q.slots.end()) {
                EXPECT_EQ(v[size_t(s)], untouched.values()[size_t(s)]) << s;
            }
        }
    }
}

TEST_F(CommandTest, NegativeReplyReturnsTheErrorByteAndWritesNothing) {
    // Error byte 0 makes the call return 0, the same as success, yet the outputs must still be
    // left alone.
    for (uint8_t err : {5, 0, 255}) {
        // The nines fill the payload to full length, so outputs copied from a negative reply would
        // change and be noticed.
        setReply('?', {err, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
        for (const QueryCase& q : kQueries) {
            SCOPED_TRACE(std::string(q.name) + " error " + std::to_string(err));
            Outputs o, fresh;
            o.fill(0xC5);
            fresh.fill(0xC5);
            EXPECT_EQ(q.call(d, 2, o), uint32_t(err));
            EXPECT_EQ(o.values(), fresh.values());
        }
    }
    // A '?' with error byte 5 is 5, not 0x10005; settings map the same way.
    EXPECT_EQ(TALVO_SetCANBaudSP(d, 1, 1, 2), 255u);
}

// A reply shorter than the layout reads zeros past its end, never bytes of an earlier reply.
TEST_F(CommandTest, ShortReplyGivesZerosForTheMissingBytes) {
    for (const QueryCase& q : kQueries) {
        SCOPED_TRACE(q.name);
        Outputs o;
        setReply('!', kPattern);
        // The full reply comes first so that the outputs, and any buffer behind them, hold nonzero
        // bytes. The zeros found afterwards must then have been written by the second call.
        ASSERT_EQ(q.call(d, 1, o), 0u);
        // The reply is 7 bytes long but its header states length 0, so 0xEE must not be taken as
        // payload.
        setReply('!', {0xEE}, 0);  // length 0, with a stray byte behind it
        ASSERT_EQ(q.call(d, 1, o), 0u);
        std::vector<uint32_t> v = o.values();
        for (int s : q.slots)
            EXPECT_EQ(v[size_t(s)], 0u) << s;
    }
}

// ---- ID lists ---------------------------------------------------------------------------------

TEST_F(CommandTest, ListSettingSortsACopyUnsignedKeepingDuplicates) {
    // 0x80000000 would come first in a signed sort; here it must be last. 0x300 appears twice and
    // must be sent twice.
    uint32_t ids[] = {0x80000000, 0x7FF, 0x300, 0x100, 0x300, 0};
    const uint32_t original[] = {0x80000000, 0x7FF, 0x300, 0x100, 0x300, 0};
    ASSERT_EQ(TALVO_SetCANBlackListCANID(d, 2, 6, ids), 0u);
    // The length 26 is 2 bytes of count plus 6 IDs of 4 bytes; 08 02 is command 8 on port 2.
    EXPECT_EQ(lastPacket(), cat({{'#', 0, 0x08, 0x02, 26, 0, 6, 0},
                                 le32(0),
                                 le32(0x100),
                                 le32(0x300),
                                 le32(0x300),
                                 le32(0x7FF),
                                 le32(0x80000000)}));
    EXPECT_TRUE(std::equal(ids, ids + 6, original)) << "the caller's array was changed";
}

TEST_F(CommandTest, ListSettingCounts) {
    // Already ascending, so sorting changes nothing and the last ID sent is count - 1.
    std::vector<uint32_t> ids(200);
    for (size_t i = 0; i < ids.size(); ++i)
        ids[i] = uint32_t(i);
    // A packet takes 6 + 2 + 4 * count bytes: 126 IDs make exactly 512, while 127 would need 516.
    // Counts 127 and 128 fail on the report size, and from 129 on the ID limit is reported
    // instead. An empty list is valid and is still sent.
    struct {
        uint16_t count;
        uint32_t status;
        size_t packetBytes;  // 0: nothing sent
    } cases[] = {
        {0, 0, 8},
        {1, 0, 12},
        {126, 0, 512},
        {127, TALVO_ErrReportTooLong, 0},
        {128, TALVO_ErrReportTooLong, 0},
        {129, TALVO_ErrTooManyIds, 0},
        {65535, TALVO_ErrTooManyIds, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.count);
        size_t before = dev->writeCount();
        // For 65535 the array holds far fewer IDs than the count claims, so the call must refuse
        // before reading them.
        EXPECT_EQ(TALVO_SetCANWhiteListCANID(d, 1, c.count, ids.data()), c.status);
        if (c.packetBytes == 0) {
            EXPECT_EQ(dev->writeCount(), before);
            continue;
        }
        Bytes p = lastPacket();
        ASSERT_EQ(p.size(), c.packetBytes);
        EXPECT_EQ(rd16(p.data() + 6), c.count);
        // An empty list has no last ID; the final four bytes would be part of the header and the
        // count.
        if (c.count) {
            EXPECT_EQ(rd32(p.data() + p.size() - 4), uint32_t(c.count - 1));
        }
    }
}

TEST_F(CommandTest, ListQueryCopiesWhatTheReplyHoldsAndNoMore) {
    // The stated count and the number of IDs present are set separately, so a reply can claim more
    // than it carries.
    auto idsPayload = [](uint16_t count, int ids) {
        Bytes p = {uint8_t(count), uint8_t(count >> 8)};
        for (int i = 0; i < ids; ++i)
            p = cat({p, le32(0xA0000000u + uint32_t(i))});
        return p;
    };
    struct {
        const char* what;
        Bytes payload;
        // The smaller of the stated count and the whole IDs present. A count of 200 with 14
        // payload bytes gives (14 - 2) / 4 = 3.
        uint16_t written;
    } cases[] = {
        {"empty list", idsPayload(0, 0), 0},
        {"three, in the module's order", idsPayload(3, 3), 3},
        {"count beyond the payload", idsPayload(200, 3), 3},
        {"a full report", idsPayload(126, 126), 126},
        {"count 127 in a full report", idsPayload(127, 126), 126},
        {"no room for the count itself", {}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        setReply('!', c.payload);
        // Four entries more than the 126 a full report can hold, so a copy that trusts a count of
        // 127 would overwrite a marker.
        uint32_t ids[130];
        std::fill(std::begin(ids), std::end(ids), 0x5EED);
        // Preset to a value no case expects, so a result of 0 must really have been stored.
        uint16_t count = 0xFFFF;
        ASSERT_EQ(TALVO_GetCANWhiteListCANID(d, 1, &count, ids), 0u);
        EXPECT_EQ(count, c.written);
        for (uint16_t i = 0; i < 130; ++i)
            ASSERT_EQ(ids[i], i < c.written ? 0xA0000000u + i : 0x5EEDu) << i;
    }
    // On a negative reply neither the count nor the array may be touched, unlike the empty
    // positive reply above, which sets the count to 0.
    setReply('?', {7});
    uint16_t count = 0xFFFF;
    uint32_t id = 0x5EED;
    EXPECT_EQ(TALVO_GetCANBlackListCANID(d, 2, &count, &id), 7u);
    EXPECT_EQ(count, 0xFFFF);
    EXPECT_EQ(id, 0x5EEDu);
}

// ---- The frame record, built alike for the put call and the hardware send message --------------

struct RecordCase {
    // This and isRtr count as set for any nonzero value; the table uses 2 and 255 to show it.
    uint8_t isExtended;
    uint32_t canId;
    uint8_t isRtr;
    uint8_t dlc;
    // Bit 31 marks extended, bit 30 RTR, and the ID fills the low bits, cut to 29 bits when
    // extended and to 11 otherwise.
    uint32_t idWord;
    // The dlc limited to 8 and widened to 32 bits.
    uint32_t dlcWord;
};

// Standard IDs lose their high bits: 0xB45 and 0x12345 both give 0x345. For 0x12345678 with both
// flags, adding 0xC0000000 gives 0xD2345678. A dlc of 12 becomes 8, which also keeps the copy
// within the eight bytes of kData.
const RecordCase kRecords[] = {
    {0, 0xB45, 0, 8, 0x345, 8},
    {0, 0x12345, 0, 2, 0x345, 2},
    {1, 0xFFFFFFFF, 0, 8, 0x9FFFFFFF, 8},
    {1, 0xFFFFFFFF, 1, 8, 0xDFFFFFFF, 8},
    {2, 0x12345678, 255, 0, 0xD2345678, 0},
    {0, 0x001, 0, 12, 0x001, 8},
    {0, 0x7FF, 1, 3, 0x400007FF, 3},
};

// Copies by the limited dlcWord, not by dlc, and leaves the remaining data bytes zero. The record
// is 16 bytes in all: ID word, length word, data.
Bytes expectedRecord(const RecordCase& r) {
    Bytes data(8, 0);
    for (uint32_t i = 0; i < r.dlcWord; ++i)
        data[i] = kData[i];
    return cat({le32(r.idWord), le32(r.dlcWord), data});
}

TEST_F(CommandTest, HwSendMessageRecordRules) {
    for (const RecordCase& r : kRecords) {
        SCOPED_TRACE(r.canId);
        ASSERT_EQ(
            TALVO_SetCANHWSendMsg(d, 1, r.isExtended, r.canId, r.isRtr, r.dlc, kData, 0xA1, 0xB2),
            0u);
        Bytes p = lastPacket();
        // 6 header bytes, the 16-byte record and two 32-bit values, which follow at packet offsets
        // 22 and 26.
        ASSERT_EQ(p.size(), 30u);
        EXPECT_EQ(Bytes(p.begin() + 6, p.begin() + 22), expectedRecord(r));
        EXPECT_EQ(rd32(p.data() + 22), 0xA1u);
        EXPECT_EQ(rd32(p.data() + 26), 0xB2u);
    }
}

TEST_F(CommandTest, PutCallBuildsTheSameRecords) {
    for (const RecordCase& r : kRecords) {
        SCOPED_TRACE(r.canId);
        size_t before = dev->writeCount();
        ASSERT_EQ(TALVO_SetCANTxMsg(d, 2, r.isExtended, r.canId, r.isRtr, r.dlc, kData), 0u);
        // The put call gets no reply from the module, so its return does not show that the report
        // has been written.
        ASSERT_TRUE(dev->waitForWrites(before + 1, 2000));
        Bytes p = lastPacket();
        ASSERT_EQ(p.size(), 22u);
        // The port does not appear here: bytes 2 and 3 are 1 and 0 although the call names port 2,
        // unlike queries and settings, which carry the port in byte 3. The length 16 is one
        // record.
        EXPECT_EQ(Bytes(p.begin(), p.begin() + 6), (Bytes{':', 0, 1, 0, 16, 0}));
        EXPECT_EQ(Bytes(p.begin() + 6, p.end()), expectedRecord(r));
    }
    // A dlc of 0 reads nothing, not even from a null pointer.
    EXPECT_EQ(TALVO_SetCANTxMsg(d, 1, 0, 1, 0, 0, nullptr), 0u);
}

}  // namespace
}  // namespace talvo::test
