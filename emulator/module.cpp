#include "emulator/module.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <utility>

#include "commands/codes.h"
#include "stream/records.h"
#include "transport/packet.h"

namespace talvo::emu {
namespace {

constexpr uint64_t kSecondUs = 1'000'000;
constexpr uint64_t kSecondNs = 1'000'000'000;
constexpr uint64_t kUnset = UINT64_MAX;  // a queued frame's readyNs until an advance() sees it

// Copies kMaxDlc data bytes whatever the length word says; hear() limits the length later.
HostFrame readTxRecord(const uint8_t* p) {
    HostFrame f;
    f.idWord = rd32(p + kRecordIdWord);
    f.dlcWord = rd32(p + kRecordDlcWord);
    std::memcpy(f.data, p + kRecordData, kMaxDlc);
    return f;
}

// Port of a port command code, or 0 when the high byte names no port.
int portOf(uint16_t code) {
    // 0x0203 gives port 2. 0x0300 gives 0, so it is looked up whole as a module code, matches none
    // and is refused.
    int port = code >> 8;
    return port == 1 || port == 2 ? port : 0;
}

// The search needs an ascending list masked with kExtendedIdMask, as sortedIds builds it.
bool listed(const std::vector<uint32_t>& sorted, uint32_t id) {
    return std::binary_search(sorted.begin(), sorted.end(), id);
}

std::vector<uint32_t> sortedIds(const std::vector<uint32_t>& ids) {
    std::vector<uint32_t> s;
    s.reserve(ids.size());
    for (uint32_t id : ids)
        s.push_back(id & kExtendedIdMask);
    std::sort(s.begin(), s.end());
    return s;
}

// Frames evenly spread over time: frame k (from 1) of a run falls due at
// origin + k * 1e6 / rate. rebase() moves origin on by whole seconds, so k stays below twice the
// rate and the products stay far from overflowing.
struct Generator {
    bool on = false;
    bool started = false;  // origin set by the first advance after the start
    uint32_t rate = 0;
    uint32_t idWord = kGeneratorIdWord;
    uint32_t idCount = 1;
    uint8_t dlc = 8;
    uint64_t originUs = 0;
    uint64_t emitted = 0;  // frames of the run since origin, always below rate between calls
    uint64_t due = 0;      // frames of the run since origin that are due by now

    // Divides by rate, so it must be reached only while the generator is on. At 3 frames per
    // second the stamps lie 333333, 666666 and 1000000 microseconds after origin.
    uint64_t stamp(uint64_t k) const { return originUs + k * kSecondUs / rate; }

    // Works out how many frames are due without emitting them; runUntil then emits until emitted
    // reaches due. The first call after a start just fixes the origin, so the first frame comes
    // one interval later.
    void prepare(uint64_t nowUs) {
        due = emitted;
        if (!on) return;
        if (!started) {
            started = true;
            originUs = nowUs;
            emitted = due = 0;
            return;
        }
        if (nowUs <= originUs) return;
        // At rate 1000 after a gap of 5 seconds, origin becomes nowUs less one second and 1000
        // frames fall due instead of 5000.
        if (nowUs - originUs > 2 * kSecondUs || stamp(emitted + 1) + kSecondUs < nowUs) {
            // Frames due more than a second ago are dropped: the run starts again a second back.
            originUs = nowUs - kSecondUs;
            emitted = 0;
        }
        // Rounding down keeps the stamp of the last due frame at or before nowUs: 2500
        // microseconds at rate 1000 make 2 frames due, stamped 1000 and 2000.
        due = (nowUs - originUs) * rate / kSecondUs;
    }

