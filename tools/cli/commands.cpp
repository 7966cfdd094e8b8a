#include "tools/cli/commands.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "commands/codes.h"
#include "stream/records.h"
#include "talvo.h"
#include "talvo_ex.h"
#include "tools/cli/os.h"

namespace talvo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A full transmit ring empties by 30 frames per report and millisecond; a ring that stays full
// this long means the module takes nothing.
constexpr milliseconds kTxFullPatience{1000};
constexpr int kFramesPerRound = 256;  // taken from one port before the next gets its turn
constexpr const char* kVirtualHint =
    " (to try the tool without hardware: talvo --virtual list, talvo --virtual dump 1)";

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

// Puts a frame into the port's transmit ring, waiting while the ring is full: nothing is lost
// to a full ring. Only a ring that takes nothing for kTxFullPatience ends the wait.
uint32_t putFrame(Session& session, uint16_t device, uint8_t port, const Frame& f) {
    const Clock::time_point deadline = Clock::now() + kTxFullPatience;
    for (;;) {
        uint32_t status =
            TALVO_SetCANTxMsg(device, port, f.extended, f.id, f.remote, f.dlc, f.data);
        if (status == 0 || status == TALVO_ErrWriteFailed) session.noteFrames(device);
        if (status != TALVO_ErrTxFull || Clock::now() >= deadline || stopRequested()) return status;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

// The CAN frame's length on the bus in bits with worst-case bit stuffing, as canbusload counts
// it by default: the DLC counts for remote frames too. The emulated bus takes as long.
unsigned busBits(const Frame& f) {
    return canFrameBits(f.extended, f.dlc);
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
    // The converters the scan saw but could not use, each with what to do about it.
    uint32_t count = 0;
    std::vector<TALVO_ExSkip> skips(1);
    skips[0].size = sizeof(TALVO_ExSkip);
    if (TALVO_ExGetScanSkips(nullptr, 0, &count) == 0 && count > 0) {
        skips.resize(count);
        skips[0].size = sizeof(TALVO_ExSkip);
        if (TALVO_ExGetScanSkips(skips.data(), count, &count) != 0) count = 0;
    }
    bool unusable = false;
    for (uint32_t i = 0; i < count && i < skips.size(); ++i) {
        const TALVO_ExSkip& skip = skips[i];
        const std::string text = describeSkip(
            skip, skip.reason == TALVO_ExSkipBusy && skip.pid ? os::processName(skip.pid) : "");
        if (text.empty()) continue;
        complain("%s", text.c_str());
        unusable = true;
    }
    if (list.empty()) {
        complain("no usable module found%s", session.isVirtual() || unusable ? "" : kVirtualHint);
        return 1;
    }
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
        uint32_t ids[kMaxIdsInReport];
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
            std::printf("received %u, sent %u, filtered out %u\n", v1, v2, v3);
        if (out.check(in, "rx frames/s", TALVO_GetCANRxFramePerSec(d, port, &rate)))
            std::printf("%u\n", rate);
    }
    // What the library counted since the module was opened.
    for (uint8_t port = 1; port <= 2 && !out.gaveUp(); ++port) {
        TALVO_ExCounters x{};
        x.size = sizeof x;
        if (!out.check(top, port == 1 ? "counters" : "", TALVO_ExGetCounters(d, port, &x)))
            continue;
        std::printf(
            "port %u: received %llu, dropped %llu, malformed packets %llu; to send %llu, "
            "sent %llu, lost %llu\n",
            port, static_cast<unsigned long long>(x.rxFramesStored),
            static_cast<unsigned long long>(x.rxFramesDropped),
            static_cast<unsigned long long>(x.rxPacketsMalformed),
            static_cast<unsigned long long>(x.txFramesAccepted),
            static_cast<unsigned long long>(x.txFramesSent),
            static_cast<unsigned long long>(x.txFramesLost));
        if (port == 2)
            std::printf(
                "  %-15sreports written %llu, write errors %llu, read errors %llu, "
                "stray replies %llu, time-outs %llu\n",
                "", static_cast<unsigned long long>(x.reportsWritten),
                static_cast<unsigned long long>(x.writeErrors),
                static_cast<unsigned long long>(x.readErrors),
                static_cast<unsigned long long>(x.unsolicitedReplies),
                static_cast<unsigned long long>(x.exchangeTimeouts));
    }
    return out.failed() ? 1 : 0;
}

// ---- dump -----------------------------------------------------------------------------------

struct Source {
    uint16_t device;
    uint8_t port;
    std::string name;
    const FilterSet* filters;
    intptr_t handle = -1;                 // the port's waitable handle
    uint64_t dropped = 0, malformed = 0;  // as last reported
    uint64_t droppedAtStart = 0, malformedAtStart = 0;
};

// Opens the modules of the ports named and lists each port once, with its waitable handle; 0,
// or the exit status.
int openSources(Session& session, const char* command, const std::vector<PortRef>& ports,
                const std::vector<const FilterSet*>& filters, std::vector<Source>* sources) {
    for (size_t i = 0; i < ports.size(); ++i) {
        const PortRef& where = ports[i];
        unsigned index = 0;
        uint16_t d = 0;
        if (!openModule(session, where.module, &index, &d)) return 1;
        const uint32_t serial = session.modules()[index].serialNumber;
        for (uint8_t port = 1; port <= 2; ++port) {
            if (where.port != 0 && where.port != port) continue;
            Source s{d, port, portName(where.module, serial, port), filters[i]};
            for (const Source& other : *sources) {
                if (other.device == d && other.port == port) {
                    complain("%s: %s is named twice", command, s.name.c_str());
                    return 2;
                }
            }
            TALVO_ExHandle handle = 0;
            if (uint32_t status = TALVO_ExGetRxHandle(d, port, &handle)) {
                complain("%s %s: no waitable handle: %s", command, s.name.c_str(),
                         describeStatus(status).c_str());
                return 1;
            }
            s.handle = handle;
            TALVO_ExCounters counters{};
            counters.size = sizeof counters;
            if (TALVO_ExGetCounters(d, port, &counters) == 0) {
                // Only what goes wrong from now on is this command's to report.
                s.dropped = s.droppedAtStart = counters.rxFramesDropped;
                s.malformed = s.malformedAtStart = counters.rxPacketsMalformed;
            }
            sources->push_back(std::move(s));
        }
    }
    return 0;
}

// The received frames of a set of ports, taken in batches with the library's host stamps,
// waited for on the ports' handles.
class Receiver {
  public:
    explicit Receiver(std::vector<Source>& sources) : sources_(sources) {
        readClock();
        for (const Source& s : sources_)
            handles_.push_back(s.handle);
    }

    struct Taken {
        Frame frame;
        uint32_t moduleUs;
        int64_t hostUs;  // wall-clock µs since the epoch at which the library read it
    };
    // Takes up to a batch of the port's frames; 0 or the failure.
    uint32_t take(Source& s, std::vector<Taken>* out) {
        out->clear();
        TALVO_ExFrame frames[kFramesPerRound];
        frames[0].size = sizeof(TALVO_ExFrame);
        uint32_t taken = 0;
        if (uint32_t status = TALVO_ExTakeRx(s.device, s.port, frames, kFramesPerRound, &taken))
            return status;
        // The wall clock may be set or slewed during a long capture.
        if (taken && Clock::now() - clockReadAt_ >= std::chrono::seconds(1)) readClock();
        for (uint32_t i = 0; i < taken; ++i) {
            const TALVO_ExFrame& x = frames[i];
            Taken t;
            t.frame.id = x.canId;
            t.frame.extended = x.isExtended != 0;
            t.frame.remote = x.isRtr != 0;
            t.frame.dlc = x.dlc;
            std::memcpy(t.frame.data, x.data, 8);
            for (int b = std::min<int>(x.dlc, 8); b < 8; ++b)
                t.frame.data[b] = 0;
            t.moduleUs = x.trailerWord1;
            t.hostUs = (x.hostTimeNs + wallOffsetNs_) / 1000;
            out->push_back(t);
        }
        return 0;
    }

    // Blocks until frames wait on one of the ports, timeoutMs passes (-1: no end) or a stop is
    // requested.
    void wait(int timeoutMs) { os::waitForHandles(handles_, timeoutMs); }

    // After a look that found a port empty: false when its module is gone, after saying so.
    bool stillPresent(const char* command, const Source& s) {
        TALVO_ExDeviceState state{};
        state.size = sizeof state;
        if (TALVO_ExGetDeviceState(s.device, &state) != 0 || state.state != TALVO_ExStateUnplugged)
            return true;
        complain(
            "%s %s: the module was unplugged%s", command, s.name.c_str(),
            state.osError ? (" (" + std::string(std::strerror(state.osError)) + ")").c_str() : "");
        return false;
    }

    // Warns of frames the library dropped since the last look, at most once a second.
    void warnOfDrops(const char* command) {
        const Clock::time_point now = Clock::now();
        if (now - lastWarning_ < std::chrono::seconds(1)) return;
        for (Source& s : sources_) {
            TALVO_ExCounters c{};
            c.size = sizeof c;
            if (TALVO_ExGetCounters(s.device, s.port, &c) != 0) continue;
            if (c.rxFramesDropped == s.dropped && c.rxPacketsMalformed == s.malformed) continue;
            complain(
                "%s %s: %llu frames dropped (the receive ring was full), %llu stream packets "
                "malformed",
                command, s.name.c_str(),
                static_cast<unsigned long long>(c.rxFramesDropped - s.dropped),
                static_cast<unsigned long long>(c.rxPacketsMalformed - s.malformed));
            s.dropped = c.rxFramesDropped;
            s.malformed = c.rxPacketsMalformed;
            lastWarning_ = now;
        }
    }

    // The totals at the end, as candump -d gives them, for the ports that lost any.
    void reportDrops(const char* command) {
        lastWarning_ = {};
        warnOfDrops(command);
        for (const Source& s : sources_) {
            if (s.dropped == s.droppedAtStart && s.malformed == s.malformedAtStart) continue;
            complain("%s %s: in all %llu frames dropped, %llu stream packets malformed", command,
                     s.name.c_str(), static_cast<unsigned long long>(s.dropped - s.droppedAtStart),
                     static_cast<unsigned long long>(s.malformed - s.malformedAtStart));
        }
    }

  private:
    // The offset that turns the library's host stamps into wall-clock time.
    void readClock() {
        TALVO_ExClock clock{};
        clock.size = sizeof clock;
        if (TALVO_ExGetClock(&clock) == 0) wallOffsetNs_ = clock.offsetNs;
        clockReadAt_ = Clock::now();
    }

    std::vector<Source>& sources_;
    std::vector<intptr_t> handles_;
    int64_t wallOffsetNs_ = 0;
    Clock::time_point clockReadAt_{};
    Clock::time_point lastWarning_{};
};

std::string defaultLogName() {
    const std::string date = os::localDateTime(std::time(nullptr), "%Y-%m-%d_%H%M%S");
    return "candump-" + date + ".log";
}

int runDump(Session& session, const DumpCommand& c) {
    std::vector<PortRef> ports;
    std::vector<const FilterSet*> filters;
    for (const DumpInput& in : c.inputs) {
        ports.push_back(in.where);
        filters.push_back(&in.filters);
    }
    std::vector<Source> sources;
    if (int status = openSources(session, "dump", ports, filters, &sources)) return status;
    size_t width = 0;
    for (const Source& s : sources)
        width = std::max(width, s.name.size());

    FILE* out = stdout;
    std::unique_ptr<FILE, int (*)(FILE*)> logFile(nullptr, std::fclose);
    if (c.log == LogOutput::File) {
        const std::string name = c.logFile.empty() ? defaultLogName() : c.logFile;
        logFile.reset(std::fopen(name.c_str(), "wb"));
        if (!logFile) {
            complain("dump: cannot write %s: %s", name.c_str(), std::strerror(errno));
            return 1;
        }
        if (c.logFile.empty()) complain("dump: logging to %s", name.c_str());
        out = logFile.get();
    }

    Timestamper stamps(c.timestamps, c.moduleTime);
    Receiver receiver(sources);
    uint64_t shown = 0;
    Clock::time_point lastShown = Clock::now();
    auto finish = [&](int status) {
        receiver.reportDrops("dump");
        if (std::fflush(out) != 0 && c.log == LogOutput::File) {
            complain("dump: writing the log failed: %s", std::strerror(errno));
            return 1;
        }
        return status;
    };
    std::vector<Receiver::Taken> batch;
    while (!stopRequested()) {
        bool any = false;
        for (Source& s : sources) {
            if (uint32_t status = receiver.take(s, &batch)) {
                complain("dump %s: %s", s.name.c_str(), describeStatus(status).c_str());
                return finish(1);
            }
            if (batch.empty() && !receiver.stillPresent("dump", s)) return finish(1);
            any = any || !batch.empty();
            for (const Receiver::Taken& t : batch) {
                if (!passes(*s.filters, t.frame)) continue;
                if (c.log != LogOutput::None) {
                    std::fprintf(out, "%s\n", formatLogLine(t.hostUs, s.name, t.frame).c_str());
                } else {
                    const std::string stamp = stamps.next(t.hostUs, t.moduleUs);
                    std::fprintf(out, "%s%s\n", stamp.c_str(),
                                 dumpLine(s.name, width, t.frame).c_str());
                }
                lastShown = Clock::now();
                if (++shown == c.count) return finish(0);
            }
        }
        receiver.warnOfDrops("dump");
        if (c.timeoutMs && Clock::now() - lastShown >= milliseconds(c.timeoutMs)) {
            // As candump's -T: the quiet time ends the dump, and that is a success.
            if (c.count != 0)
                complain("dump: %llu of %llu frames before the time-out",
                         static_cast<unsigned long long>(shown),
                         static_cast<unsigned long long>(c.count));
            return finish(0);
        }
        if (any) continue;
        // Nothing waits: the lines so far go out now, not when the buffer is full.
        if (std::fflush(out) != 0 || std::ferror(out)) {
            if (c.log != LogOutput::File) return 0;  // the reader has gone
            complain("dump: writing the log failed: %s", std::strerror(errno));
            return 1;
        }
        int waitMs = -1;
        if (c.timeoutMs) {
            const auto left = std::chrono::duration_cast<milliseconds>(
                lastShown + milliseconds(c.timeoutMs) - Clock::now());
            waitMs = int(std::max<int64_t>(left.count(), 0)) + 1;
        }
        receiver.wait(waitMs);
    }
    return finish(0);
}

// ---- send, gen and replay -------------------------------------------------------------------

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
    const std::string name =
        portName(c.where.module, session.modules()[index].serialNumber, c.where.port);
    std::mt19937_64 random{std::random_device{}()};
    const uint32_t idMax = c.extended ? kExtendedIdMax : kStandardIdMax;
    const Clock::duration gap = milliseconds(c.gapMs);
    Clock::time_point due = Clock::now();
    // cangen's state: an incrementing length goes on from the one sent before, and incrementing
    // data is never sent in an empty frame, so that every frame shows its count.
    uint8_t length = c.lengthMode == GenMode::Fixed ? c.fixed.dlc : 0;
    for (uint64_t i = 0; (c.count == 0 || i < c.count) && !stopRequested(); ++i) {
        Frame f = c.fixed;
        f.remote = c.remote;
        if (c.idMode != GenMode::Fixed) {
            f.extended = c.extended;
            f.id = uint32_t(c.idMode == GenMode::Random ? random() % (uint64_t(idMax) + 1)
                                                        : i % (uint64_t(idMax) + 1));
        }
        if (c.lengthMode == GenMode::Random) {
            // Half of cangen's random lengths are 8.
            length = uint8_t(random() & 0xF);
            if (length > 8) length = 8;
        }
        if (c.dataMode == GenMode::Increment && length == 0) length = 1;
        f.dlc = length;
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
        if (c.lengthMode == GenMode::Increment) length = uint8_t((length + 1) % 9);
        due += gap;
        if (gap.count()) nap(due - Clock::now());
    }
    std::fflush(stdout);
    return 0;
}

