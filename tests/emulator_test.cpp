// The module model on its own: reports in through receiveReport(), packets out through a
// capturing sink, time through advance().
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/module.h"
#include "emulator/runner.h"
#include "transport/packet.h"

namespace talvo::emu {
namespace {

using Bytes = std::vector<uint8_t>;

// The shifts put the low byte first whatever the host's byte order, so 0x0A0B becomes 0B 0A, the
// order the packets use.
Bytes le16(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}
Bytes le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The list format is a 16-bit count and then one 32-bit word per identifier. The count comes from
// the list itself, so {0x300, 0x100} gives 02 00, 00 03 00 00, 00 01 00 00; tests of a wrong count
// build their bytes by hand.
Bytes idList(std::initializer_list<uint32_t> ids) {
    Bytes out = le16(uint16_t(ids.size()));
    for (uint32_t id : ids)
        out = cat({out, le32(id)});
    return out;
}
// A host frame record is 16 bytes: two 32-bit words and eight data bytes. The hardware send
// message appends a period and a count to it, which makes 24.
Bytes txRecord(uint32_t idWord, uint32_t dlcWord, Bytes data = {}) {
    // Short data is padded with zeros and longer data cut, so the record size holds whatever the
    // caller passes. The DLC word is independent of this, which lets a test put bytes past the
    // DLC.
    data.resize(8);
    return cat({le32(idWord), le32(dlcWord), data});
}

struct Packet {
    uint8_t kind = 0;
    uint16_t code = 0;
    Bytes payload;
};

struct RxRecord {
    uint16_t code;
    uint32_t idWord, dlcWord;
    Bytes data;
    uint32_t trailer1, trailer2;
    // The traffic generator writes its running number into the first four data bytes. In frames
    // from other sources these bytes are plain payload, so the result means something for
    // generated frames alone.
    uint32_t sequence() const { return rd32(data.data()); }
};

// Report data of `length` bytes (512 normally) holding one packet whose length field says
// `declared`, payload cut to the report.
Bytes report(uint8_t kind, uint16_t code, const Bytes& payload, size_t length = 512,
             int declared = -1) {
    // The buffer starts large enough for the whole payload, so the copy below stays in bounds even
    // when the report is to be shorter. With 8 payload bytes and length 10 it holds 14 bytes, and
    // the last resize cuts it to 10 while the header still says 8.
    Bytes r(std::max<size_t>(length, 6 + payload.size()), 0);
    putHeader(r.data(), kind, code, uint16_t(declared < 0 ? payload.size() : size_t(declared)));
    std::copy(payload.begin(), payload.end(), r.begin() + 6);
    r.resize(length);
    return r;
}

// A module with a sink that keeps every packet, checking that each is a whole packet. Frames
// pass at once (BusTiming::Unlimited) unless a test asks for the bit rate.
struct Harness {
    explicit Harness(BusTiming timing = BusTiming::Unlimited) { m.setBusTiming(timing); }
    std::vector<Packet> out;
    Module m{[this](const uint8_t* d, size_t n) {
        EXPECT_GE(n, 6u);
        EXPECT_LE(n, 512u);
        if (n < 6 || n > 512) return;
        EXPECT_EQ(6u + rd16(d + 4), n);
        out.push_back({d[0], rd16(d + 2), Bytes(d + 6, d + n)});
    }};

