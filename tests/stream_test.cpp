// Frame streaming: what the receive rings keep and hand out, and how the transmit pump packs the
// transmit rings into reports.
#include <cstring>
#include <vector>

#include "fixture.h"
#include "frame/slots.h"
#include "stream/transmit.h"
#include "transport/exchange.h"
#include "transport/packet.h"

namespace talvo::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes rxRecord(uint32_t idWord, uint32_t dlcWord, uint8_t dataSeed, uint32_t t1 = 0,
               uint32_t t2 = 0) {
    Bytes r(24, 0);
    wr32(r.data(), idWord);
    wr32(r.data() + 4, dlcWord);
    for (int i = 0; i < 8; ++i)
        r[size_t(8 + i)] = uint8_t(dataSeed + i);
    wr32(r.data() + 16, t1);
    wr32(r.data() + 20, t2);
    return r;
}

struct RxFrame {
    uint32_t status;
    uint8_t high = 0xEE, ext = 0xEE, rtr = 0xEE, dlc = 0xEE;
    uint32_t id = 0xEEEEEEEE, t1 = 0xEEEEEEEE, t2 = 0xEEEEEEEE;
    uint8_t data[12];
};

class StreamTest : public SimTest {
  protected:
    void SetUp() override {
        dev = &addModule(1);
        d = open(1);
    }
    // One ':' packet from the module, as the reader thread would hand it over.
    void stream(uint8_t port, const Bytes& payload, int lengthField = -1) {
        uint8_t packet[512] = {};
        putHeader(packet, kStream, uint16_t(0x10 + port - 1),
                  uint16_t(lengthField < 0 ? int(payload.size()) : lengthField));
        if (!payload.empty())
            std::memcpy(packet + 6, payload.data(), std::min<size_t>(payload.size(), 506));
        handleReport(d, packet);
    }
    void streamRecords(uint8_t port, uint32_t count) {
        Bytes payload;
        for (uint32_t i = 0; i < count; ++i) {
            Bytes r = rxRecord(i, 8, uint8_t(i));
            payload.insert(payload.end(), r.begin(), r.end());
            if ((i + 1) % 21 == 0 || i + 1 == count) {
                stream(port, payload);
                payload.clear();
            }
        }
    }
    uint32_t count(uint8_t port) {
        uint32_t n = 0xDEAD;
        EXPECT_EQ(TALVO_GetCANRxMsgCount(d, port, &n), 0u);
        return n;
    }
    RxFrame take(uint8_t port) {
        RxFrame f;
        std::memset(f.data, 0xEE, sizeof f.data);
        f.status = TALVO_GetCANRxMsg(d, port, &f.high, &f.ext, &f.id, &f.rtr, &f.dlc, f.data, &f.t1,
                                     &f.t2);
        return f;
    }
    sim::VirtualDevice* dev = nullptr;
    uint16_t d = 0;
};

// ---- Receive ----------------------------------------------------------------------------------

TEST_F(StreamTest, EmptyRingCountsZeroAndWritesNothing) {
    EXPECT_EQ(count(1), 0u);
    RxFrame f = take(1);
    EXPECT_EQ(f.status, uint32_t(TALVO_ErrRxEmpty));
    EXPECT_EQ(f.id, 0xEEEEEEEEu);
    EXPECT_EQ(f.dlc, 0xEE);
    EXPECT_EQ(f.data[0], 0xEE);
}

TEST_F(StreamTest, RecordIsDecodedField) {
    struct {
        uint32_t idWord, dlcWord;
        uint8_t ext, rtr, dlc;
        uint32_t id, high;
        int dataBytes;
    } cases[] = {
        {0x00012345, 0x00000008, 0, 0, 8, 0x12345, 0, 8},  // standard: all 29 bits, not cut to 11
        {0x9FFFFFFF, 0xAB000003, 1, 0, 3, 0x1FFFFFFF, 0xAB, 3},
        {0x60000100, 0x0000000C, 0, 1, 12, 0x100, 0, 8},  // bit 29 ignored; DLC 12, 8 bytes
        {0xC0000000, 0xFFFFFFF0, 1, 1, 0, 0, 0xFF, 0},    // bits 4-23 of the DLC word ignored
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.idWord);
        stream(1, rxRecord(c.idWord, c.dlcWord, 0x40, 0x11223344, 0x55667788));
        RxFrame f = take(1);
        ASSERT_EQ(f.status, 0u);
        EXPECT_EQ(f.ext, c.ext);
        EXPECT_EQ(f.rtr, c.rtr);
        EXPECT_EQ(f.dlc, c.dlc);
        EXPECT_EQ(f.id, c.id);
        EXPECT_EQ(f.high, c.high);
        EXPECT_EQ(f.t1, 0x11223344u);
        EXPECT_EQ(f.t2, 0x55667788u);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(f.data[i], i < c.dataBytes ? 0x40 + i : 0xEE) << "data byte " << i;
    }
}

