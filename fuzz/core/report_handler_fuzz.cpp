// libFuzzer target: the report handler fed arbitrary packets from the module.
//
// Input: two 32-bit offsets at which the receive rings of port 1 and port 2 start (empty), so
// that appends wrap wherever the input says; then any number of 512-byte packets, the last one
// zero-filled. Each packet goes to the report handler as the reader thread would hand it over.
//
// Afterwards: both rings hold exactly the payloads that a faithful handler keeps, in order, with
// their counters consistent; the mailbox holds the last reply; the receive calls hand out those
// bytes record by record; and a normal query through the emulated module still works.
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "emulator/module.h"
#include "harness.h"
#include "stream/records.h"
#include "transport/exchange.h"
#include "transport/packet.h"

using namespace talvo;
using namespace talvo::fuzz;

namespace {

uint16_t g_device;
// Never destroyed: the device it serves stays open until exit.
sim::AttachedModule* g_module;
constexpr size_t kMaxPackets = 24;

// What the handler must have done, worked out independently of it.
struct Model {
    std::deque<uint8_t> ring[2];
    std::optional<std::vector<uint8_t>> reply;

    void handle(const uint8_t* p) {
        uint16_t length = rd16(p + 4);
        if (p[0] == kPositiveReply || p[0] == kNegativeReply) {
            size_t n = std::min<size_t>(kPacketHeaderSize + length, kReportDataSize);
            reply.emplace(p, p + n);
            return;
        }
        uint16_t code = rd16(p + 2);
        if (p[0] != kStream || (code != kStreamRxPort1 && code != kStreamRxPort1 + 1)) return;
        std::deque<uint8_t>& r = ring[code - kStreamRxPort1];
        // Stored whole or not at all: empty payloads, lengths past the report and payloads
        // without room go.
        if (length == 0 || length > kMaxPayload || r.size() + length > RxRing::kMaxUsed) return;
        r.insert(r.end(), p + kPacketHeaderSize, p + kPacketHeaderSize + length);
    }
};

void checkReceiveCalls(uint8_t port, std::deque<uint8_t>& expected) {
    uint32_t count = 0xFFFFFFFF;
    check(TALVO_GetCANRxMsgCount(g_device, port, &count) == 0, "count call");
    check(count == expected.size() / kRxRecordSize, "record count", count,
          int64_t(expected.size()));
    while (expected.size() >= kRxRecordSize) {
        uint8_t rec[kRxRecordSize];
        for (uint32_t i = 0; i < kRxRecordSize; ++i) {
            rec[i] = expected.front();
            expected.pop_front();
        }
        uint8_t hi = 0, ext = 0, rtr = 0, dlc = 0, data[12];
        uint32_t id = 0, t1 = 0, t2 = 0;
        std::memset(data, 0xA5, sizeof data);
        check(TALVO_GetCANRxMsg(g_device, port, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2) == 0,
              "a waiting record was not handed out");
        uint32_t idWord = rd32(rec + kRecordIdWord), dlcWord = rd32(rec + kRecordDlcWord);
        check(id == (idWord & kExtendedIdMask) && ext == ((idWord & kIdExtendedBit) != 0) &&
                  rtr == ((idWord & kIdRtrBit) != 0),
              "identifier fields", id, idWord);
        check(dlc == (dlcWord & 0x0F) && hi == (dlcWord >> 24), "DLC fields", dlc, dlcWord);
        check(t1 == rd32(rec + kRxRecordTrailer1) && t2 == rd32(rec + kRxRecordTrailer2),
              "trailer words", t1, t2);
        size_t n = dlc < kMaxDlc ? dlc : kMaxDlc;
        check(std::memcmp(data, rec + kRecordData, n) == 0, "data bytes");
        for (size_t i = n; i < sizeof data; ++i)
            check(data[i] == 0xA5, "a data byte past the DLC was written", int64_t(i));
    }
    uint8_t dlc = 0xEE;
    check(TALVO_GetCANRxMsg(g_device, port, nullptr, nullptr, nullptr, nullptr, &dlc, nullptr,
                            nullptr, nullptr) == TALVO_ErrRxEmpty,
          "a record was handed out that was never stored");
    check(dlc == 0xEE, "an empty take wrote an output");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_device = openModule([](sim::VirtualDevice& dev) {
        g_module = new sim::AttachedModule(dev);
        g_module->module().setBusTiming(emu::BusTiming::Unlimited);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return -1;
    CanPortBuffers& b = g_buffers[g_device];
    for (int p = 0; p < 2; ++p) {
        std::lock_guard lock(b.rxLock[p]);
        b.rx[p].readOffset = b.rx[p].writeOffset = rd32(data + 4 * p) % RxRing::kCapacity;
        b.rx[p].used = 0;
    }
    Model model;
    data += 8;
    size -= 8;
    for (size_t i = 0; i < kMaxPackets && i * kReportDataSize < size; ++i) {
        // Exactly 512 bytes of its own, so that a read past the packet shows.
        auto packet = std::make_unique<uint8_t[]>(kReportDataSize);
        size_t n = std::min(kReportDataSize, size - i * kReportDataSize);
        std::memset(packet.get(), 0, kReportDataSize);
        std::memcpy(packet.get(), data + i * kReportDataSize, n);
        handleReport(g_device, packet.get());
        model.handle(packet.get());
    }

    for (int p = 0; p < 2; ++p) {
        std::lock_guard lock(b.rxLock[p]);
        const RxRing& r = b.rx[p];
        checkRing(r, "receive ring counters");
        check(r.used == model.ring[p].size(), "bytes stored", r.used,
              int64_t(model.ring[p].size()));
        for (uint32_t i = 0; i < r.used; ++i)
            check(ringByte(r, i) == model.ring[p][i], "stored byte", i);
    }
    if (model.reply) {
        ReplyMailbox& mb = b.mailbox;
        std::lock_guard lock(mb.replyLock);
        check(mb.replyReady.load() == 1, "a reply arrived but the mailbox is not marked");
        check(std::memcmp(mb.reply, model.reply->data(), model.reply->size()) == 0,
              "mailbox holds another reply");
    }
    checkReceiveCalls(1, model.ring[0]);
    checkReceiveCalls(2, model.ring[1]);

    // A query through the whole stack. A reply lost to a stalled machine is given one retry.
    for (int attempt = 0;; ++attempt) {
        uint16_t fw = 0;
        uint32_t st = TALVO_GetFwVer(g_device, &fw);
        if (st == 0 && fw == emu::kDefaultFirmwareVersion) break;
        check(st == TALVO_ErrNoReply && attempt == 0, "query after the packets", st, fw);
    }
    sim::VirtualDevice& dev = g_module->device();
    dev.clearWrites();
    return 0;
}