    // One second holds exactly rate frames, so moving origin by a second and both counts by rate
    // leaves later stamps unchanged.
    void rebase() {
        if (on && started && emitted >= rate) {
            originUs += kSecondUs;
            emitted -= rate;
            due -= rate;
        }
    }
};

// One run of the frame a port sends by itself. Assigning {} stops the run and forgets its
// progress; startHwSend arms the next one.
struct HwSend {
    bool active = false;
    bool pendingStart = false;  // first frame at the next advance
    uint64_t nextDueUs = 0;
    // Counted only when the run has a frame limit, as a limit of 0 never ends it.
    uint32_t sent = 0;  // in this run
};

// A host frame in the module's transmit queue, and the earliest it may go on the wire: the
// module time of the first advance() after it came.
struct Queued {
    HostFrame frame;
    uint64_t readyNs;
};

// Frames of one streamFrames() call, back to back from readyNs on.
struct Burst {
    uint32_t left;
    uint32_t idWord;
    uint8_t dlc;
    uint64_t readyNs;
};

struct Port {
    PortSettings set;
    PortCounters counters;
    std::vector<uint32_t> whiteSorted, blackSorted;  // bits 0-28, for lookups
    HwSend hw;
    uint64_t hwSent = 0;
    Generator generator;
    uint32_t sequence = 0;
    std::vector<HostFrame> transmitted;
    uint64_t transmittedCount = 0;
    // RxFramePerSec: frames accepted per whole second of module time.
    uint64_t windowIndex = 0;
    uint32_t windowCount = 0;
    uint32_t previousCount = 0;
    // The receive packet being filled.
    uint8_t packet[kReportDataSize] = {};
    size_t records = 0;
    // BusTiming::BitRate: the wire is busy until wireFreeNs; host frames wait in txQueue; the
    // generator's next frame is ready at generatorNs (its node queues one frame at a time).
    uint64_t wireFreeNs = 0;
    std::deque<Queued> txQueue;
    uint64_t txLost = 0;
    uint64_t generatorNs = 0;
    uint64_t generatorCarry = 0;  // the remainder of kSecondNs / rate, summed up
    std::deque<Burst> bursts;     // streamFrames() runs still to go on the wire
};

// What may go on the wires next under BusTiming::BitRate.
enum class Source { HwSend, Host, Generator, Burst };
struct Candidate {
    Source source;
    int sender;    // port index: the transmitting port; for generator and burst the receiving one
    bool crosses;  // heard by the other port: occupies both ports' wires
    bool dueNow;   // waits only for the next advance() to be scheduled
    uint64_t readyNs, startNs, endNs;
    uint32_t priority;  // arbitrationKey(): the lower wins when two want the wire at once
};

// The arbitration field as the bus sees it, bit by bit, dominant 0 first: the 11 base
// identifier bits, then RTR (standard) or SRR (extended, recessive), IDE, and for an extended
// frame its 18 further bits and RTR. Of two frames that start together, the lower key wins.
uint32_t arbitrationKey(uint32_t idWord) {
    const bool rtr = (idWord & kIdRtrBit) != 0;
    if (!(idWord & kIdExtendedBit)) return (idWord & kStandardIdMask) << 21 | uint32_t(rtr) << 20;
    const uint32_t id = idWord & kExtendedIdMask;
    return (id >> 18) << 21 | 1u << 20 | 1u << 19 | (id & 0x3FFFF) << 1 | uint32_t(rtr);
}

}  // namespace

struct Module::Impl {
    explicit Impl(const Sink& s) : sink(s) {}

    const Sink& sink;
    Observer observer;
    uint16_t firmwareVersion = kDefaultFirmwareVersion;
    uint32_t status = 0;
    uint8_t initPin = kDefaultInitPin;
    uint32_t serialNumber = kDefaultSerialNumber;
    uint8_t led = 0;
    uint8_t qcLed = 0;
    uint64_t resets = 0;
    uint64_t watchdogResets = 0;
    bool answering = true;
    bool refusePending = false;
    uint8_t refuseByte = 0;
    bool recording = true;
    uint64_t nowUs = 0;
    Port ports[2];
    BusTiming timing = BusTiming::BitRate;
    std::function<uint64_t()> clock;
    std::function<void()> wake;

    void scheduled() {
        if (wake) wake();
    }

    Port& port(int p) { return ports[p - 1]; }

    // Runs with the module's mutex held, so a sink that calls back into the same Module would lock
    // it a second time.
    void send(const uint8_t* p, size_t n) {
        if (sink) sink(p, n);
    }

    void reply(uint8_t kind, uint16_t code, const uint8_t* payload, size_t n) {
        uint8_t out[kReportDataSize] = {};
        n = std::min(n, kMaxPayload);
        putHeader(out, kind, code, uint16_t(n));
        if (n) std::memcpy(out + kPacketHeaderSize, payload, n);
        send(out, kPacketHeaderSize + n);
    }
    void ok(uint16_t code) { reply(kPositiveReply, code, nullptr, 0); }
    void refuse(uint16_t code, uint8_t err) { reply(kNegativeReply, code, &err, 1); }

    // ---- Receiving ----------------------------------------------------------------------------

    bool accepts(const Port& p, uint32_t idWord) const {
        uint32_t id = idWord & kExtendedIdMask;
        const PortSettings& s = p.set;
        // Only bits set in filterMask are compared: code 0x120 with mask 0x7F0 accepts 0x120 to
        // 0x12F. A mask of 0 accepts every ID.
        if (s.filterMode && (id & s.filterMask & kExtendedIdMask) !=
                                (s.filterCode & s.filterMask & kExtendedIdMask))
            return false;
        // A frame must pass each mode that is on. White list mode with an empty list therefore
        // rejects everything, and an ID on both lists is rejected when both modes are on.
        if (s.whiteListMode && !listed(p.whiteSorted, id)) return false;
        if (s.blackListMode && listed(p.blackSorted, id)) return false;
        return true;
    }

    void countInWindow(Port& p, uint64_t tsUs) {
        uint64_t index = tsUs / kSecondUs;
        if (index > p.windowIndex) {
            // Only the second directly before counts as previous; if whole seconds passed without
            // frames, the one before this was empty.
            p.previousCount = index == p.windowIndex + 1 ? p.windowCount : 0;
            p.windowCount = 0;
            p.windowIndex = index;
        }
        if (p.windowCount != UINT32_MAX) ++p.windowCount;
    }