    void send(const Bytes& r) { m.receiveReport(r.data(), r.size()); }
    void send(uint8_t kind, uint16_t code, const Bytes& payload = {}) {
        send(report(kind, code, payload));
    }
    // One request and the one reply it must get.
    Packet ask(uint8_t kind, uint16_t code, const Bytes& payload = {}) {
        // Dropping earlier packets lets the size check count this request's packets alone. The
        // reply stays in `out` afterwards, so a test must clear it before it calls received(),
        // which accepts stream packets only.
        out.clear();
        // The model calls the sink before receiveReport() returns, so the reply can be checked at
        // once without waiting.
        send(kind, code, payload);
        EXPECT_EQ(out.size(), 1u) << "kind " << kind << " code " << code;
        // With no reply the caller gets a zeroed Packet, whose kind then fails the caller's own
        // check instead of back() being called on an empty vector.
        return out.empty() ? Packet{} : out.back();
    }
    Bytes query(uint16_t code) {
        Packet p = ask(kQuery, code);
        EXPECT_EQ(p.kind, kPositiveReply) << "code " << code;
        EXPECT_EQ(p.code, code);
        return p.payload;
    }
    void set(uint16_t code, const Bytes& payload) {
        Packet p = ask(kSetting, code, payload);
        EXPECT_EQ(p.kind, kPositiveReply) << "code " << code;
        EXPECT_EQ(p.code, code);
        EXPECT_TRUE(p.payload.empty());
    }
    // The received frame records streamed so far, taken out of `out`.
    std::vector<RxRecord> received() {
        std::vector<RxRecord> recs;
        for (const Packet& p : out) {
            EXPECT_EQ(p.kind, kStream);
            EXPECT_TRUE(p.code == 0x10 || p.code == 0x11);
            EXPECT_EQ(p.payload.size() % 24, 0u);
            EXPECT_LE(p.payload.size(), 21u * 24);
            // The bound is tested per record, so a payload that is no multiple of 24 fails the
            // check above but is still read within its end.
            for (size_t o = 0; o + 24 <= p.payload.size(); o += 24) {
                const uint8_t* r = p.payload.data() + o;
                recs.push_back({p.code, rd32(r), rd32(r + 4), Bytes(r + 8, r + 16), rd32(r + 16),
                                rd32(r + 20)});
            }
        }
        out.clear();
        return recs;
    }
};

// The port goes in the high byte and the number in the low one: port 2, number 4 gives 0x204.
// Setting and query numbers are separate series, so the same code can mean different things under
// the two kinds.
uint16_t portCode(int port, int n) {
    return uint16_t(port << 8 | n);
}

// ---- Requests -----------------------------------------------------------------------------------

TEST(EmulatorRequests, ModuleQueriesAndSettings) {
    Harness h;
    EXPECT_EQ(h.query(0), le16(kDefaultFirmwareVersion));
    EXPECT_EQ(h.query(1), le32(0));
    EXPECT_EQ(h.query(2), Bytes{kDefaultInitPin});
    h.m.setFirmwareVersion(0x0A0B);
    h.m.setModuleStatus(0xA1B2C3D4);
    h.m.setInitPin(0);
    EXPECT_EQ(h.query(0), (Bytes{0x0B, 0x0A}));
    EXPECT_EQ(h.query(1), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_EQ(h.query(2), Bytes{0});

    h.set(0, {0x5A});
    h.set(1, le32(0x12345678));
    h.set(2, {1});
    EXPECT_EQ(h.m.led(), 0x5A);
    EXPECT_EQ(h.m.serialNumber(), 0x12345678u);
    EXPECT_EQ(h.m.qcLedFlag(), 1);
}

// Each port setting read back through its own query number, on the port set only.
TEST(EmulatorRequests, PortSettingsRoundTripPerPort) {
    struct Row {
        const char* name;
        int setN, queryN;
        Bytes defaults, value;
    };
    // 126 identifiers are the most one report can carry: 2 + 126 * 4 = 506 bytes, which with the
    // 6-byte header fills all 512.
    Bytes fullList = le16(126);
    for (uint32_t i = 0; i < 126; ++i)
        fullList = cat({fullList, le32(0x7000 - i)});
    // From BaudSP on, a value is read back under another number than it is set with: Filter is set
    // with 2 and queried with 4. A row that mixed the two up would address a different setting.
    const Row rows[] = {
        {"OPMode", 0, 0, le32(0), cat({le16(0x1234), le16(0xABCD)})},
        {"BaudSP", 1, 3, cat({le32(500000), le32(875)}), cat({le32(250000), le32(0x01020304)})},
        {"Filter", 2, 4, Bytes(9, 0), cat({{1}, le32(0x12345678), le32(0x9ABCDEF0)})},
        {"HWSendMode", 4, 5, {0}, {1}},
        {"WhiteListMode", 5, 6, {0}, {2}},
        {"BlackListMode", 6, 7, {0}, {1}},
        {"WhiteList", 7, 8, le16(0), idList({0x300, 0x100, 0x80000005})},
        {"BlackList", 8, 9, le16(0), fullList},
        {"BlackListEmptied", 8, 9, le16(0), le16(0)},
    };
    for (const Row& row : rows) {
        for (int port : {1, 2}) {
            SCOPED_TRACE(std::string(row.name) + " port " + std::to_string(port));
            // A new module for each row and port, since the first query expects defaults and an
            // earlier row may have changed the same setting.
            Harness h;
            // Maps 1 to 2 and 2 to 1.
            int other = 3 - port;
            EXPECT_EQ(h.query(portCode(port, row.queryN)), row.defaults);
            h.set(portCode(port, row.setN), row.value);
            EXPECT_EQ(h.query(portCode(port, row.queryN)), row.value);
            EXPECT_EQ(h.query(portCode(other, row.queryN)), row.defaults);
        }
    }
}

TEST(EmulatorRequests, StatusAndEepromBaudHaveTheirOwnMeanings) {
    Harness h;
    EXPECT_EQ(h.query(0x101), Bytes(12, 0));
    EXPECT_EQ(h.query(0x10A), le16(0));
    // BaudSP changes the running value only; BaudSPEEP is what a reset brings back.
    h.set(0x101, cat({le32(125000), le32(700)}));
    // Query 2 reads the EEPROM pair and query 3 the running one, so the setting just made must not
    // show here.
    EXPECT_EQ(h.query(0x102), cat({le32(kDefaultBitRate), le32(kDefaultSamplePoint)}));
    h.m.setBaudSPEEP(1, 1000000, 800);
    EXPECT_EQ(h.query(0x102), cat({le32(1000000), le32(800)}));
    EXPECT_EQ(h.query(0x103), cat({le32(125000), le32(700)}));
    EXPECT_EQ(h.query(0x202), cat({le32(kDefaultBitRate), le32(kDefaultSamplePoint)}));
}

TEST(EmulatorRequests, RefusesUnknownCodesAndBadLengths) {
    struct Row {
        const char* name;
        Bytes report;
        uint8_t error;
    };
    // The last three rows are about declared against present bytes. A list of 127 needs 2 + 127 *
    // 4 = 510 bytes but a report holds 506 after the header; the 10-byte report carries 4 of its
    // declared 8; and 507 is one more than fits, which is refused even though the query needs no
    // payload.
    const Row rows[] = {
        {"module query 3", report('$', 3, {}), kErrUnknownCommand},
        {"port query 11", report('$', 0x10B, {}), kErrUnknownCommand},
        {"port 3 query", report('$', 0x300, {}), kErrUnknownCommand},
        {"port 0 query 4", report('$', 0x004, {}), kErrUnknownCommand},
        {"module setting 3", report('#', 3, {1}), kErrUnknownCommand},
        {"port setting 9", report('#', 0x109, {1}), kErrUnknownCommand},
        {"port 3 setting", report('#', 0x304, {1}), kErrUnknownCommand},
        {"CANStatus has no setting n", report('#', 0x10A, {1, 2}), kErrUnknownCommand},
        {"unknown kind", report('X', 0, {}), kErrUnknownCommand},
        {"reply kind from the host", report('!', 0x100, {}), kErrUnknownCommand},
        {"LED without a byte", report('#', 0, {}), kErrBadLength},
        {"LED with two bytes", report('#', 0, {1, 2}), kErrBadLength},
        {"SN with three bytes", report('#', 1, {1, 2, 3}), kErrBadLength},
        {"OPMode as two 32-bit", report('#', 0x100, cat({le32(1), le32(2)})), kErrBadLength},
        {"Filter of 12 bytes", report('#', 0x202, Bytes(12, 1)), kErrBadLength},
        {"HWSendMsg of 16 bytes", report('#', 0x103, txRecord(0x100, 1)), kErrBadLength},
        {"list count 2 with one id", report('#', 0x107, cat({le16(2), le32(5)})), kErrBadLength},
        {"list count 0 with one id", report('#', 0x208, cat({le16(0), le32(5)})), kErrBadLength},
        {"list without a count", report('#', 0x108, {1}), kErrBadLength},
        {"list of 127 cut by the report",
         report('#', 0x107, cat({le16(127), Bytes(504, 1)}), 512, 510), kErrBadLength},
        {"BaudSP cut by a short report", report('#', 0x101, Bytes(8, 1), 10), kErrBadLength},
        {"query whose length runs past the report", report('$', 0x100, {}, 512, 507),
         kErrBadLength},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.send(row.report);
        ASSERT_EQ(h.out.size(), 1u);
        EXPECT_EQ(h.out[0].kind, kNegativeReply);
        // A refusal carries the code of the request, unknown codes included, so the expected value
        // is read from bytes 2 and 3 of the report itself.
        EXPECT_EQ(h.out[0].code, rd16(row.report.data() + 2));
        EXPECT_EQ(h.out[0].payload, Bytes{row.error});
        // A refused request must leave no partial change, so both ports are compared whole with a
        // fresh set of defaults.
        EXPECT_EQ(h.m.settings(1), PortSettings{});
        EXPECT_EQ(h.m.settings(2), PortSettings{});
        EXPECT_EQ(h.m.led(), 0);
        EXPECT_EQ(h.m.serialNumber(), kDefaultSerialNumber);
    }
}

TEST(EmulatorRequests, StreamPacketsAndShortReportsGetNoReply) {
    Harness h;
    // The codes include both frame directions, the two resets and one with no meaning here; none
    // of them is answered, not even with a refusal.
    for (int code : {0x00, 0x01, 0x10, 0x11, 0x55, 0xE0, 0xE1})
        h.send(kStream, code);
    h.send(Bytes{'$', 0, 0, 0, 0});  // shorter than a header
    h.m.receiveReport(nullptr, 512);
    EXPECT_TRUE(h.out.empty());
}

// ---- Frames on the bus --------------------------------------------------------------------------

TEST(EmulatorFrames, HostFramesReachTheOtherPortAsReceivedRecords) {
    Harness h;
    // The time is wider than 32 bits on purpose: a record's first trailer holds the low 32 bits of
    // the microsecond clock, so 0x100001234 must arrive as 0x1234.
    h.m.advance(0x100001234ull);
    // The three records are a standard frame with bytes past its DLC, an extended frame (bit 31)
    // and a remote frame (bit 30) that carries data it should not deliver.
    const Bytes frames = cat({
        txRecord(0x123, 3, {1, 2, 3, 4, 5, 6, 7, 8}),
        txRecord(0x80000000 | 0x1ABCDEF, 8, {9, 8, 7, 6, 5, 4, 3, 2}),
        txRecord(0x40000000 | 0x7FF, 2, {0xEE, 0xEE}),
    });
    h.send(kStream, 0, frames);
    std::vector<RxRecord> rx = h.received();
    ASSERT_EQ(rx.size(), 3u);
    const uint32_t ids[] = {0x123, 0x80000000 | 0x1ABCDEF, 0x40000000 | 0x7FF};
    const uint32_t dlcs[] = {3, 8, 2};
    const Bytes data[] = {{1, 2, 3, 0, 0, 0, 0, 0}, {9, 8, 7, 6, 5, 4, 3, 2}, Bytes(8, 0)};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rx[i].code, 0x11);
        EXPECT_EQ(rx[i].idWord, ids[i]);
        // The top byte of the DLC word tells where a frame came from, so the DLC itself has to be
        // compared without it.
        EXPECT_EQ(rx[i].dlcWord, dlcs[i] | uint32_t(kFromHost) << 24);
        EXPECT_EQ(rx[i].data, data[i]);  // nothing past the DLC, and a remote frame has no data
        EXPECT_EQ(rx[i].trailer1, 0x1234u);
        EXPECT_EQ(rx[i].trailer2, uint32_t(i));
    }
    std::vector<HostFrame> tx = h.m.transmitted(1);
    ASSERT_EQ(tx.size(), 3u);
    EXPECT_EQ(tx[2].idWord, ids[2]);
    EXPECT_EQ(tx[2].data[0], 0xEE);  // recorded as the host sent it
    EXPECT_EQ(h.m.transmittedCount(1), 3u);
    EXPECT_TRUE(h.m.transmitted(2).empty());
    // The first status word counts received frames and the second sent ones, so the same three
    // frames appear in different words for the two ports.
    EXPECT_EQ(h.query(0x101), cat({le32(0), le32(3), le32(0)}));
    EXPECT_EQ(h.query(0x201), cat({le32(3), le32(0), le32(0)}));

