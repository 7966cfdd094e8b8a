#include "tools/cli/commands.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "talvo.h"

namespace talvo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A full transmit ring empties by 30 frames per report and millisecond; a ring that stays full
// this long means the module takes nothing.
constexpr milliseconds kTxFullPatience{1000};
constexpr int kFramesPerRound = 256;  // taken from one port before the next gets its turn

void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) {
    std::fflush(stdout);
    std::fputs("talvo: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Sleeps up to `duration`, in short steps so that a stop request ends it early.
void nap(Clock::duration duration) {
    const Clock::time_point end = Clock::now() + duration;
    while (!stopRequested()) {
        const Clock::time_point now = Clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, milliseconds(20)));
    }
}

int64_t hostMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Resolves and opens a module; false after saying why not.
bool openModule(Session& session, const ModuleRef& ref, unsigned* index, uint16_t* device) {
    std::string why;
    if (!session.resolve(ref, index, &why)) {
        complain("%s", why.c_str());
        return false;
    }
    if (uint32_t status = session.open(*index, device)) {
        const ListedModule& m = session.modules()[*index];
        complain("cannot open module %08X: %s%s", m.serialNumber, describeStatus(status).c_str(),
                 status == TALVO_ErrDeviceNumber && !session.isVirtual()
                     ? " (is the udev rule 70-talvo.rules installed?)"
                     : "");
        return false;
    }
    return true;
}