    // Reports the last complete second, never the running one. With 40 frames in second 7 and none
    // after, a query during second 8 gives 40 and one during second 9 gives 0.
    uint32_t framesPerSecond(const Port& p) const {
        uint64_t index = nowUs / kSecondUs;
        if (index == p.windowIndex) return p.previousCount;
        if (index == p.windowIndex + 1) return p.windowCount;
        return 0;
    }

    void flush(Port& p) {
        if (!p.records) return;
        size_t n = p.records * kRxRecordSize;
        // The port's index comes from its address, so p must be an element of ports and not a
        // copy.
        putHeader(p.packet, kStream, uint16_t(kStreamRxPort1 + (&p - ports)), uint16_t(n));
        send(p.packet, kPacketHeaderSize + n);
        p.records = 0;
    }

    // The frame as port `p` hears it on the bus at tsUs.
    void hear(Port& p, uint32_t idWord, uint32_t dlcWord, const uint8_t* data, uint64_t tsUs,
              FrameSource source) {
        if (!accepts(p, idWord)) {
            ++p.counters.rejected;
            return;
        }
        // The whole word is compared, so set upper bits also make it kMaxDlc. This keeps the copy
        // below within the data field and leaves the top byte free for the source.
        uint32_t dlc = std::min<uint32_t>(dlcWord, kMaxDlc);
        uint8_t* r = p.packet + kPacketHeaderSize + p.records * kRxRecordSize;
        std::memset(r, 0, kRxRecordSize);
        wr32(r + kRecordIdWord, idWord);
        wr32(r + kRecordDlcWord, dlc | uint32_t(source) << 24);
        // A remote frame carries no data on the bus.
        if (!(idWord & kIdRtrBit) && dlc) std::memcpy(r + kRecordData, data, dlc);
        // Keeps the low 32 bits, so the stamp wraps after about 71.6 minutes of module time.
        wr32(r + kRxRecordTrailer1, uint32_t(tsUs));
        // Written before the increment: the first accepted frame carries 0, and rejected frames
        // take no number.
        wr32(r + kRxRecordTrailer2, p.counters.received);
        ++p.counters.received;
        countInWindow(p, tsUs);
        // Sending as soon as the packet is full means the next call always finds room for its
        // record.
        if (++p.records == kMaxRxRecordsPerPacket) flush(p);
    }

    void generate(Port& p, uint32_t idWord, uint8_t dlc, uint64_t tsUs, uint32_t idCount = 1) {
        uint8_t data[8];
        uint32_t seq = p.sequence++;
        if (idCount > 1) {
            // The identifier bits wrap within their width; the flags above them stay.
            const uint32_t idMask = idWord & kIdExtendedBit ? kExtendedIdMask : kStandardIdMask;
            idWord = (idWord & ~idMask) | ((idWord + seq % idCount) & idMask);
        }
        wr32(data, seq);
        wr32(data + 4, ~seq);
        hear(p, idWord, dlc, data, tsUs, kFromGenerator);
    }

    // ---- Host input ---------------------------------------------------------------------------

    void hostFrames(int portNumber, const uint8_t* payload, size_t n) {
        Port& from = port(portNumber);
        Port& to = port(3 - portNumber);
        const bool timed = timing == BusTiming::BitRate;
        for (size_t off = 0; off + kTxRecordSize <= n; off += kTxRecordSize) {
            HostFrame f = readTxRecord(payload + off);
            ++from.transmittedCount;
            if (recording) from.transmitted.push_back(f);
            if (timed) {
                // Nothing tells the host that the module is full: what does not fit is lost.
                if (from.txQueue.size() < kTxQueueFrames)
                    from.txQueue.push_back({f, kUnset});
                else
                    ++from.txLost;
                continue;
            }
            ++from.counters.transmitted;
            hear(to, f.idWord, f.dlcWord, f.data, nowUs, kFromHost);
        }
        if (timed)
            scheduled();
        else
            flush(to);
    }

    // Host frames and bursts left queued when the bus turned Unlimited.
    void sendQueuedAtOnce() {
        for (Port& p : ports) {
            for (const Burst& b : p.bursts)
                for (uint32_t i = 0; i < b.left; ++i)
                    generate(p, b.idWord, b.dlc, nowUs);
            p.bursts.clear();
            flush(p);
        }
        for (Port& from : ports) {
            if (from.txQueue.empty()) continue;
            Port& to = ports[1 - (&from - ports)];
            for (const Queued& q : from.txQueue) {
                ++from.counters.transmitted;
                hear(to, q.frame.idWord, q.frame.dlcWord, q.frame.data, nowUs, kFromHost);
            }
            from.txQueue.clear();
            flush(to);
        }
    }

    void restart() {
        led = 0;
        qcLed = 0;
        for (Port& p : ports) {
            PortSettings fresh;
            std::copy(std::begin(p.set.baudSPEEP), std::end(p.set.baudSPEEP), fresh.baudSPEEP);
            std::copy(std::begin(fresh.baudSPEEP), std::end(fresh.baudSPEEP), fresh.baudSP);
            p.set = std::move(fresh);
            p.counters = {};
            p.whiteSorted.clear();
            p.blackSorted.clear();
            p.hw = {};
            p.txQueue.clear();  // what waited for the bus is gone with the restart
            p.windowIndex = 0;
            p.windowCount = 0;
            p.previousCount = 0;
        }
    }

