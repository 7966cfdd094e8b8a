// libFuzzer target: the transmit pump against arbitrary transmit-ring contents.
//
// Input: byte 0 is the last-served port (mod 3); bytes 1-4 give each port's ring a read offset
// and a record count (at most 127); bytes 5-8 seed the bytes those records hold. The rest is a
// sequence of operations, each taking its bytes: a pump call, a put on either port with fields
// from the input, a clear of either port, or taking the reports queued so far.
//
// The slot is opened as far as the report queue goes, with no threads, so the fuzzer calls the
// pump itself where the writer would, and takes what it queues where the writer would. Every
// report must carry the records a faithful pump takes, port by port in the order the ports take
// turns, 30 at most, oldest first; rings keep their counters consistent and their contents in
// order; a pump that finds the queue full loses the records it took and queues nothing.
#include <deque>
#include <vector>

#include "harness.h"
#include "stream/records.h"
#include "stream/ring.h"
#include "stream/transmit.h"
#include "transport/channel.h"
#include "transport/packet.h"

using namespace talvo;
using namespace talvo::fuzz;

namespace {

constexpr uint16_t kSlot = 0;
using Bytes = std::vector<uint8_t>;

struct Model {
    Bytes ring[2];  // the records each ring must hold, oldest first
    int lastServed = 0;
    std::deque<Bytes> queued;  // the packets the queue must hold, in order
    int pending = 0;           // reports in the library's queue