    h.out.clear();
    // Stream code 1 sends from port 2, and the frame comes back under 0x10, the receive code of
    // port 1. Code 0 above is the mirror case, from port 1 to 0x11.
    h.send(kStream, 1, txRecord(0x42, 1, {0x99}));
    rx = h.received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].code, 0x10);
    EXPECT_EQ(rx[0].trailer2, 0u);  // each port counts its own frames
    EXPECT_EQ(h.m.transmittedCount(2), 1u);
}

TEST(EmulatorFrames, ReceivingPortAppliesFilterAndLists) {
    const uint32_t ext = 0x80000000;
    struct Row {
        const char* name;
        std::vector<std::pair<int, Bytes>> settings;  // port setting n, payload
        std::vector<uint32_t> sent, expected;
    };
    // The filter payload is an enable byte, an identifier and a mask. Masked with 0x7F0, 0x12F and
    // the extended 0x1120 both give 0x120 and pass, while 0x130 gives 0x130 and 0x020 gives 0x020
    // and are dropped. Where an identifier is on both lists, the black list wins.
    const Row rows[] = {
        {"white list, identifier bits only",
         {{7, idList({0x100, 0x1ABCDEF, ext | 0x200})}, {5, {1}}},
         {0x100, 0x101, ext | 0x1ABCDEF, ext | 0x100, 0x40000000 | 0x100, 0x200},
         {0x100, ext | 0x1ABCDEF, ext | 0x100, 0x40000000 | 0x100, 0x200}},
        {"white list on and empty", {{5, {1}}}, {0x1, 0x2}, {}},
        {"white list set but off", {{7, idList({0x100})}}, {0x100, 0x200}, {0x100, 0x200}},
        {"black list", {{8, idList({0x200, 0x300})}, {6, {1}}}, {0x100, 0x200, 0x300}, {0x100}},
        {"white and black list",
         {{7, idList({0x100, 0x200})}, {5, {1}}, {8, idList({0x200})}, {6, {1}}},
         {0x100, 0x200, 0x300},
         {0x100}},
        {"filter",
         {{2, cat({{1}, le32(0x120), le32(0x7F0)})}},
         {0x123, 0x12F, 0x130, ext | 0x1120, 0x020},
         {0x123, 0x12F, ext | 0x1120}},
        {"filter off", {{2, cat({{0}, le32(0x120), le32(0x7F0)})}}, {0x130}, {0x130}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        // The settings go to port 2 because the frames are sent from port 1 and checked where they
        // arrive.
        for (const auto& [n, payload] : row.settings)
            h.set(portCode(2, n), payload);
        Bytes frames;
        for (uint32_t id : row.sent)
            frames = cat({frames, txRecord(id, 0)});
        h.out.clear();
        h.send(kStream, 0, frames);
        std::vector<uint32_t> got;
        for (const RxRecord& r : h.received())
            got.push_back(r.idWord);
        EXPECT_EQ(got, row.expected);
        PortCounters c = h.m.counters(2);
        EXPECT_EQ(c.received, row.expected.size());
        // Each frame sent is counted as either received or rejected, so the two counters add up to
        // the number sent.
        EXPECT_EQ(c.rejected, row.sent.size() - row.expected.size());
    }
}

TEST(EmulatorFrames, PacksAtMost21RecordsPerPacketInOrder) {
    Harness h;
    Bytes frames;
    // Thirty host records take 30 * 16 = 480 bytes and fit one report, but received records are 24
    // bytes: 21 of them and the header make 510, and a 22nd would pass 512. One report in
    // therefore gives two packets out.
    for (uint32_t i = 0; i < 30; ++i)
        frames = cat({frames, txRecord(0x100 + i, 8)});
    h.send(kStream, 1, frames);
    ASSERT_EQ(h.out.size(), 2u);
    EXPECT_EQ(h.out[0].payload.size(), 21u * 24);
    EXPECT_EQ(h.out[1].payload.size(), 9u * 24);
    std::vector<RxRecord> rx = h.received();
    ASSERT_EQ(rx.size(), 30u);
    for (uint32_t i = 0; i < 30; ++i) {
        EXPECT_EQ(rx[i].idWord, 0x100 + i);
        EXPECT_EQ(rx[i].trailer2, i);
    }

    h.m.streamFrames(2, 50);
    ASSERT_EQ(h.out.size(), 3u);
    EXPECT_EQ(h.out[0].payload.size(), 21u * 24);
    EXPECT_EQ(h.out[1].payload.size(), 21u * 24);
    EXPECT_EQ(h.out[2].payload.size(), 8u * 24);
    rx = h.received();
    for (uint32_t i = 0; i < 50; ++i) {
        EXPECT_EQ(rx[i].code, 0x11);
        EXPECT_EQ(rx[i].sequence(), i);
        // The second half of a generated frame's data is the bitwise complement of its sequence
        // number, so damaged data shows up without any outside reference.
        EXPECT_EQ(rd32(rx[i].data.data() + 4), ~i);
        EXPECT_EQ(rx[i].dlcWord, 8u | uint32_t(kFromGenerator) << 24);
    }
    EXPECT_EQ(h.m.nextSequence(2), 50u);
    // The generator's sequence is kept apart from the received-frame counter: port 1 has taken in
    // 30 host frames by now and its sequence is still 0.
    EXPECT_EQ(h.m.nextSequence(1), 0u);
}

TEST(EmulatorFrames, HwSendMessageFollowsPeriodAndCount) {
    Harness h;
    h.set(0x104, {1});
    h.out.clear();
    h.m.advance(500'000);
    EXPECT_TRUE(h.out.empty());  // no message set yet
    // Setting the message while the mode is on starts it at the next advance.
    h.set(0x103, cat({txRecord(0x555, 2, {0xAA, 0xBB}), le32(10), le32(3)}));
    h.out.clear();
    std::vector<uint32_t> stamps;
    // Times are in microseconds and the period in milliseconds. Steps of 5 ms against a period of
    // 10 ms leave every other advance without a frame while the message runs, and the later steps
    // show that it stops after three.
    for (uint64_t t = 1'000'000; t <= 1'100'000; t += 5'000) {
        h.m.advance(t);
        for (const RxRecord& r : h.received()) {
            EXPECT_EQ(r.code, 0x11);
            EXPECT_EQ(r.idWord, 0x555u);
            EXPECT_EQ(r.dlcWord, 2u | uint32_t(kFromHwSend) << 24);
            EXPECT_EQ(r.data, (Bytes{0xAA, 0xBB, 0, 0, 0, 0, 0, 0}));
            stamps.push_back(r.trailer1);
        }
    }
    // The first stamp is the time of the first advance after the message was set, not 500,000, the
    // module's time when the setting arrived.
    EXPECT_EQ(stamps, (std::vector<uint32_t>{1'000'000, 1'010'000, 1'020'000}));
    EXPECT_EQ(h.m.hwSentCount(1), 3u);
    EXPECT_EQ(h.query(0x105), Bytes{1});  // the mode stays on after the count is done
    EXPECT_EQ(h.query(0x101), cat({le32(0), le32(3), le32(0)}));

    // No limit: every 5 ms until the mode goes off.
    h.set(0x104, {0});
    h.set(0x103, cat({txRecord(0x80000000 | 0x1234, 0), le32(5), le32(0)}));
    h.set(0x104, {1});
    h.out.clear();
    for (uint64_t t = 2'000'000; t <= 2'050'000; t += 1'000)
        h.m.advance(t);
    // The first frame goes out at the start itself, so 50 ms at a 5 ms period gives 50 / 5 + 1 =
    // 11.
    EXPECT_EQ(h.received().size(), 11u);
    h.set(0x104, {0});
    h.out.clear();
    for (uint64_t t = 2'051'000; t <= 2'100'000; t += 1'000)
        h.m.advance(t);
    EXPECT_TRUE(h.out.empty());
}

// ---- Traffic generator --------------------------------------------------------------------------

class EmulatorTraffic : public ::testing::TestWithParam<uint64_t> {};

// 168,000 frames/s for one second of module time, merged with port 2's hardware send message:
// nothing lost, nothing out of order, timestamps never going back.
TEST_P(EmulatorTraffic, FullRateWithoutLossOrReordering) {
    // The step has to divide one second, or the last advance would stop short of t0 + 1,000,000
    // and the totals below would not be reached.
    const uint64_t step = GetParam();
    const uint64_t t0 = 7'000'000;
    Harness h;
    // The hardware send message starts 333 us earlier, so its frames fall between the steps.
    h.set(0x203, cat({txRecord(0x7E0, 8), le32(1), le32(0)}));
    h.set(0x204, {1});
    h.out.clear();
    h.m.advance(t0 - 333);
    ASSERT_EQ(h.received().size(), 1u);
    // The generator takes its starting point from the next advance, not from this call. Otherwise
    // the 333 us up to t0 would already yield about 55 frames and the empty check below would
    // fail.
    h.m.startTraffic(1, 168000, 0x80000000 | 0x18DAF110);
    h.m.advance(t0);
    ASSERT_TRUE(h.out.empty());
    // The counter starts at 1 because the hardware send frame taken out above was number 0 on this
    // port.
    uint32_t generated = 0, fromHw = 0, counter = 1, lastStamp = 0;
    for (uint64_t t = t0 + step; t <= t0 + 1'000'000; t += step) {
        h.m.advance(t);
        for (const RxRecord& r : h.received()) {
            ASSERT_EQ(r.code, 0x10);
            // Both sources share the receiving port's counter, so this check comes before they are
            // told apart; a gap from either one shows here.
            ASSERT_EQ(r.trailer2, counter++);
            ASSERT_GE(r.trailer1, lastStamp);
            ASSERT_LE(r.trailer1, t);
            lastStamp = r.trailer1;
            if (r.dlcWord >> 24 == kFromHwSend) {
                ++fromHw;
                continue;
            }
            ASSERT_EQ(r.idWord, 0x80000000 | 0x18DAF110);
            ASSERT_EQ(r.sequence(), generated++);
        }
    }
    EXPECT_EQ(generated, 168000u);
    EXPECT_EQ(fromHw, 1000u);
    // The 168,000th generated frame falls due exactly at the end of the second, after the last
    // hardware send frame at t0 + 999,667.
    EXPECT_EQ(lastStamp, t0 + 1'000'000);
    // The rate is held at the 16-bit maximum. About 169,000 frames arrived in that second, and a
    // wrapped value would look like a plausible lower rate.
    EXPECT_EQ(h.query(0x10A), le16(0xFFFF));  // more than 16 bits hold
    h.m.stopTraffic(1);
    h.set(0x204, {0});
    h.out.clear();
    h.m.advance(t0 + 1'500'000);
    EXPECT_TRUE(h.out.empty());
}

// At 168,000 frames/s a step of 125 us makes 21 generated frames, just one full packet, and a step
// of 1000 us makes 168, which must be split over several.
INSTANTIATE_TEST_SUITE_P(AdvanceStepUs, EmulatorTraffic, ::testing::Values(125, 1000));

TEST(EmulatorTrafficRate, FramesPerSecondAndBacklog) {
    Harness h;
    h.m.startTraffic(2, 1000);
    for (uint64_t t = 0; t <= 2'500'000; t += 1'000)
        h.m.advance(t);
    h.out.clear();
    EXPECT_EQ(h.query(0x20A), le16(1000));  // the second from 1 s to 2 s
    EXPECT_EQ(h.query(0x10A), le16(0));
    h.m.stopTraffic(2);
    h.m.advance(4'000'000);
    EXPECT_EQ(h.query(0x20A), le16(0));  // no frame in the last whole second

    // After a gap, what fell due more than a second ago is dropped; the sequence goes on.
    struct Gap {
        uint64_t from, to;
    };
    h.m.startTraffic(2, 1000);
    h.out.clear();
    // This advance sets the generator's starting point at 5 s, so the first gap is measured from a
    // known time.
    h.m.advance(5'000'000);
    // Read from the module because the port has generated frames before; the gaps are checked
    // relative to this number.
    uint32_t sequence = h.m.nextSequence(2);
    for (Gap gap :
         {Gap{5'000'000, 5'500'000}, Gap{5'500'000, 7'000'000}, Gap{7'000'000, 17'000'000}}) {
        SCOPED_TRACE(gap.to);
        h.m.advance(gap.to);
        std::vector<RxRecord> rx = h.received();
        // The gaps of 0.5, 1.5 and 10 seconds keep 500, 1000 and 1000 frames. For the second, the
        // first stamp is then 7,000,000 - 1,000,000 + 1000 = 6,001,000. Dropped frames use up no
        // sequence numbers.
        uint64_t kept = std::min<uint64_t>(gap.to - gap.from, 1'000'000) / 1000;
        ASSERT_EQ(rx.size(), kept);
        EXPECT_EQ(rx.front().trailer1, gap.to - kept * 1000 + 1000);
        EXPECT_EQ(rx.back().trailer1, gap.to);
        EXPECT_EQ(rx.front().sequence(), sequence);
        EXPECT_EQ(rx.back().sequence(), sequence + kept - 1);
        sequence += uint32_t(kept);
    }
}

// Traffic over many IDs takes them in turn, each frame's ID from its sequence number; the ID
// bits wrap within their width and the flags above them stay.
TEST(EmulatorTrafficIds, ConsecutiveIdentifiersInTurn) {
    struct Case {
        uint32_t idWord, idCount;
        std::vector<uint32_t> ids;
    };
    const std::vector<Case> cases = {
        {0x100, 3, {0x100, 0x101, 0x102, 0x100, 0x101}},
        {0x7FE, 3, {0x7FE, 0x7FF, 0x000, 0x7FE, 0x7FF}},
        {0x80000000 | 0x1FFFFFFF, 2,
         {0x80000000 | 0x1FFFFFFF, 0x80000000, 0x80000000 | 0x1FFFFFFF, 0x80000000,
          0x80000000 | 0x1FFFFFFF}},
        {0x123, 1, {0x123, 0x123, 0x123, 0x123, 0x123}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.m.startTraffic(2, 1000, c.idWord, 8, c.idCount);
        for (uint64_t t = 0; t <= 5'000; t += 1'000)
            h.m.advance(t);
        const std::vector<RxRecord> rx = h.received();
        ASSERT_EQ(rx.size(), c.ids.size()) << c.idWord;
        for (size_t i = 0; i < rx.size(); ++i) {
            EXPECT_EQ(rx[i].idWord, c.ids[i]) << c.idWord << " frame " << i;
            EXPECT_EQ(rx[i].sequence(), i);
        }
    }
}

// ---- The bus at its bit rate --------------------------------------------------------------------

// The time a frame occupies the wire: canbusload's worst case at the rate, in whole µs here.
uint64_t frameUs(uint32_t bitRate, bool extended, uint32_t dlc) {
    return (uint64_t(extended ? 80 + 10 * dlc : 55 + 10 * dlc) * 1'000'000 + bitRate - 1) / bitRate;
}

// More than the wire carries, from a generator (a node only the port hears): the frames go back
// to back, each its length in bits at the receiving port's rate after the one before, so a
// second carries no more than the rate allows; the sequence runs on unbroken. Under the rate,
// the generator's own spacing holds as with no bit rate.
TEST(EmulatorBus, AFrameTakesItsLengthInBitsAtThePortsRate) {
    struct Case {
        uint32_t bitRate;
        uint32_t idWord;
        uint8_t dlc;
        uint32_t offered;  // frames per second
    };
    const Case cases[] = {
        {125000, 0x123, 8, 10000},                  // 1080 us a frame: 925 a second
        {125000, 0x80000000 | 0x1ABCDE, 8, 10000},  // extended, 1280 us
        {500000, 0x80000000 | 0x1, 4, 168000},      // 240 us
        {1000000, 0x7FF, 8, 168000},                // 135 us
        {125000, 0x123, 8, 100},                    // under the rate: every 10 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.bitRate << " bit/s, ID word " << std::hex << c.idWord << std::dec
                     << ", DLC " << int(c.dlc) << ", " << c.offered << "/s");
        Harness h(BusTiming::BitRate);
        h.set(0x201, cat({le32(c.bitRate), le32(875)}));
        h.out.clear();
        const bool extended = (c.idWord & 0x80000000) != 0;
        const uint64_t wire = frameUs(c.bitRate, extended, c.dlc);
        const uint64_t t0 = 3'000'000;
        h.m.startTraffic(2, c.offered, c.idWord, c.dlc);
        h.m.advance(t0);
        std::vector<RxRecord> rx;
        for (uint64_t t = t0 + 1000; t <= t0 + 1'000'000; t += 1000) {
            h.m.advance(t);
            for (const RxRecord& r : h.received()) {
                ASSERT_LE(r.trailer1, t) << "delivered before it left the wire";
                rx.push_back(r);
            }
        }
        ASSERT_FALSE(rx.empty());
        const uint64_t spacing = std::max<uint64_t>(wire, 1'000'000 / c.offered);
        for (size_t i = 0; i < rx.size(); ++i) {
            ASSERT_EQ(rx[i].sequence(), i);
            ASSERT_EQ(rx[i].idWord, c.idWord);
            if (i) {
                ASSERT_GE(rx[i].trailer1 - rx[i - 1].trailer1 + 1, spacing) << i;
            }
        }
        // A second of module time holds no more than the rate allows, and no less: the bus is
        // kept busy or the generator gets its every frame.
        const uint64_t most = 1'000'000 / spacing;
        EXPECT_LE(rx.size(), most);
        EXPECT_GE(rx.size() + 2, most);
        EXPECT_EQ(h.m.counters(2).received, rx.size());
    }
}

// The host outpaces the bus: its frames wait in the module's queue and go out one wire time
// apart, stamped as they end; what the queue cannot hold is lost, and only the frames put on the
// bus count as transmitted. A frame from the other port's hardware send shares the wire.
TEST(EmulatorBus, HostFramesWaitForTheWireAndAFullQueueLosesTheRest) {
    Harness h(BusTiming::BitRate);
    h.set(0x101, cat({le32(125000), le32(875)}));
    h.m.advance(1'000'000);
    h.out.clear();
    constexpr uint32_t kSent = 300;
    for (uint32_t i = 0; i < kSent; i += 30) {
        Bytes frames;
        for (uint32_t k = i; k < i + 30; ++k)
            frames = cat({frames, txRecord(k, 8, le32(k))});
        h.send(kStream, 0, frames);
    }
    EXPECT_TRUE(h.out.empty()) << "nothing is received before it has crossed the wire";
    EXPECT_EQ(h.m.transmittedCount(1), kSent);
    EXPECT_EQ(h.m.hostFramesLost(1), kSent - kTxQueueFrames);
    const uint64_t wire = frameUs(125000, false, 8);
    std::vector<RxRecord> rx;
    for (uint64_t t = 1'000'000; t <= 1'500'000; t += 700) {
        h.m.advance(t);
        for (const RxRecord& r : h.received()) {
            ASSERT_LE(r.trailer1, t);
            rx.push_back(r);
        }
    }
    ASSERT_EQ(rx.size(), kTxQueueFrames);
    for (uint32_t i = 0; i < rx.size(); ++i) {
        ASSERT_EQ(rx[i].idWord, i) << "in the order sent";
        ASSERT_EQ(rx[i].dlcWord, 8u | uint32_t(kFromHost) << 24);
        ASSERT_EQ(rx[i].trailer1, 1'000'000 + (i + 1) * wire) << i;
    }
    EXPECT_EQ(h.m.counters(1).transmitted, kTxQueueFrames);
    EXPECT_EQ(h.m.counters(2).received, kTxQueueFrames);

    // The hardware send message of port 1 every millisecond, more than the wire carries, and
    // host frames on the same wire: they never overlap, together they keep to the rate, and
    // the host's lower identifier wins the wire whenever both wait for it.
    h.set(0x103, cat({txRecord(0x7E0, 8), le32(1), le32(0)}));
    h.set(0x104, {1});
    h.out.clear();
    rx.clear();
    for (uint64_t t = 2'000'000; t <= 3'000'000; t += 1000) {
        if (t % 10'000 == 0) h.send(kStream, 0, txRecord(0x55, 8));
        h.m.advance(t);
        for (const RxRecord& r : h.received())
            rx.push_back(r);
    }
    size_t fromHost = 0;
    for (size_t i = 1; i < rx.size(); ++i) {
        fromHost += rx[i].dlcWord >> 24 == kFromHost;
        ASSERT_GE(rx[i].trailer1 - rx[i - 1].trailer1 + 1, wire) << i;
    }
    EXPECT_LE(rx.size(), 1'000'000 / wire + 1);
    EXPECT_GE(fromHost, 95u) << "host frames wait for the wire, they are not crowded out";
}

// BusTiming::Unlimited, set while frames wait, sends them at the next advance.
TEST(EmulatorBus, TurningUnlimitedSendsWhatWaits) {
    Harness h(BusTiming::BitRate);
    h.m.advance(1'000'000);
    h.send(kStream, 0, cat({txRecord(1, 0), txRecord(2, 0)}));
    h.m.streamFrames(1, 3);
    EXPECT_TRUE(h.out.empty());
    EXPECT_EQ(h.m.nextDueUs(), 0u) << "due at the next advance";
    h.m.setBusTiming(BusTiming::Unlimited);
    h.m.advance(1'000'000);
    std::vector<RxRecord> rx = h.received();
    ASSERT_EQ(rx.size(), 5u);
    EXPECT_EQ(h.m.nextDueUs(), Module::kNever) << "nothing left to do";
}

// ---- Resets and test controls -------------------------------------------------------------------

TEST(EmulatorControls, ResetsRestoreDefaultsAndKeepTheSerialNumber) {
    Harness h;
    h.set(1, le32(0x2A));
    h.set(0, {3});
    h.set(0x100, cat({le16(1), le16(2)}));
    h.set(0x101, cat({le32(125000), le32(700)}));
    h.set(0x107, idList({0x100}));
    h.set(0x105, {1});
    h.set(0x103, cat({txRecord(0x555, 0), le32(1), le32(0)}));
    h.set(0x104, {1});
    // Sent from port 2 so that port 1 has a non-zero received count for the reset to clear.
    h.send(kStream, 1, txRecord(0x1, 0));
    h.m.setBaudSPEEP(1, 250000, 800);
    h.out.clear();

    h.send(kStream, 0xE0);
    EXPECT_TRUE(h.out.empty());
    EXPECT_EQ(h.m.resetCount(), 1u);
    EXPECT_EQ(h.m.watchdogResetCount(), 0u);
    PortSettings expected;
    // The running baud pair is reloaded from the EEPROM pair, so the 125000 and 700 set above give
    // way to 250000 and 800 and not to the built-in defaults.
    expected.baudSP[0] = expected.baudSPEEP[0] = 250000;
    expected.baudSP[1] = expected.baudSPEEP[1] = 800;
    EXPECT_EQ(h.m.settings(1), expected);
    EXPECT_EQ(h.m.counters(1), PortCounters{});
    EXPECT_EQ(h.m.led(), 0);
    EXPECT_EQ(h.m.serialNumber(), 0x2Au);
    // The message had a period of 1 ms and no limit, so had it survived the reset, this second
    // would be full of its frames.
    h.m.advance(1'000'000);
    EXPECT_TRUE(h.out.empty());  // the hardware send message is gone

    h.send(kStream, 1, txRecord(0x2, 0));
    std::vector<RxRecord> rx = h.received();
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx[0].trailer2, 0u);

    h.send(kStream, 0xE1);
    h.send(kStream, 0xE1);
    EXPECT_TRUE(h.out.empty());
    // The two reset codes have separate counters, so the watchdog resets leave this one at 1.
    EXPECT_EQ(h.m.resetCount(), 1u);
    EXPECT_EQ(h.m.watchdogResetCount(), 2u);
}

TEST(EmulatorControls, RefusingAndNotAnswering) {
    Harness h;
    h.m.refuseNext(5);
    Packet p = h.ask(kSetting, 0, {7});
    EXPECT_EQ(p.kind, kNegativeReply);
    EXPECT_EQ(p.payload, Bytes{5});
    EXPECT_EQ(h.m.led(), 0);  // a refused setting is not carried out
    h.set(0, {7});
    EXPECT_EQ(h.m.led(), 7);

    // Error code 0 is still a refusal, so whether one is pending cannot be judged from the code
    // being non-zero.
    h.m.refuseNext(0);
    p = h.ask(kQuery, 0);
    EXPECT_EQ(p.kind, kNegativeReply);
    EXPECT_EQ(p.payload, Bytes{0});

    h.m.setAnswering(false);
    h.m.refuseNext(9);
    h.out.clear();
    h.send(kSetting, 0, {8});
    h.send(kQuery, 0);
    EXPECT_TRUE(h.out.empty());
    // A setting that arrives while the module does not answer is not carried out either, so the 8
    // has no effect.
    EXPECT_EQ(h.m.led(), 7);
    h.send(kStream, 0, txRecord(0x1, 0));  // frames still flow
    EXPECT_EQ(h.received().size(), 1u);
    h.m.setAnswering(true);
    EXPECT_EQ(h.ask(kQuery, 0).payload, Bytes{9});  // the refusal waited
    EXPECT_EQ(h.query(0), le16(kDefaultFirmwareVersion));
}

TEST(EmulatorControls, InjectAndObserve) {
    std::vector<Bytes> sunk;
    Module m([&](const uint8_t* d, size_t n) { sunk.emplace_back(d, d + n); });
    // Longer than a report, so that the second injection shows the cut at 512 bytes.
    Bytes raw(600);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = uint8_t(i * 7);
    m.injectPacket(raw.data(), 3);
    m.injectPacket(raw.data(), raw.size());
    ASSERT_EQ(sunk.size(), 2u);
    EXPECT_EQ(sunk[0], Bytes(raw.begin(), raw.begin() + 3));  // as it stands, no header check
    EXPECT_EQ(sunk[1], Bytes(raw.begin(), raw.begin() + 512));

    std::vector<Bytes> seen;
    m.setObserver([&](const uint8_t* d, size_t n) { seen.emplace_back(d, d + n); });
    Bytes q = report(kQuery, 0x10A, {});
    Bytes s = report(kStream, 0xE1, {}, 6);
    m.receiveReport(q.data(), q.size());
    m.receiveReport(s.data(), s.size());
    // The observer gets reports as they came in, with their own lengths, including the 6-byte
    // stream report that draws no reply.
    EXPECT_EQ(seen, (std::vector<Bytes>{q, s}));
}

// Arbitrary reports must never take the model outside its buffers (ASan watches the reads) and
// every packet it sends must be whole; each request-kind report gets exactly one reply.
TEST(EmulatorRobustness, ArbitraryReports) {
    // A fixed seed makes the run repeatable, so the report number in a failure message leads back
    // to the same bytes.
    std::mt19937 rng(20240611);
    const uint8_t kinds[] = {'$', '#', ':', '!', '?', 0, 0xFF};
    const uint16_t codes[] = {0,     1,     2,     3,     0x100, 0x101, 0x103, 0x104, 0x107, 0x108,
                              0x109, 0x10A, 0x10B, 0x202, 0x207, 0x208, 0x2FF, 0xE0,  0xE1,  0x10};
    Harness h;
    h.m.startTraffic(1, 50000);
    for (int i = 0; i < 20000; ++i) {
        // Three in four lengths range up to 519, past a full report; the rest lie between 0 and 7,
        // around the header size.
        size_t length = rng() % 4 ? rng() % 520 : rng() % 8;
        Bytes r(length);
        for (uint8_t& b : r)
            b = uint8_t(rng());
        if (length >= 6) {
            r[0] = kinds[rng() % std::size(kinds)];
            if (rng() % 8) wr16(r.data() + 2, codes[rng() % std::size(codes)]);
            // Half of the reports get a declared length near their real one, from 0 to length + 3.
            // Since only length - 6 bytes can follow the header, both fitting and overlong values
            // occur.
            if (rng() % 2) wr16(r.data() + 4, uint16_t(rng() % (length + 4)));
            if (r[0] == '#' && rng() % 2 && length >= 8)  // ID lists with plausible counts
                wr16(r.data() + 6, uint16_t((rd16(r.data() + 4) - 2) / 4 + rng() % 3 - 1));
        }
        h.out.clear();
        h.m.receiveReport(r.empty() ? nullptr : r.data(), r.size());
        size_t replies = 0;
        for (const Packet& p : h.out)
            replies += p.kind == '!' || p.kind == '?';
        // Any full header whose kind is not the stream kind counts as a request, reply kinds and
        // unknown ones included, because those are refused and not ignored.
        bool request = length >= 6 && r[0] != ':';
        ASSERT_EQ(replies, request ? 1u : 0u) << "report " << i;
        if (i % 16 == 0) h.m.advance(uint64_t(i) * 100);
    }
}

// ---- Runner -------------------------------------------------------------------------------------

// A runner thread streaming while another thread asks: every query answered, no frame lost, and
// every stamp taken from the runner's clock while it ran.
TEST(EmulatorRunner, DrivesTheModuleFromItsOwnThread) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RxRecord> frames;
    size_t replies = 0;
    Module m([&](const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        if (d[0] == kStream) {
            for (size_t o = 6; o + 24 <= n; o += 24)
                frames.push_back({rd16(d + 2), rd32(d + o), rd32(d + o + 4),
                                  Bytes(d + o + 8, d + o + 16), rd32(d + o + 16),
                                  rd32(d + o + 20)});
        } else if (d[0] == kPositiveReply) {
            ++replies;
        }
        cv.notify_all();
    });
    m.setBusTiming(BusTiming::Unlimited);  // 20,000 frames/s, more than 500 kbit/s carry
    m.startTraffic(2, 20000);
    const uint64_t before = Runner::nowUs();
    size_t asked = 0;
    {
        Runner runner(m, 250);
        Bytes q = report(kQuery, 0x201, {});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::unique_lock<std::mutex> lock(mu);
        while (frames.size() < 4000 && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            m.receiveReport(q.data(), q.size());
            ++asked;
            lock.lock();
            cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return frames.size() >= 4000; });
        }
        ASSERT_GE(frames.size(), 4000u) << "the runner does not stream";
    }
    const uint64_t after = Runner::nowUs();
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(replies, asked);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].code, 0x11);
        ASSERT_EQ(frames[i].sequence(), i);
        ASSERT_LE(uint32_t(frames[i].trailer1 - uint32_t(before)), after - before);
    }
}