    void stream(uint16_t code, const uint8_t* payload, size_t n) {
        switch (code) {
            case kStreamTxPort1:
            case kStreamTxPort1 + 1:
                // Taking code + 1 as the port number holds only while kStreamTxPort1 is 0.
                hostFrames(code + 1, payload, n);
                break;
            case kStreamReset:
                ++resets;
                restart();
                break;
            case kStreamResetWdt:
                ++watchdogResets;
                restart();
                break;
            default:
                break;  // nothing else flows from the host
        }
    }

    // Answers a query; false when the code names none.
    bool query(uint16_t code) {
        uint8_t out[kMaxPayload] = {};
        size_t n = 0;
        int portNumber = portOf(code);
        if (!portNumber) {
            switch (code) {
                case kQFwVer:
                    wr16(out, firmwareVersion);
                    n = 2;
                    break;
                case kQModuleStatus:
                    wr32(out, status);
                    n = 4;
                    break;
                case kQInitPin:
                    out[0] = initPin;
                    n = 1;
                    break;
                default:
                    return false;
            }
            reply(kPositiveReply, code, out, n);
            return true;
        }
        Port& p = port(portNumber);
        const PortSettings& s = p.set;
        // The IDs go out in the order and with the bits the host sent, not from the sorted copies.
        // A stored list arrived in a single report, so it fits in out.
        auto list = [&](const std::vector<uint32_t>& ids) {
            wr16(out, uint16_t(ids.size()));
            for (size_t i = 0; i < ids.size(); ++i)
                wr32(out + 2 + 4 * i, ids[i]);
            return 2 + 4 * ids.size();
        };
        switch (code & 0xFF) {
            case kQOpMode:
                wr16(out, s.opMode[0]);
                wr16(out + 2, s.opMode[1]);
                n = 4;
                break;
            case kQStatus:
                wr32(out, p.counters.received);
                wr32(out + 4, p.counters.transmitted);
                wr32(out + 8, p.counters.rejected);
                n = 12;
                break;
            case kQBaudSpEep:
                wr32(out, s.baudSPEEP[0]);
                wr32(out + 4, s.baudSPEEP[1]);
                n = 8;
                break;
            case kQBaudSp:
                wr32(out, s.baudSP[0]);
                wr32(out + 4, s.baudSP[1]);
                n = 8;
                break;
            case kQFilter:
                out[0] = s.filterMode;
                wr32(out + 1, s.filterCode);
                wr32(out + 5, s.filterMask);
                n = 9;
                break;
            case kQHwSendMode:
                out[0] = s.hwSendMode;
                n = 1;
                break;
            case kQWhiteListMode:
                out[0] = s.whiteListMode;
                n = 1;
                break;
            case kQBlackListMode:
                out[0] = s.blackListMode;
                n = 1;
                break;
            case kQWhiteList:
                n = list(s.whiteList);
                break;
            case kQBlackList:
                n = list(s.blackList);
                break;
            case kQRxFramePerSec:
                // Capped, as the reply has 16 bits: 70000 frames read as 65535 and not as 4464.
                wr16(out, uint16_t(std::min<uint32_t>(framesPerSecond(p), 0xFFFF)));
                n = 2;
                break;
            default:
                return false;
        }
        reply(kPositiveReply, code, out, n);
        return true;
    }

    static constexpr size_t kIdListLayout = SIZE_MAX;  // length follows from the count

    // Whether `code` names a setting, and the payload length its layout takes.
    static bool settingLength(uint16_t code, size_t* length) {
        static constexpr size_t kModule[kModuleSettingCount] = {
            1,  // LED
            4,  // serial number
            1,  // QC LED flag
        };
        static constexpr size_t kPort[kPortSettingCount] = {
            4,                 // OPMode
            8,                 // BaudSP
            9,                 // Filter
            kHwSendMsgLength,  // HWSendMsg
            1,                 // HWSendMode
            1,                 // WhiteListMode
            1,                 // BlackListMode
            kIdListLayout,     // white list
            kIdListLayout,     // black list
        };
        // A high byte that names no port leaves the code at 256 or more, so the range test below
        // refuses it before it can index the table.
        if (!portOf(code)) {
            if (code >= kModuleSettingCount) return false;
            *length = kModule[code];
            return true;
        }
        if ((code & 0xFF) >= kPortSettingCount) return false;
        *length = kPort[code & 0xFF];
        return true;
    }

    void startHwSend(Port& p) {
        p.hw = {};
        p.hw.pendingStart = p.set.hwSendMode && p.set.hwSendMsgSet;
        if (p.hw.pendingStart) scheduled();
    }