// The largest seconds of a log time stamp that replay times frames by (11 digits), and the
// longest wait between two frames it computes (some 30 years, within the clock's range).
constexpr uint64_t kMaxLogSeconds = 100'000'000'000;
constexpr int64_t kLongestGapUs = int64_t(1'000'000'000) * 1'000'000;

struct ReplayPort {
    bool skip = false;  // mapped nowhere: the lines are left out
    uint16_t device = 0;
    uint8_t port = 0;
    std::string name;
};

int runReplay(Session& session, const ReplayCommand& c) {
    std::ifstream file;
    if (!c.inputFile.empty()) {
        file.open(c.inputFile, std::ios::binary);
        if (!file) {
            complain("replay: cannot read %s: %s", c.inputFile.c_str(), std::strerror(errno));
            return 1;
        }
    }
    std::istream& in = c.inputFile.empty() ? std::cin : file;
    const std::string source = c.inputFile.empty() ? "standard input" : c.inputFile;

    // Every port that a mapping names is opened before the first frame goes out, so that the
    // first frames are not late by an open.
    std::map<std::string, ReplayPort> ports;
    auto openPort = [&](const std::string& interface, const PortRef& where, ReplayPort* out) {
        unsigned index = 0;
        if (!openModule(session, where.module, &index, &out->device)) return false;
        out->port = where.port;
        out->name = portName(where.module, session.modules()[index].serialNumber, where.port);
        ports[interface] = *out;
        return true;
    };
    for (const ReplayMapping& m : c.mappings) {
        ReplayPort p;
        if (!openPort(m.interface, m.where, &p)) return 1;
    }

    uint64_t sent = 0;
    bool haveBase = false;
    Clock::time_point baseWall;
    int64_t baseLogUs = 0, lastLogUs = 0;
    for (uint64_t loop = 0; (c.loops == 0 || loop < c.loops) && !stopRequested(); ++loop) {
        if (loop > 0) {
            in.clear();
            if (!in.seekg(0)) {
                complain("replay: %s cannot be read again for the next loop", source.c_str());
                return 1;
            }
            haveBase = false;  // each pass starts from its first line, as canplayer does
        }
        const uint64_t sentBefore = sent;
        std::string line;
        for (uint64_t number = 1; std::getline(in, line) && !stopRequested(); ++number) {
            LogLine l;
            std::string why;
            if (!parseLogLine(line, &l, &why)) {
                complain("replay: %s, line %llu: %s", source.c_str(),
                         static_cast<unsigned long long>(number), why.c_str());
                return 1;
            }
            if (l.isComment) continue;
            auto found = ports.find(l.interface);
            if (found == ports.end()) {
                ReplayPort p;
                PortRef where;
                if (!c.mappings.empty()) {
                    p.skip = true;  // canplayer's rule: with assignments, only those are played
                    ports[l.interface] = p;
                } else if (!parseModulePort(l.interface, true, &where)) {
                    complain(
                        "replay: %s, line %llu: '%s' is not a port; map it to one: replay ... "
                        "%s=MODULE:PORT",
                        source.c_str(), static_cast<unsigned long long>(number),
                        l.interface.c_str(), l.interface.c_str());
                    return 1;
                } else if (!openPort(l.interface, where, &p)) {
                    return 1;
                }
                found = ports.find(l.interface);
            }
            const ReplayPort& p = found->second;
            if (p.skip) continue;

            // Beyond 11 digits of seconds (the year 5138) a time stamp is no time stamp, and
            // the arithmetic below would overflow.
            if (!c.ignoreTimes && l.seconds >= kMaxLogSeconds) {
                complain("replay: %s, line %llu: the time stamp is out of range (below %llu s)",
                         source.c_str(), static_cast<unsigned long long>(number),
                         static_cast<unsigned long long>(kMaxLogSeconds));
                return 1;
            }
            const int64_t logUs = int64_t(l.seconds * 1000000 + l.microseconds);
            if (c.ignoreTimes) {
                if (sent > 0 && c.gapMs) nap(milliseconds(c.gapMs));
            } else {
                // A time stamp that goes back, or jumps further than -s allows, starts the
                // timing afresh from this frame.
                if (!haveBase || logUs < lastLogUs ||
                    (c.skipGapS && logUs - lastLogUs > int64_t(c.skipGapS) * 1000000)) {
                    haveBase = true;
                    baseWall = Clock::now();
                    baseLogUs = logUs;
                }
                lastLogUs = logUs;
                // A gap of decades is as good as forever, and larger ones would overflow the
                // clock's nanoseconds.
                const Clock::time_point due = baseWall + std::chrono::microseconds(std::min(
                                                             logUs - baseLogUs, kLongestGapUs));
                // canplayer looks at the clock every gap; frames due meanwhile go together.
                while (!stopRequested() && Clock::now() < due) {
                    const Clock::duration left = due - Clock::now();
                    nap(c.gapMs ? std::min<Clock::duration>(left, milliseconds(c.gapMs)) : left);
                }
                if (stopRequested()) break;
            }
            if (uint32_t status = putFrame(session, p.device, p.port, l.frame)) {
                complain("replay %s %s: %s (%llu frames sent)", p.name.c_str(),
                         formatFrame(l.frame).c_str(), describeStatus(status).c_str(),
                         static_cast<unsigned long long>(sent));
                return 1;
            }
            ++sent;
            if (c.verbose) std::printf("%s\n", dumpLine(p.name, p.name.size(), l.frame).c_str());
        }
        if (in.bad()) {
            complain("replay: reading %s failed", source.c_str());
            return 1;
        }
        // A pass that played nothing plays nothing the next time either: end rather than loop
        // on it for ever.
        if (sent == sentBefore) break;
    }
    std::fflush(stdout);
    return 0;
}

// ---- stat -----------------------------------------------------------------------------------

std::string bitRateText(uint32_t bitRate) {
    if (bitRate && bitRate % 1000000 == 0) return std::to_string(bitRate / 1000000) + "M";
    if (bitRate && bitRate % 1000 == 0) return std::to_string(bitRate / 1000) + "k";
    return std::to_string(bitRate);
}

int runStat(Session& session, const StatCommand& c) {
    std::vector<Source> sources;
    const FilterSet none;
    std::vector<const FilterSet*> filters(c.ports.size(), &none);
    if (int status = openSources(session, "stat", c.ports, filters, &sources)) return status;
    struct PortStat {
        uint32_t bitRate = 0;
        uint64_t frames = 0, bits = 0;
        bool haveSent = false;
        uint32_t sentBefore = 0;
        std::string label;
    };
    std::vector<PortStat> stats(sources.size());
    size_t width = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
        uint32_t samplePoint = 0, received = 0, filtered = 0;
        PortStat& st = stats[i];
        if (uint32_t status =
                TALVO_GetCANBaudSP(sources[i].device, sources[i].port, &st.bitRate, &samplePoint)) {
            complain("stat %s: bit rate: %s", sources[i].name.c_str(),
                     describeStatus(status).c_str());
            return 1;
        }
        st.haveSent = TALVO_GetCANStatus(sources[i].device, sources[i].port, &received,
                                         &st.sentBefore, &filtered) == 0;
        st.label = sources[i].name + "@" + bitRateText(st.bitRate);
        width = std::max(width, st.label.size());
    }
    std::printf("%*s  %10s  %10s  %5s  %s\n", int(width), "port@bitrate", "received/s", "sent/s",
                "load", "dropped");
    std::fflush(stdout);
    const milliseconds interval(c.intervalMs);
    Receiver receiver(sources);
    std::vector<Receiver::Taken> batch;
    // What came before the first window, while the module was opened and asked, belongs to no
    // window: counted in the first, it would show more than the bus carried in it.
    for (Source& s : sources)
        while (receiver.take(s, &batch) == 0 && !batch.empty()) {
        }
    Clock::time_point start = Clock::now();
    for (uint64_t report = 0; (c.count == 0 || report < c.count) && !stopRequested();) {
        bool any = false;
        for (size_t i = 0; i < sources.size(); ++i) {
            if (uint32_t status = receiver.take(sources[i], &batch)) {
                complain("stat %s: %s", sources[i].name.c_str(), describeStatus(status).c_str());
                return 1;
            }
            if (batch.empty() && !receiver.stillPresent("stat", sources[i])) return 1;
            any = any || !batch.empty();
            for (const Receiver::Taken& t : batch) {
                ++stats[i].frames;
                stats[i].bits += busBits(t.frame);
            }
        }
        const Clock::time_point now = Clock::now();
        if (now - start >= interval) {
            const double seconds = std::chrono::duration<double>(now - start).count();
            for (size_t i = 0; i < sources.size(); ++i) {
                PortStat& st = stats[i];
                uint32_t received = 0, sentNow = 0, filtered = 0;
                std::string sent = "-";
                if (st.haveSent && TALVO_GetCANStatus(sources[i].device, sources[i].port, &received,
                                                      &sentNow, &filtered) == 0) {
                    sent = std::to_string(uint64_t((sentNow - st.sentBefore) / seconds + 0.5));
                    st.sentBefore = sentNow;
                }
                const unsigned load =
                    st.bitRate ? unsigned(double(st.bits) * 100.0 / (double(st.bitRate) * seconds))
                               : 0;
                std::string dropped = "-";
                TALVO_ExCounters counters{};
                counters.size = sizeof counters;
                if (TALVO_ExGetCounters(sources[i].device, sources[i].port, &counters) == 0)
                    dropped = std::to_string(counters.rxFramesDropped);
                std::printf("%*s  %10llu  %10s  %4u%%  %s\n", int(width), st.label.c_str(),
                            static_cast<unsigned long long>(st.frames / seconds + 0.5),
                            sent.c_str(), load, dropped.c_str());
                st.frames = st.bits = 0;
            }
            std::fflush(stdout);
            start = now;
            ++report;
            continue;
        }
        if (!any) {
            const auto left = std::chrono::duration_cast<milliseconds>(start + interval - now);
            receiver.wait(int(std::max<int64_t>(left.count(), 0)) + 1);
        }
    }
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
        int operator()(const ReplayCommand& c) { return runReplay(s, c); }
        int operator()(const StatCommand& c) { return runStat(s, c); }
    };
    return std::visit(Visitor{session}, command);
}

}  // namespace talvo::cli