TEST_F(StreamTest, RingHoldsOneRecordLessThanItsStorage) {
    streamRecords(1, 102398);
    ASSERT_EQ(count(1), 102398u);
    stream(1, Bytes(48, 1));  // two records: do not fit, dropped whole
    EXPECT_EQ(count(1), 102398u);
    stream(1, Bytes(24, 2));  // one record: fits exactly
    EXPECT_EQ(count(1), 102399u);
    stream(1, Bytes(1, 3));  // a full ring drops everything
    EXPECT_EQ(g_buffers[d].rx[0].used, 102399u * 24);
    EXPECT_EQ(count(2), 0u) << "port 2 has a ring of its own";
    // Bytes leave in the order they came: the first record is the first one streamed.
    RxFrame f = take(1);
    EXPECT_EQ(f.id, 0u);
    EXPECT_EQ(take(1).id, 1u);
}

TEST_F(StreamTest, PayloadsAreBytesNotRecords) {
    Bytes two = rxRecord(0x111, 8, 0x10);
    Bytes second = rxRecord(0x222, 8, 0x20);
    two.insert(two.end(), second.begin(), second.end());
    stream(2, Bytes(two.begin(), two.begin() + 30));  // a record and 6 bytes of the next
    EXPECT_EQ(count(2), 1u);
    EXPECT_EQ(take(2).id, 0x111u);
    EXPECT_EQ(take(2).status, uint32_t(TALVO_ErrRxEmpty));
    stream(2, Bytes(two.begin() + 30, two.end()));
    RxFrame f = take(2);
    ASSERT_EQ(f.status, 0u);
    EXPECT_EQ(f.id, 0x222u);
    EXPECT_EQ(f.data[7], 0x27);
}

TEST_F(StreamTest, RecordAcrossTheEndOfTheStorageComesOutWhole) {
    // Move both offsets close to the end of the storage, as a long run of traffic would.
    RxRing& ring = g_buffers[d].rx[0];
    {
        std::lock_guard lock(g_buffers[d].rxLock[0]);
        ring.readOffset = ring.writeOffset = RxRing::kCapacity - 10;
    }
    stream(1, rxRecord(0x1ABCDEF, 5, 0x61, 7, 9));
    EXPECT_EQ(ring.writeOffset, 14u);
    EXPECT_EQ(count(1), 1u);
    RxFrame f = take(1);
    EXPECT_EQ(f.id, 0x1ABCDEFu);
    EXPECT_EQ(f.dlc, 5);
    EXPECT_EQ(f.data[4], 0x65);
    EXPECT_EQ(f.t2, 9u);
    EXPECT_EQ(count(1), 0u);
}

TEST_F(StreamTest, PacketsThatAddNothing) {
    stream(1, {});
    stream(1, Bytes(24, 1), 507);  // a length past the report: the packet is dropped whole
    stream(1, Bytes(24, 1), 0xFFFF);
    uint8_t other[512] = {};
    putHeader(other, kStream, 0x12, 24);  // not a receive code
    handleReport(d, other);
    EXPECT_EQ(count(1), 0u);
    EXPECT_EQ(count(2), 0u);
}

TEST_F(StreamTest, ClearEmptiesOnePortOnly) {
    streamRecords(1, 5);
    streamRecords(2, 3);
    ASSERT_EQ(TALVO_ClearCANRxBuf(d, 1), 0u);
    EXPECT_EQ(count(1), 0u);
    EXPECT_EQ(count(2), 3u);
    streamRecords(1, 2);
    EXPECT_EQ(count(1), 2u) << "frames after a clear are kept";
}

TEST_F(StreamTest, ReopenedSlotStartsEmpty) {
    streamRecords(1, 4);
    ASSERT_EQ(TALVO_CloseDevice(d), 0u);
    d = open(1);
    EXPECT_EQ(count(1), 0u);
}