    // Keeps two forms: the list as received, for queries, and a masked, sorted copy for accepts().
    // Both must change together, or queries and filtering would disagree.
    void setList(Port& p, bool white, const uint8_t* payload, size_t count) {
        std::vector<uint32_t> ids(count);
        for (size_t i = 0; i < count; ++i)
            ids[i] = rd32(payload + 2 + 4 * i);
        (white ? p.whiteSorted : p.blackSorted) = sortedIds(ids);
        (white ? p.set.whiteList : p.set.blackList) = std::move(ids);
    }

    // Carries out a setting whose payload length the caller has checked.
    void setting(uint16_t code, const uint8_t* v) {
        int portNumber = portOf(code);
        if (!portNumber) {
            if (code == kSLed) led = v[0];
            if (code == kSSerialNumber) serialNumber = rd32(v);
            if (code == kSQcLedFlag) qcLed = v[0];
            return;
        }
        Port& p = port(portNumber);
        PortSettings& s = p.set;
        switch (code & 0xFF) {
            case kSOpMode:
                s.opMode[0] = rd16(v);
                s.opMode[1] = rd16(v + 2);
                break;
            case kSBaudSp:
                s.baudSP[0] = rd32(v);
                s.baudSP[1] = rd32(v + 4);
                break;
            case kSFilter:
                s.filterMode = v[0];
                s.filterCode = rd32(v + 1);
                s.filterMask = rd32(v + 5);
                break;
            case kSHwSendMsg:
                s.hwSendFrame = readTxRecord(v);
                s.hwSendPeriodMs = rd32(v + 16);
                s.hwSendCount = rd32(v + 20);
                s.hwSendMsgSet = true;
                // A new message while the mode is on ends the current run and begins again with
                // the new frame, period and count.
                startHwSend(p);
                break;
            case kSHwSendMode: {
                // Switching on a mode that is already on leaves the run alone; without this test
                // it would restart and its count would begin again.
                bool wasOn = s.hwSendMode != 0;
                s.hwSendMode = v[0];
                if (!s.hwSendMode)
                    p.hw = {};
                else if (!wasOn)
                    startHwSend(p);
                break;
            }
            case kSWhiteListMode:
                s.whiteListMode = v[0];
                break;
            case kSBlackListMode:
                s.blackListMode = v[0];
                break;
            case kSWhiteList:
            case kSBlackList:
                setList(p, (code & 0xFF) == kSWhiteList, v, rd16(v));
                break;
        }
    }

    // One request: `received` payload bytes arrived of the `declared` ones.
    void request(uint8_t kind, uint16_t code, const uint8_t* payload, size_t declared,
                 size_t received) {
        // Tested before the pending refusal, so a refusal ordered with refuseNext waits until the
        // module answers again.
        if (!answering) return;
        if (refusePending) {
            refusePending = false;
            refuse(code, refuseByte);
            return;
        }
        if (kind == kQuery) {
            // A query's payload is not read, so extra bytes do no harm as long as all the declared
            // ones arrived.
            if (received < declared) return refuse(code, kErrBadLength);
            if (!query(code)) refuse(code, kErrUnknownCommand);
            return;
        }
        size_t length = 0;
        if (kind != kSetting || !settingLength(code, &length))
            return refuse(code, kErrUnknownCommand);
        // Must come before the payload is read, since the list check and setting() take the
        // declared bytes as present.
        if (received < declared) return refuse(code, kErrBadLength);
        if (length == kIdListLayout) {
            // The length is tested before the count is read. Three IDs must declare 2 + 4 * 3 = 14
            // bytes, and an empty list 2.
            if (declared < 2 || declared != 2 + 4 * size_t(rd16(payload)))
                return refuse(code, kErrBadLength);
        } else if (declared != length) {
            return refuse(code, kErrBadLength);
        }
        setting(code, payload);
        ok(code);
    }

    // ---- Time ---------------------------------------------------------------------------------

    // Hardware send of `from` and the generator of `to`, merged in time order into the receive
    // stream of `to`.
    void runUntil(Port& to, Port& from, uint64_t now) {
        Generator& g = to.generator;
        g.prepare(now);
        HwSend& hw = from.hw;
        const PortSettings& s = from.set;
        uint64_t periodUs = uint64_t(std::max<uint32_t>(s.hwSendPeriodMs, 1)) * 1000;
        if (hw.pendingStart) {
            hw.pendingStart = false;
            hw.active = true;
            hw.nextDueUs = now;
        }
        if (hw.active && hw.nextDueUs + kSecondUs < now)
            hw.nextDueUs += (now - kSecondUs - hw.nextDueUs + periodUs - 1) / periodUs * periodUs;
        for (;;) {
            bool generatorDue = g.emitted < g.due;
            uint64_t generatorTs = generatorDue ? g.stamp(g.emitted + 1) : 0;
            bool hwDue = hw.active && hw.nextDueUs <= now;
            if (!generatorDue && !hwDue) break;
            if (hwDue && (!generatorDue || hw.nextDueUs <= generatorTs)) {
                ++from.counters.transmitted;
                ++from.hwSent;
                const HostFrame& f = s.hwSendFrame;
                hear(to, f.idWord, f.dlcWord, f.data, hw.nextDueUs, kFromHwSend);
                hw.nextDueUs += periodUs;
                if (s.hwSendCount && ++hw.sent >= s.hwSendCount) hw.active = false;
            } else {
                ++g.emitted;
                generate(to, g.idWord, g.dlc, generatorTs, g.idCount);
            }
        }
        g.rebase();
        flush(to);
    }