// An idle module is not advanced: the runner sleeps until work is scheduled, then serves it
// as before, and stamps what comes while it slept with the time it came.
TEST(EmulatorRunner, SleepsWhileIdleAndWakesForWork) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<RxRecord> frames;
    Module m([&](const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> lock(mu);
        if (d[0] == kStream)
            for (size_t o = 6; o + 24 <= n; o += 24)
                frames.push_back({rd16(d + 2), rd32(d + o), rd32(d + o + 4),
                                  Bytes(d + o + 8, d + o + 16), rd32(d + o + 16),
                                  rd32(d + o + 20)});
        cv.notify_all();
    });
    auto waitFor = [&](size_t count) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= count; });
    };
    Runner runner(m);
    // Idle for 300 ms: a runner that woke every millisecond would advance some 300 times.
    const auto idleUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < idleUntil)
        std::this_thread::sleep_until(idleUntil);
    EXPECT_LE(runner.advances(), 3u);

    // A host frame wakes it and crosses the wire (500 kbit/s: 270 us); its stamp is the time it
    // came, although the module was last advanced 300 ms before.
    const uint64_t sentUs = Runner::nowUs();
    Bytes r = report(kStream, 0, txRecord(0x321, 8));
    m.receiveReport(r.data(), r.size());
    ASSERT_TRUE(waitFor(1)) << "the runner did not wake for the frame";
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(frames[0].idWord, 0x321u);
        EXPECT_GE(frames[0].trailer1 - uint32_t(sentUs), 270u);
        EXPECT_LE(frames[0].trailer1 - uint32_t(sentUs), 200'000u);
    }

    // The generator started while it sleeps: it runs, one advance a period at most.
    const uint64_t before = runner.advances();
    const uint64_t t0 = Runner::nowUs();
    m.startTraffic(2, 2000);
    ASSERT_TRUE(waitFor(1 + 200)) << "the runner did not wake for the generator";
    m.stopTraffic(2);
    const uint64_t elapsedMs = (Runner::nowUs() - t0) / 1000;
    EXPECT_LE(runner.advances() - before, elapsedMs + 2);
}

}  // namespace
}  // namespace talvo::emu