// ---- Transmit ---------------------------------------------------------------------------------

// The writer takes a report and then waits for its write, which is held: it calls no pump
// meanwhile, so the rings fill and the test may run the pump itself.
class TransmitTest : public StreamTest {
  protected:
    void stopDraining() {
        dev->setWritesHeld(true);
        uint8_t b = 0;
        ASSERT_EQ(sendReport(d, &b, 1), 0u);
        ASSERT_TRUE(dev->waitForWrites(1, 2000));
        dev->clearWrites();
    }
    void resumeDraining() {
        dev->setWritesHeld(false);
        dev->completeHeldWrite();
    }
    uint32_t put(uint8_t port, uint32_t id) {
        uint8_t data[8] = {uint8_t(id), uint8_t(id >> 8)};
        return TALVO_SetCANTxMsg(d, port, 0, id, 0, 2, data);
    }
    // The stream reports written, as (code, identifiers of their records).
    std::vector<std::pair<uint16_t, std::vector<uint32_t>>> streamed() {
        std::vector<std::pair<uint16_t, std::vector<uint32_t>>> out;
        for (const sim::WrittenReport& w : dev->writes()) {
            const uint8_t* p = w.packet();
            if (p[0] != kStream) continue;
            std::vector<uint32_t> ids;
            for (uint16_t i = 0; i < rd16(p + 4) / 16; ++i)
                ids.push_back(rd32(p + 6 + 16 * i));
            out.push_back({rd16(p + 2), ids});
        }
        return out;
    }
    static std::vector<uint32_t> range(uint32_t from, uint32_t n) {
        std::vector<uint32_t> v(n);
        for (uint32_t i = 0; i < n; ++i)
            v[i] = from + i;
        return v;
    }
};

TEST_F(TransmitTest, RingTakes127FramesAndRoomComesBackAfterAPump) {
    stopDraining();
    for (uint32_t i = 0; i < 127; ++i)
        ASSERT_EQ(put(1, i), 0u) << i;
    EXPECT_EQ(put(1, 127), uint32_t(TALVO_ErrTxFull));
    EXPECT_EQ(put(2, 1), 0u) << "port 2 has a ring of its own";
    transmitPump(d);
    for (uint32_t i = 0; i < 30; ++i)
        ASSERT_EQ(put(2, 100 + i), 0u);
    transmitPump(d);  // port 2 now, in turn
    for (uint32_t i = 0; i < 30; ++i)
        ASSERT_EQ(put(1, 200 + i), 0u) << i;
    EXPECT_EQ(put(1, 999), uint32_t(TALVO_ErrTxFull));
}

TEST_F(TransmitTest, FortyFramesGoOutAs480And160Bytes) {
    stopDraining();
    g_buffers[d].lastServedPort = 0;  // the writer's field: set while the writer is stuck
    for (uint32_t i = 0; i < 40; ++i)
        ASSERT_EQ(put(1, i), 0u);
    resumeDraining();
    ASSERT_TRUE(waitUntil([&] { return streamed().size() >= 2; }));
    auto s = streamed();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0], std::make_pair(uint16_t(0), range(0, 30)));
    EXPECT_EQ(s[1], std::make_pair(uint16_t(0), range(30, 10)));
    sim::WrittenReport first = dev->writes()[0];
    EXPECT_EQ(rd16(first.packet() + 4), 480);
    EXPECT_TRUE(std::all_of(first.bytes.begin() + 1 + 486, first.bytes.end(),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(g_buffers[d].lastServedPort, 1);
}

TEST_F(TransmitTest, BothPortsAreServedInTurn) {
    // The field is the writer's: it is set only once the writer is stuck on a held write, and
    // calls the transmit pump no more until the write ends.
    stopDraining();
    g_buffers[d].lastServedPort = 0;
    for (uint32_t i = 0; i < 60; ++i) {
        ASSERT_EQ(put(1, i), 0u);
        ASSERT_EQ(put(2, 0x400 + i), 0u);
    }
    resumeDraining();
    ASSERT_TRUE(waitUntil([&] { return streamed().size() >= 4; }));
    auto s = streamed();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0], std::make_pair(uint16_t(0), range(0, 30)));
    EXPECT_EQ(s[1], std::make_pair(uint16_t(1), range(0x400, 30)));
    EXPECT_EQ(s[2], std::make_pair(uint16_t(0), range(30, 30)));
    EXPECT_EQ(s[3], std::make_pair(uint16_t(1), range(0x400 + 30, 30)));
}