    // ---- BusTiming::BitRate -------------------------------------------------------------------

    // The time `sender` takes to put the frame on its wire, rounded up to whole ns.
    static uint64_t frameNs(const Port& sender, uint32_t idWord, uint32_t dlcWord) {
        uint64_t rate = sender.set.baudSP[0];
        if (!rate) return 0;
        uint64_t bits =
            canFrameBits((idWord & kIdExtendedBit) != 0, std::min<uint32_t>(dlcWord, kMaxDlc));
        return (bits * kSecondNs + rate - 1) / rate;
    }

    // Steps the generator of `p` on by one period, spreading the remainder of the period's ns.
    static void nextGeneratorFrame(Port& p) {
        const uint64_t rate = p.generator.rate;
        p.generatorNs += kSecondNs / rate;
        p.generatorCarry += kSecondNs % rate;
        if (p.generatorCarry >= rate) {
            p.generatorCarry -= rate;
            ++p.generatorNs;
        }
    }

    // The next frame of `source` for the port with index i, with the wires as they are now.
    bool candidate(Source source, int i, Candidate* c) const {
        const Port& p = ports[i];
        const Port& other = ports[1 - i];
        *c = {source, i, source == Source::HwSend || source == Source::Host, false, 0, 0, 0, 0};
        uint32_t idWord = 0, dlcWord = 0;
        switch (source) {
            case Source::HwSend:
                if (p.hw.pendingStart) c->dueNow = true;
                if (!p.hw.active && !p.hw.pendingStart) return false;
                c->readyNs = p.hw.nextDueUs * 1000;
                idWord = p.set.hwSendFrame.idWord;
                dlcWord = p.set.hwSendFrame.dlcWord;
                break;
            case Source::Host:
                if (p.txQueue.empty()) return false;
                c->dueNow = p.txQueue.front().readyNs == kUnset;
                c->readyNs = p.txQueue.front().readyNs;
                idWord = p.txQueue.front().frame.idWord;
                dlcWord = p.txQueue.front().frame.dlcWord;
                break;
            case Source::Generator:
                if (!p.generator.on) return false;
                c->dueNow = !p.generator.started;
                c->readyNs = p.generatorNs;
                idWord = p.generator.idWord;
                dlcWord = p.generator.dlc;
                break;
            case Source::Burst:
                if (p.bursts.empty()) return false;
                c->dueNow = p.bursts.front().readyNs == kUnset;
                c->readyNs = p.bursts.front().readyNs;
                idWord = p.bursts.front().idWord;
                dlcWord = p.bursts.front().dlc;
                break;
        }
        if (c->dueNow) return true;
        c->priority = arbitrationKey(idWord);
        c->startNs = std::max(c->readyNs, p.wireFreeNs);
        if (c->crosses) c->startNs = std::max(c->startNs, other.wireFreeNs);
        c->endNs = c->startNs + frameNs(p, idWord, dlcWord);
        return true;
    }

    template <typename F>
    void forEachCandidate(F&& f) const {
        for (Source source : {Source::HwSend, Source::Host, Source::Generator, Source::Burst})
            for (int i = 0; i < 2; ++i) {
                Candidate c;
                if (candidate(source, i, &c)) f(c);
            }
    }

    // Sends what has fallen due and left the wire by nowUs, in the order the frames won the
    // wires; a frame still on the wire holds back the frames behind it until it has ended.
    void runTimed(uint64_t now) {
        const uint64_t nowNs = now * 1000;
        for (Port& p : ports) {
            Generator& g = p.generator;
            if (g.on && !g.started) {
                g.started = true;
                p.generatorNs = nowNs;
                p.generatorCarry = 0;
                nextGeneratorFrame(p);
            }
            // As in every source: what fell due more than a second ago is dropped.
            if (g.on && p.generatorNs + kSecondNs < nowNs) p.generatorNs = nowNs - kSecondNs;
            HwSend& hw = p.hw;
            uint64_t periodUs = uint64_t(std::max<uint32_t>(p.set.hwSendPeriodMs, 1)) * 1000;
            if (hw.pendingStart) {
                hw.pendingStart = false;
                hw.active = true;
                hw.nextDueUs = now;
            }
            if (hw.active && hw.nextDueUs + kSecondUs < now)
                hw.nextDueUs +=
                    (now - kSecondUs - hw.nextDueUs + periodUs - 1) / periodUs * periodUs;
            for (Queued& q : p.txQueue)
                if (q.readyNs == kUnset) q.readyNs = nowNs;
            for (Burst& b : p.bursts)
                if (b.readyNs == kUnset) b.readyNs = nowNs;
        }
        bool blocked[2] = {false, false};
        for (;;) {
            Candidate best{};
            bool found = false;
            forEachCandidate([&](const Candidate& c) {
                if (c.readyNs > nowNs || blocked[c.sender] || (c.crosses && blocked[1 - c.sender]))
                    return;
                if (!found || c.startNs < best.startNs ||
                    (c.startNs == best.startNs && c.priority < best.priority))
                    best = c;
                found = true;
            });
            if (!found) break;
            if (best.endNs > nowNs) {
                blocked[best.sender] = true;
                if (best.crosses) blocked[1 - best.sender] = true;
                continue;
            }
            send(best);
        }
        flush(ports[0]);
        flush(ports[1]);
    }