// Puts a frame into the port's transmit ring, waiting while the ring is full.
uint32_t putFrame(Session& session, uint16_t device, uint8_t port, const Frame& f) {
    const Clock::time_point deadline = Clock::now() + kTxFullPatience;
    for (;;) {
        uint32_t status =
            TALVO_SetCANTxMsg(device, port, f.extended, f.id, f.remote, f.dlc, f.data);
        if (status == 0 || status == TALVO_ErrWriteFailed) session.noteQueued(device);
        if (status != TALVO_ErrTxFull || Clock::now() >= deadline || stopRequested()) return status;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// ---- list -----------------------------------------------------------------------------------

int runList(Session& session) {
    if (uint32_t status = session.scan()) {
        complain("scan failed: %s", describeScanStatus(status).c_str());
        return 1;
    }
    const std::vector<ListedModule>& list = session.modules();
    for (size_t i = 0; i < list.size(); ++i)
        std::printf("#%zu  product 0x%04X  serial %08X\n", i, list[i].productId,
                    list[i].serialNumber);
    if (list.empty()) complain("no module found");
    return 0;
}

// ---- info -----------------------------------------------------------------------------------

std::string onOff(uint8_t mode) {
    if (mode <= 1) return mode ? "on" : "off";
    char text[16];
    std::snprintf(text, sizeof text, "on (0x%02X)", mode);
    return text;
}

std::string baud(uint32_t bitRate, uint32_t samplePoint) {
    char text[64];
    std::snprintf(text, sizeof text, "%u bit/s, sample point %u.%03u", bitRate, samplePoint / 1000,
                  samplePoint % 1000);
    return text;
}

std::string idList(const uint32_t* ids, uint16_t count) {
    if (count == 0) return "none";
    std::string text;
    char one[16];
    for (uint16_t i = 0; i < count; ++i) {
        std::snprintf(one, sizeof one, i ? ",%X" : "%X", ids[i]);
        text += one;
    }
    return text;
}

// Prints "label value" lines, or the failure in place of the value. After a query that got no
// reply the rest are skipped: each would wait its full second for nothing.
class InfoPrinter {
  public:
    // true when the value should be printed: the query succeeded.
    bool check(const char* indent, const char* label, uint32_t status) {
        if (gaveUp_) return false;
        std::printf("%s%-15s", indent, label);
        return value("", status);
    }
    // The same for a second value on the line that check() began.
    bool value(const char* label, uint32_t status) {
        std::printf("%s%s", label, *label ? " " : "");
        if (status == 0) return true;
        failed_ = true;
        std::printf("error: %s\n", describeStatus(status).c_str());
        if (status == TALVO_ErrNoReply) {
            gaveUp_ = true;
            complain("the module does not answer; info stops here");
        }
        return false;
    }
    bool failed() const { return failed_; }
    bool gaveUp() const { return gaveUp_; }

  private:
    bool failed_ = false;
    bool gaveUp_ = false;
};

int runInfo(Session& session, const InfoCommand& c) {
    unsigned index = 0;
    uint16_t d = 0;
    if (!openModule(session, c.module, &index, &d)) return 1;
    const ListedModule& m = session.modules()[index];
    std::printf("#%u  product 0x%04X  serial %08X\n", index, m.productId, m.serialNumber);
    InfoPrinter out;
    const char* top = "  ";
    uint16_t fw = 0;
    uint32_t word = 0;
    uint8_t init = 0;
    if (out.check(top, "firmware", TALVO_GetFwVer(d, &fw))) std::printf("0x%04X\n", fw);
    if (out.check(top, "status word", TALVO_GetModuleStatus(d, &word)))
        std::printf("0x%08X\n", word);
    if (out.check(top, "INIT pin", TALVO_GetINITPinStatus(d, &init))) std::printf("%u\n", init);
    const char* in = "    ";
    for (uint8_t port = 1; port <= 2 && !out.gaveUp(); ++port) {
        std::printf("  port %u\n", port);
        uint16_t op1 = 0, op2 = 0, rate = 0, count = 0;
        uint32_t v1 = 0, v2 = 0, v3 = 0;
        uint8_t mode = 0;
        uint32_t ids[kMaxListIds];
        if (out.check(in, "op mode", TALVO_GetCANOPMode(d, port, &op1, &op2)))
            std::printf("%u:%u\n", op1, op2);
        if (out.check(in, "baud", TALVO_GetCANBaudSP(d, port, &v1, &v2)))
            std::printf("%s\n", baud(v1, v2).c_str());
        if (out.check(in, "EEPROM baud", TALVO_GetCANBaudSPEEP(d, port, &v1, &v2)))
            std::printf("%s\n", baud(v1, v2).c_str());
        if (out.check(in, "filter", TALVO_GetCANFilter(d, port, &mode, &v1, &v2))) {
            if (mode == 0 && v1 == 0 && v2 == 0)
                std::printf("off\n");
            else
                std::printf("%s, %X:%X\n", onOff(mode).c_str(), v1, v2);
        }
        if (out.check(in, "hardware send", TALVO_GetCANHWSendMode(d, port, &mode)))
            std::printf("%s\n", onOff(mode).c_str());
        if (out.check(in, "white list", TALVO_GetCANWhiteListMode(d, port, &mode))) {
            std::printf("%s, ", onOff(mode).c_str());
            if (out.value("IDs", TALVO_GetCANWhiteListCANID(d, port, &count, ids)))
                std::printf("%s\n", idList(ids, count).c_str());
        }
        if (out.check(in, "black list", TALVO_GetCANBlackListMode(d, port, &mode))) {
            std::printf("%s, ", onOff(mode).c_str());
            if (out.value("IDs", TALVO_GetCANBlackListCANID(d, port, &count, ids)))
                std::printf("%s\n", idList(ids, count).c_str());
        }
        if (out.check(in, "CAN status", TALVO_GetCANStatus(d, port, &v1, &v2, &v3)))
            std::printf("%u %u %u\n", v1, v2, v3);
        if (out.check(in, "rx frames/s", TALVO_GetCANRxFramePerSec(d, port, &rate)))
            std::printf("%u\n", rate);
    }
    return out.failed() ? 1 : 0;
}

// ---- dump -----------------------------------------------------------------------------------

struct Source {
    uint16_t device;
    uint8_t port;
    std::string name;
    const FilterSet* filters;
};

int runDump(Session& session, const DumpCommand& c) {
    std::vector<Source> sources;
    for (const DumpInput& in : c.inputs) {
        unsigned index = 0;
        uint16_t d = 0;
        if (!openModule(session, in.where.module, &index, &d)) return 1;
        for (uint8_t port = 1; port <= 2; ++port) {
            if (in.where.port != 0 && in.where.port != port) continue;
            Source s{d, port, portName(index, port), &in.filters};
            for (const Source& other : sources) {
                if (other.device == d && other.port == port) {
                    complain("dump: %s is named twice", s.name.c_str());
                    return 1;
                }
            }
            sources.push_back(std::move(s));
        }
    }
    size_t width = 0;
    for (const Source& s : sources)
        width = std::max(width, s.name.size());

    Timestamper stamps(c.timestamps, c.moduleTime);
    uint64_t shown = 0;
    Clock::time_point lastShown = Clock::now();
    while (!stopRequested()) {
        bool any = false;
        for (const Source& s : sources) {
            for (int k = 0; k < kFramesPerRound; ++k) {
                Frame f;
                uint8_t high = 0, extended = 0, remote = 0;
                uint32_t trailer1 = 0, trailer2 = 0;
                uint32_t status = TALVO_GetCANRxMsg(s.device, s.port, &high, &extended, &f.id,
                                                    &remote, &f.dlc, f.data, &trailer1, &trailer2);
                if (status == TALVO_ErrRxEmpty) break;
                if (status != 0) {
                    complain("dump %s: %s", s.name.c_str(), describeStatus(status).c_str());
                    return 1;
                }
                any = true;
                f.extended = extended != 0;
                f.remote = remote != 0;
                if (!passes(*s.filters, f)) continue;
                const std::string stamp = stamps.next(hostMicroseconds(), trailer1);
                std::printf("%s%s\n", stamp.c_str(), dumpLine(s.name, width, f).c_str());
                lastShown = Clock::now();
                if (++shown == c.count) {
                    std::fflush(stdout);
                    return 0;
                }
            }
        }
        if (c.timeoutMs && Clock::now() - lastShown >= milliseconds(c.timeoutMs)) {
            std::fflush(stdout);
            if (c.count == 0) return 0;
            complain("dump: %llu of %llu frames before the time-out",
                     static_cast<unsigned long long>(shown),
                     static_cast<unsigned long long>(c.count));
            return 1;
        }
        if (any) continue;
        // Nothing waits: the lines so far go out now, not when the buffer is full.
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) return 0;  // the reader has gone
        std::this_thread::sleep_for(milliseconds(1));
    }
    std::fflush(stdout);
    return 0;
}

// ---- send and gen ---------------------------------------------------------------------------

int runSend(Session& session, const SendCommand& c) {
    unsigned index = 0;
    uint16_t d = 0;
    if (!openModule(session, c.where.module, &index, &d)) return 1;
    for (const Frame& f : c.frames) {
        if (uint32_t status = putFrame(session, d, c.where.port, f)) {
            complain("send %s: %s", formatFrame(f).c_str(), describeStatus(status).c_str());
            return 1;
        }
    }
    return 0;
}

int runGen(Session& session, const GenCommand& c) {
    unsigned index = 0;
    uint16_t d = 0;
    if (!openModule(session, c.where.module, &index, &d)) return 1;
    const std::string name = portName(index, c.where.port);
    std::mt19937_64 random{std::random_device{}()};
    const uint32_t idMax = c.extended ? kExtendedIdMax : kStandardIdMax;
    const Clock::duration gap = milliseconds(c.gapMs);
    Clock::time_point due = Clock::now();
    for (uint64_t i = 0; (c.count == 0 || i < c.count) && !stopRequested(); ++i) {
        Frame f = c.fixed;
        f.remote = c.remote;
        if (c.idMode != GenMode::Fixed) {
            f.extended = c.extended;
            f.id = uint32_t(c.idMode == GenMode::Random ? random() % (uint64_t(idMax) + 1)
                                                        : i % (uint64_t(idMax) + 1));
        }
        if (c.lengthMode != GenMode::Fixed)
            f.dlc = uint8_t(c.lengthMode == GenMode::Random ? random() % 9 : i % 9);
        if (c.dataMode != GenMode::Fixed) {
            const uint64_t v = c.dataMode == GenMode::Random ? random() : i;
            for (int b = 0; b < 8; ++b)
                f.data[b] = uint8_t(v >> (8 * b));
        }
        if (f.remote) std::memset(f.data, 0, sizeof f.data);
        for (int b = f.dlc; b < 8; ++b)
            f.data[b] = 0;
        if (uint32_t status = putFrame(session, d, c.where.port, f)) {
            complain("gen %s: %s", formatFrame(f).c_str(), describeStatus(status).c_str());
            return 1;
        }
        if (c.verbose) std::printf("%s\n", dumpLine(name, name.size(), f).c_str());
        due += gap;
        if (gap.count()) nap(due - Clock::now());
    }
    std::fflush(stdout);
    return 0;
}

// ---- set and reset --------------------------------------------------------------------------

const char* settingName(Setting::Kind kind) {
    switch (kind) {
        case Setting::Bitrate:
            return "bitrate";
        case Setting::SamplePoint:
            return "sample-point";
        case Setting::OpMode:
            return "opmode";
        case Setting::Filter:
            return "filter";
        case Setting::WhiteListMode:
            return "whitelist";
        case Setting::BlackListMode:
            return "blacklist";
        case Setting::HwSendMode:
            return "hwsend";
        case Setting::WhiteListIds:
            return "whitelist-ids";
        case Setting::BlackListIds:
            return "blacklist-ids";
        case Setting::HwSendMsg:
            return "hwsend-msg";
        case Setting::SerialNumber:
            return "sn";
        case Setting::Led:
            return "led";
        case Setting::QcLed:
            return "qcled";
    }
    return "?";
}

uint32_t apply(uint16_t d, uint8_t port, const Setting& s) {
    uint32_t bitRate = 0, samplePoint = 0;
    const uint16_t count = uint16_t(s.ids.size());
    const Frame& f = s.frame;
    switch (s.kind) {
        case Setting::Bitrate:
        case Setting::SamplePoint:
            // One call sets both; the one not given stays as the module has it.
            if (uint32_t status = TALVO_GetCANBaudSP(d, port, &bitRate, &samplePoint))
                return status;
            (s.kind == Setting::Bitrate ? bitRate : samplePoint) = s.value;
            return TALVO_SetCANBaudSP(d, port, bitRate, samplePoint);
        case Setting::OpMode:
            return TALVO_SetCANOPMode(d, port, uint16_t(s.value), uint16_t(s.value2));
        case Setting::Filter:
            return TALVO_SetCANFilter(d, port, s.on ? 1 : 0, s.value, s.value2);
        case Setting::WhiteListMode:
            return TALVO_SetCANWhiteListMode(d, port, s.on);
        case Setting::BlackListMode:
            return TALVO_SetCANBlackListMode(d, port, s.on);
        case Setting::HwSendMode:
            return TALVO_SetCANHWSendMode(d, port, s.on);
        case Setting::WhiteListIds:
            return TALVO_SetCANWhiteListCANID(d, port, count, s.ids.data());
        case Setting::BlackListIds:
            return TALVO_SetCANBlackListCANID(d, port, count, s.ids.data());
        case Setting::HwSendMsg:
            return TALVO_SetCANHWSendMsg(d, port, f.extended, f.id, f.remote, f.dlc, f.data,
                                         s.value, s.value2);
        case Setting::SerialNumber:
            return TALVO_SetSN(d, s.value);
        case Setting::Led:
            return TALVO_SetLED(d, uint8_t(s.value));
        case Setting::QcLed:
            return TALVO_SetQCLedFlag(d, uint8_t(s.value));
    }
    return 0;
}

int runSet(Session& session, const SetCommand& c) {
    unsigned index = 0;
    uint16_t d = 0;
    if (!openModule(session, c.where.module, &index, &d)) return 1;
    for (const Setting& s : c.settings) {
        if (stopRequested()) return 0;
        if (uint32_t status = apply(d, c.where.port, s)) {
            complain("set %s: %s", settingName(s.kind), describeStatus(status).c_str());
            return 1;
        }
    }
    return 0;
}

int runReset(Session& session, const ResetCommand& c) {
    unsigned index = 0;
    uint16_t d = 0;
    if (!openModule(session, c.module, &index, &d)) return 1;
    uint32_t status = c.watchdog ? TALVO_ResetModuleWDT(d) : TALVO_ResetModule(d);
    if (status != 0) {
        complain("reset: %s", describeStatus(status).c_str());
        return 1;
    }
    session.noteQueued(d);
    session.forget(index);
    return 0;
}

}  // namespace

int runCommand(Session& session, const Command& command) {
    struct Visitor {
        Session& s;
        int operator()(const ListCommand&) { return runList(s); }
        int operator()(const InfoCommand& c) { return runInfo(s, c); }
        int operator()(const DumpCommand& c) { return runDump(s, c); }
        int operator()(const SendCommand& c) { return runSend(s, c); }
        int operator()(const GenCommand& c) { return runGen(s, c); }
        int operator()(const SetCommand& c) { return runSet(s, c); }
        int operator()(const ResetCommand& c) { return runReset(s, c); }
    };
    return std::visit(Visitor{session}, command);
}

}  // namespace talvo::cli
