#include "emulator/module.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "commands/codes.h"
#include "stream/records.h"
#include "transport/packet.h"

namespace talvo::emu {
namespace {

constexpr uint64_t kSecondUs = 1'000'000;

HostFrame readTxRecord(const uint8_t* p) {
    HostFrame f;
    f.idWord = rd32(p + kRecordIdWord);
    f.dlcWord = rd32(p + kRecordDlcWord);
    std::memcpy(f.data, p + kRecordData, kMaxDlc);
    return f;
}

// Port of a port command code, or 0 when the high byte names no port.
int portOf(uint16_t code) {
    int port = code >> 8;
    return port == 1 || port == 2 ? port : 0;
}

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

    uint64_t stamp(uint64_t k) const { return originUs + k * kSecondUs / rate; }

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
        if (nowUs - originUs > 2 * kSecondUs || stamp(emitted + 1) + kSecondUs < nowUs) {
            // Frames due more than a second ago are dropped: the run starts again a second back.
            originUs = nowUs - kSecondUs;
            emitted = 0;
        }
        due = (nowUs - originUs) * rate / kSecondUs;
    }

    void rebase() {
        if (on && started && emitted >= rate) {
            originUs += kSecondUs;
            emitted -= rate;
            due -= rate;
        }
    }
};

struct HwSend {
    bool active = false;
    bool pendingStart = false;  // first frame at the next advance
    uint64_t nextDueUs = 0;
    uint32_t sent = 0;  // in this run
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
};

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

    Port& port(int p) { return ports[p - 1]; }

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
        if (s.filterMode && (id & s.filterMask & kExtendedIdMask) !=
                                (s.filterCode & s.filterMask & kExtendedIdMask))
            return false;
        if (s.whiteListMode && !listed(p.whiteSorted, id)) return false;
        if (s.blackListMode && listed(p.blackSorted, id)) return false;
        return true;
    }

    void countInWindow(Port& p, uint64_t tsUs) {
        uint64_t index = tsUs / kSecondUs;
        if (index > p.windowIndex) {
            p.previousCount = index == p.windowIndex + 1 ? p.windowCount : 0;
            p.windowCount = 0;
            p.windowIndex = index;
        }
        if (p.windowCount != UINT32_MAX) ++p.windowCount;
    }

    uint32_t framesPerSecond(const Port& p) const {
        uint64_t index = nowUs / kSecondUs;
        if (index == p.windowIndex) return p.previousCount;
        if (index == p.windowIndex + 1) return p.windowCount;
        return 0;
    }

    void flush(Port& p) {
        if (!p.records) return;
        size_t n = p.records * kRxRecordSize;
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
        uint32_t dlc = std::min<uint32_t>(dlcWord, kMaxDlc);
        uint8_t* r = p.packet + kPacketHeaderSize + p.records * kRxRecordSize;
        std::memset(r, 0, kRxRecordSize);
        wr32(r + kRecordIdWord, idWord);
        wr32(r + kRecordDlcWord, dlc | uint32_t(source) << 24);
        // A remote frame carries no data on the bus.
        if (!(idWord & kIdRtrBit) && dlc) std::memcpy(r + kRecordData, data, dlc);
        wr32(r + kRxRecordTrailer1, uint32_t(tsUs));
        wr32(r + kRxRecordTrailer2, p.counters.received);
        ++p.counters.received;
        countInWindow(p, tsUs);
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
        for (size_t off = 0; off + kTxRecordSize <= n; off += kTxRecordSize) {
            HostFrame f = readTxRecord(payload + off);
            ++from.transmittedCount;
            if (recording) from.transmitted.push_back(f);
            ++from.counters.transmitted;
            hear(to, f.idWord, f.dlcWord, f.data, nowUs, kFromHost);
        }
        flush(to);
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
            p.windowIndex = 0;
            p.windowCount = 0;
            p.previousCount = 0;
        }
    }

    void stream(uint16_t code, const uint8_t* payload, size_t n) {
        switch (code) {
            case kStreamTxPort1:
            case kStreamTxPort1 + 1:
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
    }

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
                startHwSend(p);
                break;
            case kSHwSendMode: {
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
        if (!answering) return;
        if (refusePending) {
            refusePending = false;
            refuse(code, refuseByte);
            return;
        }
        if (kind == kQuery) {
            if (received < declared) return refuse(code, kErrBadLength);
            if (!query(code)) refuse(code, kErrUnknownCommand);
            return;
        }
        size_t length = 0;
        if (kind != kSetting || !settingLength(code, &length))
            return refuse(code, kErrUnknownCommand);
        if (received < declared) return refuse(code, kErrBadLength);
        if (length == kIdListLayout) {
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
};

Module::Module(Sink sink) : sink_(std::move(sink)), impl_(std::make_unique<Impl>(sink_)) {}

Module::~Module() = default;

void Module::receiveReport(const uint8_t* reportData, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& m = *impl_;
    if (!reportData) length = 0;
    length = std::min(length, kReportDataSize);
    if (m.observer) m.observer(reportData, length);
    if (length < kPacketHeaderSize) return;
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
    m.runUntil(m.ports[0], m.ports[1], m.nowUs);
    m.runUntil(m.ports[1], m.ports[0], m.nowUs);
}

void Module::setAnswering(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->answering = on;
}

void Module::refuseNext(uint8_t errorByte) {
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->refusePending = true;
    impl_->refuseByte = errorByte;
}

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