    // Puts the candidate's frame on the wires; the receiving port hears it as it ends.
    void send(const Candidate& c) {
        Port& p = ports[c.sender];
        Port& other = ports[1 - c.sender];
        const uint64_t endUs = c.endNs / 1000;
        p.wireFreeNs = c.endNs;
        if (c.crosses) other.wireFreeNs = c.endNs;
        switch (c.source) {
            case Source::HwSend: {
                HwSend& hw = p.hw;
                const PortSettings& s = p.set;
                const uint64_t periodUs = uint64_t(std::max<uint32_t>(s.hwSendPeriodMs, 1)) * 1000;
                ++p.counters.transmitted;
                ++p.hwSent;
                const HostFrame& f = s.hwSendFrame;
                hear(other, f.idWord, f.dlcWord, f.data, endUs, kFromHwSend);
                // The message is sent once per period at most: periods that passed while it
                // waited for the wire are skipped.
                hw.nextDueUs += periodUs;
                const uint64_t startUs = c.startNs / 1000;
                if (hw.nextDueUs < startUs)
                    hw.nextDueUs += (startUs - hw.nextDueUs + periodUs - 1) / periodUs * periodUs;
                if (s.hwSendCount && ++hw.sent >= s.hwSendCount) hw.active = false;
                break;
            }
            case Source::Host: {
                const HostFrame f = p.txQueue.front().frame;
                p.txQueue.pop_front();
                ++p.counters.transmitted;
                hear(other, f.idWord, f.dlcWord, f.data, endUs, kFromHost);
                break;
            }
            case Source::Generator: {
                generate(p, p.generator.idWord, p.generator.dlc, endUs);
                // The node queues its next frame one period on, or at once when the wire kept
                // it waiting longer than that.
                nextGeneratorFrame(p);
                if (p.generatorNs < c.startNs) p.generatorNs = c.startNs;
                break;
            }
            case Source::Burst: {
                Burst& b = p.bursts.front();
                generate(p, b.idWord, b.dlc, endUs);
                if (--b.left == 0) p.bursts.pop_front();
                break;
            }
        }
    }

    uint64_t nextDue() const {
        uint64_t due = Module::kNever;
        if (timing == BusTiming::BitRate) {
            forEachCandidate([&](const Candidate& c) {
                due = std::min(due, c.dueNow ? 0 : (c.endNs + 999) / 1000);
            });
            return due;
        }
        for (const Port& p : ports) {
            const Generator& g = p.generator;
            if (g.on) due = std::min(due, g.started ? g.stamp(g.emitted + 1) : 0);
            if (p.hw.pendingStart || !p.txQueue.empty() || !p.bursts.empty()) due = 0;
            if (p.hw.active) due = std::min(due, p.hw.nextDueUs);
        }
        return due;
    }
};

// Impl holds a reference to sink_, not to the moved-from parameter, so sink_ must outlive its use
// there.
Module::Module(Sink sink) : sink_(std::move(sink)), impl_(std::make_unique<Impl>(sink_)) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Module::~Module() = default;

void Module::receiveReport(const uint8_t* reportData, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& m = *impl_;
    if (!reportData) length = 0;
    length = std::min(length, kReportDataSize);
    if (m.observer) m.observer(reportData, length);
    if (length < kPacketHeaderSize) return;
    // With nothing scheduled no advance() may have come for long: the report comes now.
    if (m.clock && m.nextDue() == kNever) m.nowUs = std::max(m.nowUs, m.clock());
    uint8_t kind = reportData[0];
    uint16_t code = rd16(reportData + 2);
    size_t declared = rd16(reportData + 4);
    size_t received = std::min(declared, length - kPacketHeaderSize);
    const uint8_t* payload = reportData + kPacketHeaderSize;
    if (kind == kStream)
        m.stream(code, payload, received);
    else
        m.request(kind, code, payload, declared, received);
}

void Module::advance(uint64_t nowUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& m = *impl_;
    m.nowUs = std::max(m.nowUs, nowUs);
    if (m.timing == BusTiming::BitRate) {
        m.runTimed(m.nowUs);
        return;
    }
    m.sendQueuedAtOnce();
    m.runUntil(m.ports[0], m.ports[1], m.nowUs);
    m.runUntil(m.ports[1], m.ports[0], m.nowUs);
}

uint64_t Module::nextDueUs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->nextDue();
}