TEST_F(TransmitTest, PortChoiceFollowsTheLastServed) {
    stopDraining();
    struct {
        uint8_t lastServed;
        int port1, port2;  // records waiting
        uint8_t served;    // 0: nothing queued
        uint8_t lastServedAfter;
    } cases[] = {
        {0, 1, 1, 1, 1}, {0, 0, 1, 2, 2}, {0, 0, 0, 0, 0}, {1, 1, 1, 2, 2}, {1, 1, 0, 1, 1},
        {1, 0, 0, 0, 1}, {2, 1, 1, 1, 1}, {2, 0, 1, 2, 2}, {2, 0, 0, 0, 2},
    };
    ReportQueue& queue = g_channels[d].queue;
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "last " << int(c.lastServed) << " p1 " << c.port1 << " p2 " << c.port2);
        TALVO_ClearCANTxBuf(d, 1);
        TALVO_ClearCANTxBuf(d, 2);
        {
            // The stuck writer does not touch the queue; start each case with it empty.
            std::lock_guard lock(g_channels[d].queueLock);
            queue.enqueueCount = queue.sendCount = 0;
            queue.pending = 0;
        }
        g_buffers[d].lastServedPort = c.lastServed;
        for (int i = 0; i < c.port1; ++i)
            put(1, 1);
        for (int i = 0; i < c.port2; ++i)
            put(2, 2);
        transmitPump(d);
        std::lock_guard lock(g_channels[d].queueLock);
        ASSERT_EQ(queue.enqueueCount, c.served ? 1u : 0u);
        if (c.served) {
            EXPECT_EQ(rd16(queue.buffers[0] + 1 + 2), c.served - 1);
        }
        EXPECT_EQ(g_buffers[d].lastServedPort, c.lastServedAfter);
    }
}

TEST_F(TransmitTest, ClearedFramesAreNeverSent) {
    stopDraining();
    for (uint32_t i = 0; i < 50; ++i)
        ASSERT_EQ(put(1, i), 0u);
    ASSERT_EQ(TALVO_ClearCANTxBuf(d, 1), 0u);
    for (uint32_t i = 0; i < 127; ++i)
        ASSERT_EQ(put(1, 1000 + i), 0u) << i;
    resumeDraining();
    ASSERT_TRUE(waitUntil([&] {
        uint32_t n = 0;
        for (auto& s : streamed())
            n += uint32_t(s.second.size());
        return n >= 127;
    }));
    std::vector<uint32_t> ids;
    for (auto& s : streamed())
        ids.insert(ids.end(), s.second.begin(), s.second.end());
    EXPECT_EQ(ids, range(1000, 127));
}

// While the latest write failed, every put reports it, and the frame is stored all the same.
TEST_F(TransmitTest, WriteFailureIsReportedUntilAWriteCompletes) {
    dev->setWritesFail(true);
    ASSERT_EQ(put(1, 1), 0u);
    ASSERT_TRUE(waitUntil([&] { return g_channels[d].writeError.load() != 0; }));
    // The next write starts but does not end: the failure stays reported, nothing drains.
    dev->setWritesFail(false);
    dev->setWritesHeld(true);
    uint8_t b = 0;
    ASSERT_EQ(sendReport(d, &b, 1), 0u);
    ASSERT_TRUE(dev->waitForWrites(1, 2000));
    for (uint32_t i = 0; i < 127; ++i)
        ASSERT_EQ(put(2, i), uint32_t(TALVO_ErrWriteFailed)) << i;
    EXPECT_EQ(put(2, 127), uint32_t(TALVO_ErrWriteFailed)) << "takes precedence over a full ring";
    EXPECT_EQ(g_buffers[d].tx[1].used, 127u * 16);
    resumeDraining();
    ASSERT_TRUE(waitUntil([&] { return g_channels[d].writeError.load() == 0; }));
    ASSERT_TRUE(waitUntil([&] {
        std::vector<uint32_t> ids;
        for (auto& s : streamed())
            if (s.first == 1) ids.insert(ids.end(), s.second.begin(), s.second.end());
        return ids == range(0, 127);
    }));
}

}  // namespace
}  // namespace talvo::test