    void pump() {
        bool has1 = !ring[0].empty(), has2 = !ring[1].empty();
        int port = 0;
        if (lastServed == 0)
            port = has1 ? 1 : has2 ? 2 : 0;
        else if (!ring[2 - lastServed].empty())
            port = 3 - lastServed;
        else if (!ring[lastServed - 1].empty())
            port = lastServed;
        if (port == 0) return;
        lastServed = port;
        Bytes& r = ring[port - 1];
        size_t n = std::min<size_t>(r.size(), kMaxFramesPerReport * kTxRecordSize);
        Bytes packet(kPacketHeaderSize + n);
        putHeader(packet.data(), kStream, uint16_t(port - 1), uint16_t(n));
        std::copy(r.begin(), r.begin() + long(n), packet.begin() + kPacketHeaderSize);
        r.erase(r.begin(), r.begin() + long(n));
        if (pending == kQueueDepth) return;  // refused by the queue: the records are gone
        queued.push_back(packet);
        ++pending;
    }
};

// The record the put call must build from its arguments.
Bytes expectedRecord(uint8_t ext, uint32_t id, uint8_t rtr, uint8_t dlc, const uint8_t* data) {
    Bytes r(kTxRecordSize, 0);
    uint32_t idWord = ext ? (id & kExtendedIdMask) | kIdExtendedBit : id & kStandardIdMask;
    if (rtr) idWord |= kIdRtrBit;
    uint8_t n = dlc > kMaxDlc ? kMaxDlc : dlc;
    wr32(r.data() + kRecordIdWord, idWord);
    wr32(r.data() + kRecordDlcWord, n);
    std::copy(data, data + n, r.begin() + kRecordData);
    return r;
}

void checkRings(const Model& m) {
    CanPortBuffers& b = g_buffers[kSlot];
    for (int p = 0; p < 2; ++p) {
        std::lock_guard lock(b.txLock[p]);
        const TxRing& r = b.tx[p];
        checkRing(r, "transmit ring counters");
        check(r.readOffset % kTxRecordSize == 0 && r.used % kTxRecordSize == 0, "a record split",
              r.readOffset, r.used);
        check(r.used == m.ring[p].size(), "bytes held", r.used, int64_t(m.ring[p].size()));
        uint32_t first = std::min(r.used, TxRing::kCapacity - r.readOffset);
        check(
            r.used == 0 || (std::memcmp(r.storage + r.readOffset, m.ring[p].data(), first) == 0 &&
                            std::memcmp(r.storage, m.ring[p].data() + first, r.used - first) == 0),
            "held records", p);
    }
    check(b.lastServedPort == m.lastServed, "last-served port", b.lastServedPort, m.lastServed);
}

// Takes every report the pump queued, as the writer would, and compares it with the model's.
void takeReports(Model& m) {
    HidChannel& ch = g_channels[kSlot];
    std::lock_guard lock(ch.queueLock);
    ReportQueue& q = ch.queue;
    check(q.pending == m.pending, "reports queued", q.pending, m.pending);
    for (; q.pending > 0; --q.pending, ++q.sendCount) {
        const uint8_t* report = q.buffers[q.sendCount % kQueueDepth];
        const std::vector<uint8_t>& want = m.queued.front();
        check(report[0] == 0, "report ID");
        check(std::memcmp(report + 1, want.data(), want.size()) == 0, "report contents",
              rd16(report + 3), rd16(want.data() + 2));
        for (size_t i = 1 + want.size(); i < kReportSize; ++i)
            check(report[i] == 0, "report not zero behind its packet", int64_t(i));
        m.queued.pop_front();
    }
    m.pending = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    libraryLoad();
    // Open as far as send report and the put call look: the open flag and an empty queue.
    HidChannel& ch = g_channels[kSlot];
    std::memset(&ch.queue, 0, sizeof ch.queue);
    ch.writeError.store(0);
    ch.open.store(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) return -1;
    Model m;
    CanPortBuffers& b = g_buffers[kSlot];
    m.lastServed = data[0] % 3;
    b.lastServedPort = uint8_t(m.lastServed);
    uint32_t seed = rd32(data + 5);
    for (int p = 0; p < 2; ++p) {
        std::lock_guard lock(b.txLock[p]);
        TxRing& r = b.tx[p];
        r.readOffset = 16u * (data[1 + 2 * p] % 128u);
        r.used = 16u * (data[2 + 2 * p] % 128u);
        r.writeOffset = (r.readOffset + r.used) % TxRing::kCapacity;
        for (uint32_t i = 0; i < TxRing::kCapacity; ++i) {
            seed = seed * 1103515245u + 12345u;
            r.storage[i] = uint8_t(seed >> 16);
        }
        for (uint32_t i = 0; i < r.used; ++i)
            m.ring[p].push_back(ringByte(r, i));
    }
    {
        HidChannel& ch = g_channels[kSlot];
        std::lock_guard lock(ch.queueLock);
        std::memset(&ch.queue, 0, sizeof ch.queue);
    }
    checkRings(m);

    for (size_t i = 9; i < size;) {
        uint8_t op = data[i++];
        switch (op % 4) {
            case 0:
                transmitPump(kSlot);
                m.pump();
                break;
            case 1: {
                // A put: port, flags, identifier, DLC and data bytes, as many as the input has.
                uint8_t raw[15] = {};
                size_t n = std::min(sizeof raw, size - i);
                std::memcpy(raw, data + i, n);
                i += n;
                uint8_t port = uint8_t(1 + (op >> 2 & 1));
                uint8_t ext = raw[0] & 1, rtr = raw[0] & 2;
                uint32_t id = rd32(raw + 1);
                uint8_t dlc = raw[5];
                uint32_t st = TALVO_SetCANTxMsg(kSlot, port, ext, id, rtr, dlc, raw + 6);
                Bytes& r = m.ring[port - 1];
                uint32_t want = r.size() < TxRing::kMaxUsed ? 0 : TALVO_ErrTxFull;
                check(st == want, "put status", st, want);
                if (st == 0) {
                    Bytes rec = expectedRecord(ext, id, rtr, dlc, raw + 6);
                    r.insert(r.end(), rec.begin(), rec.end());
                }
                break;
            }
            case 2: {
                uint8_t port = uint8_t(1 + (op >> 2 & 1));
                check(TALVO_ClearCANTxBuf(kSlot, port) == 0, "clear");
                m.ring[port - 1].clear();
                break;
            }
            case 3:
                takeReports(m);
                break;
        }
        checkRings(m);
    }
    // Whatever is left goes out in turn, and then the pump queues nothing.
    for (int guard = 0; guard < 20; ++guard) {
        takeReports(m);
        transmitPump(kSlot);
        m.pump();
        checkRings(m);
    }
    check(m.ring[0].empty() && m.ring[1].empty(), "records left behind");
    takeReports(m);
    transmitPump(kSlot);
    takeReports(m);
    return 0;
}