void Module::setClock(std::function<uint64_t()> clock, std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->clock = std::move(clock);
    impl_->wake = std::move(wake);
}

void Module::setBusTiming(BusTiming timing) {
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& m = *impl_;
    if (m.timing == timing) return;
    m.timing = timing;
    // Each timing keeps its generator schedule its own way: the runs start afresh.
    for (Port& p : m.ports) {
        p.generator.started = false;
        p.wireFreeNs = m.nowUs * 1000;
    }
    m.scheduled();
}

BusTiming Module::busTiming() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->timing;
}

uint64_t Module::hostFramesLost(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return 0;
    return impl_->port(port).txLost;
}

void Module::setAnswering(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->answering = on;
}

// Holds a single refusal: a second call before the next request just replaces the error byte.
void Module::refuseNext(uint8_t errorByte) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->refusePending = true;
    impl_->refuseByte = errorByte;
}

// Goes to the sink as it stands, without header checks and even while answering is off.
void Module::injectPacket(const uint8_t* packet, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!packet) return;
    impl_->send(packet, std::min(length, kReportDataSize));
}

void Module::setObserver(Observer observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->observer = std::move(observer);
}

std::vector<HostFrame> Module::transmitted(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return {};
    return impl_->port(port).transmitted;
}

uint64_t Module::transmittedCount(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return 0;
    return impl_->port(port).transmittedCount;
}

void Module::setRecording(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->recording = on;
}

// Clears the stored frames but not transmittedCount, which keeps its running total.
void Module::clearTransmitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Port& p : impl_->ports)
        p.transmitted.clear();
}

uint32_t Module::serialNumber() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->serialNumber;
}

void Module::setSerialNumber(uint32_t serialNumber) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->serialNumber = serialNumber;
}

void Module::setFirmwareVersion(uint16_t version) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->firmwareVersion = version;
}

void Module::setModuleStatus(uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->status = status;
}

void Module::setInitPin(uint8_t level) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->initPin = level;
}

uint8_t Module::led() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->led;
}

uint8_t Module::qcLedFlag() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->qcLed;
}

uint64_t Module::resetCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->resets;
}

uint64_t Module::watchdogResetCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->watchdogResets;
}

PortSettings Module::settings(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return {};
    return impl_->port(port).set;
}

PortCounters Module::counters(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return {};
    return impl_->port(port).counters;
}

uint64_t Module::hwSentCount(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return 0;
    return impl_->port(port).hwSent;
}

// Changes the stored pair only; the active baudSP takes it over at the next reset.
void Module::setBaudSPEEP(int port, uint32_t value1, uint32_t value2) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return;
    impl_->port(port).set.baudSPEEP[0] = value1;
    impl_->port(port).set.baudSPEEP[1] = value2;
}

void Module::startTraffic(int port, uint32_t framesPerSecond, uint32_t idWord, uint8_t dlc,
                          uint32_t idCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return;
    Generator& g = impl_->port(port).generator;
    g = {};
    g.on = framesPerSecond != 0;
    g.rate = std::min(framesPerSecond, kMaxGeneratorRate);
    g.idWord = idWord;
    g.dlc = dlc;
    g.idCount = std::max<uint32_t>(idCount, 1);
    if (g.on) impl_->scheduled();
}

void Module::stopTraffic(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return;
    impl_->port(port).generator = {};
}

void Module::streamFrames(int port, uint32_t count, uint32_t idWord, uint8_t dlc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return;
    Impl& m = *impl_;
    Port& p = m.port(port);
    if (m.timing == BusTiming::BitRate) {
        if (count) p.bursts.push_back({count, idWord, dlc, kUnset});
        m.scheduled();
        return;
    }
    for (uint32_t i = 0; i < count; ++i)
        m.generate(p, idWord, dlc, m.nowUs);
    m.flush(p);
}

uint32_t Module::nextSequence(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port != 1 && port != 2) return 0;
    return impl_->port(port).sequence;
}

std::vector<uint8_t> reportDescriptor(uint16_t usagePage, uint8_t usage) {
    // Multi-byte items are little-endian, so 0x00, 0x02 is a count of 512. The maximum of 255
    // takes two bytes because logical limits are signed and a lone 0xFF would mean -1.
    const uint8_t d[] = {
        0x06,
        uint8_t(usagePage),
        uint8_t(usagePage >> 8),  // Usage Page
        0x09,
        usage,  // Usage
        0xA1,
        0x01,  // Collection (Application)
        0x15,
        0x00,  //   Logical Minimum 0
        0x26,
        0xFF,
        0x00,  //   Logical Maximum 255
        0x75,
        0x08,  //   Report Size 8
        0x96,
        0x00,
        0x02,  //   Report Count 512
        0x09,
        0x01,
        0x81,
        0x02,  //   Usage 1, Input (Data,Var,Abs)
        0x09,
        0x01,
        0x91,
        0x02,  //   Usage 1, Output (Data,Var,Abs)
        0xC0,  // End Collection
    };
    return std::vector<uint8_t>(d, d + sizeof d);
}

}  // namespace talvo::emu
