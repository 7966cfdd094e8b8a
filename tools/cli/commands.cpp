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
#include "talvo.h"
#include "talvo_ex.h"
#include "tools/cli/monitor/monitor.h"
#include "tools/cli/os.h"

namespace talvo::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A full transmit ring empties by 30 frames per report and millisecond; a ring that stays full
// this long means the module takes nothing.
constexpr milliseconds kTxFullPatience{1000};
// Also the size of the frame array that Receiver::take keeps on the stack, so raising it costs
// stack space as well as fairness between ports.
constexpr int kFramesPerRound = 256;  // taken from one port before the next gets its turn
constexpr const char* kVirtualHint =
    " (to try the tool without hardware: talvo --virtual list, talvo --virtual dump 1)";

// Declared apart from its definition because GCC does not accept this attribute on a function
// definition. With it the compiler checks the arguments against the format: parameter 1 is the
// format, and the values start at parameter 2.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void complain(const char* format, ...) {
    // stdout is buffered and stderr is not. Without this flush a message could appear ahead of
    // output lines that were printed before it when both go to the same place.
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
    // The end is fixed once, so oversleeping in one step does not add up over the steps. A nap of
    // 50 ms is taken as 20, 20 and 10 ms; a zero or negative duration returns at once, which
    // runGen relies on when it is behind schedule.
    const Clock::time_point end = Clock::now() + duration;
    while (!stopRequested()) {
        const Clock::time_point now = Clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, milliseconds(20)));
    }
}

// Resolves and opens a module; false after saying why not.
bool openModule(Session& session, const ModuleRef& ref, unsigned* index, uint16_t* device) {
    // *index and *device are to be used only after true. Callers need the index as well as the
    // device number, because the serial number shown in names and messages is looked up in
    // session.modules() by index.
    std::string why;
    if (!session.resolve(ref, index, &why)) {
        complain("%s", why.c_str());
        return false;
    }
    // A status of 0 is success throughout this library, so the body runs on failure only. The udev
    // hint is added for one status alone, and not for virtual modules, which need no device
    // permissions.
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
    // The deadline is set once per call, so each frame has its own full second. A long list of
    // frames on a slow bus can therefore take much longer than kTxFullPatience in all without
    // failing.
    const Clock::time_point deadline = Clock::now() + kTxFullPatience;
    for (;;) {
        uint32_t status =
            TALVO_SetCANTxMsg(device, port, f.extended, f.id, f.remote, f.dlc, f.data);
        // A frame refused because the ring is full is not noted. As both noted results also leave
        // the loop, one call notes at most one frame, however often it retried.
        if (status == 0 || status == TALVO_ErrWriteFailed) session.noteFrames(device);
        // A stop request ends the wait too, and the caller then gets the ring-full status for a
        // frame that was not taken.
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
    // The converters the scan saw but could not use, each with what to do about it.
    const std::vector<std::string> reasons = session.skipReasons();
    for (const std::string& text : reasons)
        complain("%s", text.c_str());
    const bool unusable = !reasons.empty();
    if (list.empty()) {
        complain("no usable module found%s", session.isVirtual() || unusable ? "" : kVirtualHint);
        return 1;
    }
    return 0;
}

// ---- info -----------------------------------------------------------------------------------

std::string onOff(uint8_t mode) {
    // Values other than 0 and 1 count as on but are shown raw, so that an unexpected setting stays
    // visible: 0x55 becomes "on (0x55)". The longest text has 9 characters and fits the buffer.
    if (mode <= 1) return mode ? "on" : "off";
    char text[16];
    std::snprintf(text, sizeof text, "on (0x%02X)", mode);
    return text;
}

// The sample point comes in thousandths and is split with integer arithmetic, so no rounding
// creeps in: 87500 is printed as 87.500. The %03u keeps leading zeros, without which 87050 would
// read 87.50.
std::string baud(uint32_t bitRate, uint32_t samplePoint) {
    char text[64];
    std::snprintf(text, sizeof text, "%u bit/s, sample point %u.%03u", bitRate, samplePoint / 1000,
                  samplePoint % 1000);
    return text;
}

// Gives the IDs in hexadecimal without prefix, separated by commas: 0x123 and 0x7FF become
// "123,7FF". The array must hold at least count entries.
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
        // Once gaveUp_ is set neither label nor value is printed, so the output ends cleanly at
        // the line that carries the no-reply error.
        if (gaveUp_) return false;
        std::printf("%s%-15s", indent, label);
        return value("", status);
    }
    // The same for a second value on the line that check() began.
    bool value(const char* label, uint32_t status) {
        // An empty label prints nothing at all, which lets check() print its own padded label and
        // leave the rest to this method. On success the line stays open and the caller must finish
        // it with the value and a newline; on failure the error text ends it here.
        std::printf("%s%s", label, *label ? " " : "");
        if (status == 0) return true;
        // This flag is never cleared, so one failed query makes info end with 1 even if all later
        // ones succeed. A failure other than a missing reply does not stop the listing.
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
        // One buffer serves both ID lists, just as mode, v1 and v2 serve several queries. Each
        // result must be printed before the next query overwrites it.
        uint32_t ids[kMaxIdsInReport];
        if (out.check(in, "op mode", TALVO_GetCANOPMode(d, port, &op1, &op2)))
            std::printf("%u:%u\n", op1, op2);
        if (out.check(in, "baud", TALVO_GetCANBaudSP(d, port, &v1, &v2)))
            std::printf("%s\n", baud(v1, v2).c_str());
        if (out.check(in, "EEPROM baud", TALVO_GetCANBaudSPEEP(d, port, &v1, &v2)))
            std::printf("%s\n", baud(v1, v2).c_str());
        if (out.check(in, "filter", TALVO_GetCANFilter(d, port, &mode, &v1, &v2))) {
            // Only a mode, code and mask that are all zero print as plain "off". With mode 0 and
            // values still stored the line shows both, for example "off, 123:7FF".
            if (mode == 0 && v1 == 0 && v2 == 0)
                std::printf("off\n");
            else
                std::printf("%s, %X:%X\n", onOff(mode).c_str(), v1, v2);
        }
        if (out.check(in, "hardware send", TALVO_GetCANHWSendMode(d, port, &mode)))
            std::printf("%s\n", onOff(mode).c_str());
        if (out.check(in, "white list", TALVO_GetCANWhiteListMode(d, port, &mode))) {
            std::printf("%s, ", onOff(mode).c_str());
            // The mode and the IDs come from two queries but share a line. If this one fails, its
            // error text follows the mode that is already printed and closes the line.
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
        // The size field has to be filled in before the call, as for the other TALVO_Ex structures
        // in this code; the braces zero the rest.
        TALVO_ExCounters x{};
        x.size = sizeof x;
        // Only port 1's line carries the label. For port 2 the empty label is still padded to 15
        // columns, so both lines start their values in the same place.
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
        // These figures are printed once, from the structure fetched for port 2, and not repeated
        // per port. The blank padded column lines them up with the text above.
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
    size_t index = 0;  // the port's place among those read, which picks its colour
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
            // What was lost since the port was last read is this command's to report, also
            // what was lost before it began (while an earlier command of the run sent).
            const Session::Losses reported = session.reportedLosses(d, port);
            s.dropped = s.droppedAtStart = reported.dropped;
            s.malformed = s.malformedAtStart = reported.malformed;
            s.index = sources->size();
            sources->push_back(std::move(s));
        }
    }
    return 0;
}

// The received frames of a set of ports, taken in batches with the library's host stamps,
// waited for on the ports' handles.
class Receiver {
  public:
    // Keeps a reference to the caller's vector and copies the handles out of it once. The vector
    // must outlive the receiver and must not gain or lose entries afterwards. The clock is read
    // first so that the very first batch can be stamped.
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
    // Takes up to `most` (at most a batch) of the port's frames; 0 or the failure. Frames not
    // taken stay in the library's ring for whoever reads the port next.
    uint32_t take(Source& s, std::vector<Taken>* out, uint64_t most = kFramesPerRound) {
        out->clear();
        TALVO_ExFrame frames[kFramesPerRound];
        frames[0].size = sizeof(TALVO_ExFrame);
        uint32_t taken = 0;
        const uint32_t capacity = uint32_t(std::min<uint64_t>(most, kFramesPerRound));
        if (uint32_t status = TALVO_ExTakeRx(s.device, s.port, frames, capacity, &taken))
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
        complain("%s %s: the module was unplugged%s", command, s.name.c_str(),
                 state.osError ? (" (" + os::systemErrorText(state.osError) + ")").c_str() : "");
        return false;
    }

    // Warns of frames the library dropped since the last look, at most once a second. With
    // dropLines, candump -d's line goes into the output as well, where the loss was found.
    void warnOfDrops(const char* command, FILE* dropLines = nullptr) {
        const Clock::time_point now = Clock::now();
        if (now - lastWarning_ < std::chrono::seconds(1)) return;
        for (Source& s : sources_) {
            TALVO_ExCounters c{};
            c.size = sizeof c;
            if (TALVO_ExGetCounters(s.device, s.port, &c) != 0) continue;
            if (c.rxFramesDropped == s.dropped && c.rxPacketsMalformed == s.malformed) continue;
            const uint64_t frames = c.rxFramesDropped - s.dropped;
            if (dropLines && frames)
                std::fprintf(dropLines,
                             "DROPCOUNT: dropped %llu CAN frame%s on '%s' socket (total drops "
                             "%llu)\n",
                             static_cast<unsigned long long>(frames), frames > 1 ? "s" : "",
                             s.name.c_str(), static_cast<unsigned long long>(c.rxFramesDropped));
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

    // The totals at the end for the ports that lost any, which are then reported: the next
    // command that reads a port reports only what is lost after.
    void reportDrops(Session& session, const char* command, FILE* dropLines = nullptr) {
        lastWarning_ = {};
        warnOfDrops(command, dropLines);
        for (const Source& s : sources_) {
            session.setReportedLosses(s.device, s.port, {s.dropped, s.malformed});
            if (s.dropped == s.droppedAtStart && s.malformed == s.malformedAtStart) continue;
            complain("%s %s: in all %llu frames dropped, %llu stream packets malformed", command,
                     s.name.c_str(), static_cast<unsigned long long>(s.dropped - s.droppedAtStart),
                     static_cast<unsigned long long>(s.malformed - s.malformedAtStart));
        }
    }

  private:
    // The offset that turns the library's host stamps into wall-clock time.
    void readClock() {
        // If the call fails, the offset read earlier stays in use. The time of reading is updated
        // all the same, so take() tries again after a second and not with every batch.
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

// The name depends on the second in which this is called. runDump therefore calls it once and
// keeps the result, so that the name it announces is the name it opened.
std::string defaultLogName() {
    const std::string date = os::localDateTime(std::time(nullptr), "%Y-%m-%d_%H%M%S");
    return "candump-" + date + ".log";
}

int runDump(Session& session, const DumpCommand& c) {
    // The files are read before any module is opened: one that cannot be read leaves them alone.
    SignalDecoder signals;
    if (std::string why; !signals.load(c.signals, &why)) {
        complain("dump: %s", why.c_str());
        return 1;
    }
    std::vector<PortRef> ports;
    std::vector<const FilterSet*> filters;
    for (const DumpInput& in : c.inputs) {
        if (in.any) {
            // candump's any: both ports of every module listed, each by its serial number.
            for (unsigned i = 0; i < session.modules().size(); ++i) {
                ports.push_back({{true, i, false}, 0});
                filters.push_back(&in.filters);
            }
            if (ports.empty()) {
                std::string why;
                unsigned index = 0;
                session.resolve({true, 0, false}, &index, &why);
                complain("dump any: %s", why.c_str());
                return 1;
            }
            continue;
        }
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

    std::fputs(signals.rowsHeader().c_str(), out);

    Timestamper stamps(c.timestamps, c.moduleTime);
    Receiver receiver(sources);
    uint64_t shown = 0;
    Clock::time_point lastShown = Clock::now();
    FILE* const dropLines = c.dropLines ? out : nullptr;
    auto finish = [&](int status) {
        receiver.reportDrops(session, "dump", dropLines);
        if (std::fflush(out) != 0 && c.log == LogOutput::File) {
            complain("dump: writing the log failed: %s", std::strerror(errno));
            return 1;
        }
        return status;
    };
    // Losses from before the dump began come first, as candump -d shows a drop before the
    // frame that follows it.
    receiver.warnOfDrops("dump", dropLines);
    std::vector<Receiver::Taken> batch;
    while (!stopRequested()) {
        bool any = false;
        for (Source& s : sources) {
            // No more than the count still wants: the rest stays for the next command.
            const uint64_t wanted = c.count ? c.count - shown : UINT64_MAX;
            if (uint32_t status = receiver.take(s, &batch, wanted)) {
                complain("dump %s: %s", s.name.c_str(), describeStatus(status).c_str());
                return finish(1);
            }
            if (batch.empty() && !receiver.stillPresent("dump", s)) return finish(1);
            any = any || !batch.empty();
            for (const Receiver::Taken& t : batch) {
                if (!passes(*s.filters, t.frame)) continue;
                if (c.log != LogOutput::None) {
                    std::fprintf(out, "%s\n", formatLogLine(t.hostUs, s.name, t.frame).c_str());
                } else if (signals.rowsOnly()) {
                    std::fputs(signals.rows(t.hostUs, s.name, t.frame).c_str(), out);
                } else {
                    const std::string stamp = stamps.next(t.hostUs, t.moduleUs);
                    std::fprintf(out, "%s\n",
                                 dumpLine(c.view, stamp, s.name, width, t.frame, s.index).c_str());
                    if (signals.decoding()) std::fputs(signals.linesBelow(t.frame).c_str(), out);
                }
                lastShown = Clock::now();
                if (++shown == c.count) return finish(0);
            }
        }
        receiver.warnOfDrops("dump", dropLines);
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
    // The frames go out in the order given, and the first failure ends the command. Those already
    // in the ring are not taken back. Success means that the ring has accepted them all.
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
    const Clock::duration gap = std::chrono::nanoseconds(c.gapNs);
    Clock::time_point due = Clock::now();
    // cangen's state: an incrementing length counts 0 to 8 and round again, and incrementing
    // data is never sent in an empty frame, so that every frame shows its count: the frame gets
    // a length of 1 then, while the count goes on from 0 (lengths 1, 1, 2, ..., 8, 1, 1, 2).
    uint8_t length = c.lengthMode == GenMode::Fixed ? c.fixed.dlc : 0;
    for (uint64_t i = 0; (c.count == 0 || i < c.count) && !stopRequested(); ++i) {
        Frame f = c.fixed;
        f.remote = c.remote;
        if (c.idMode != GenMode::Fixed) {
            const uint64_t ids = uint64_t(idMax) + 1;
            uint64_t id = c.idMode == GenMode::Increment ? i % ids : random() % ids;
            if (c.idMode == GenMode::RandomEven) id &= ~uint64_t(1);
            if (c.idMode == GenMode::RandomOdd) id |= 1;
            f.extended = c.extended;
            f.id = uint32_t(id);
        }
        if (c.lengthMode == GenMode::Random) {
            // Half of cangen's random lengths are 8.
            length = uint8_t(random() & 0xF);
            if (length > 8) length = 8;
        }
        f.dlc = c.dataMode == GenMode::Increment && length == 0 ? 1 : length;
        if (c.dataMode != GenMode::Fixed) {
            const uint64_t v = c.dataMode == GenMode::Random ? random() : i;
            for (int b = 0; b < 8; ++b)
                f.data[b] = uint8_t(v >> (8 * b));
        } else {
            const uint64_t v = random();
            for (int b = 0; b < 8; ++b)
                f.data[b] = uint8_t((f.data[b] & ~c.randomBits[b]) |
                                    (uint8_t(v >> (8 * b)) & c.randomBits[b]));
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
// This is 10^15 µs, or 10^18 ns as the clock counts. A signed 64-bit number holds about 9.2 ×
// 10^18, which leaves room for adding the start time.
constexpr int64_t kLongestGapUs = int64_t(1'000'000'000) * 1'000'000;

struct ReplayPort {
    bool skip = false;      // mapped nowhere: the lines are left out
    bool toStdout = false;  // canplayer's stdout=IFACE: the lines are printed as they stand
    uint16_t device = 0;
    uint8_t port = 0;
    std::string name;
};

// One replay: the log's lines, the ports they go to, and the timing of each pass. Each step
// returns false when the replay must end with status 1, having said why.
class Replay {
  public:
    Replay(Session& session, const ReplayCommand& c, std::istream& in, std::string source)
        : session_(session), c_(c), in_(in), source_(std::move(source)) {}

    int run() {
        if (!openMappedPorts()) return 1;
        for (uint64_t loop = 0; (c_.loops == 0 || loop < c_.loops) && !stopRequested(); ++loop) {
            if (loop > 0 && !rewind()) return 1;
            const uint64_t playedBefore = sent_ + printed_;
            if (!playPass()) return 1;
            // A pass that played nothing plays nothing the next time either: end rather than
            // loop on it for ever.
            if (sent_ + printed_ == playedBefore || countReached()) break;
        }
        std::fflush(stdout);
        if (errorFramesLeftOut_)
            complain(
                "replay: %llu error frame%s of %s left out: the module sends data and "
                "remote frames only",
                static_cast<unsigned long long>(errorFramesLeftOut_),
                errorFramesLeftOut_ == 1 ? "" : "s", source_.c_str());
        if (sent_ + printed_ == 0 && !stopRequested()) {
            explainNothingPlayed();
            return 1;
        }
        return 0;
    }

  private:
    bool countReached() const { return c_.count && sent_ == c_.count; }  // canplayer's -n

    // Opens `where` for the log's interface name.
    bool openPort(const std::string& interface, const PortRef& where, ReplayPort* out) {
        unsigned index = 0;
        if (!openModule(session_, where.module, &index, &out->device)) return false;
        out->port = where.port;
        out->name = portName(where.module, session_.modules()[index].serialNumber, where.port);
        ports_[interface] = *out;
        return true;
    }

    // Every port that a mapping names is opened before the first frame goes out, so that the
    // first frames are not late by an open.
    bool openMappedPorts() {
        for (const ReplayMapping& m : c_.mappings) {
            ReplayPort p;
            p.toStdout = m.toStdout;
            if (m.toStdout)
                ports_[m.interface] = p;
            else if (!openPort(m.interface, m.where, &p))
                return false;
        }
        return true;
    }

    bool rewind() {
        in_.clear();
        if (!in_.seekg(0)) {
            complain("replay: %s cannot be read again for the next loop", source_.c_str());
            return false;
        }
        haveBase_ = false;  // each pass starts from its first line, as canplayer does
        return true;
    }

    // Where the lines of the log's interface go: a mapped port, nowhere when mappings were
    // given and this is not one of them (canplayer's rule), or else the port it names itself.
    const ReplayPort* portOf(const LogLine& l, uint64_t number) {
        auto found = ports_.find(l.interface);
        if (found != ports_.end()) return &found->second;
        ReplayPort p;
        PortRef where;
        if (!c_.mappings.empty()) {
            p.skip = true;
            ports_[l.interface] = p;
        } else if (!parseModulePort(l.interface, true, &where)) {
            complain(
                "replay: %s, line %llu: '%s' is not a port; map it to one: replay ... "
                "%s=MODULE:PORT",
                source_.c_str(), static_cast<unsigned long long>(number), l.interface.c_str(),
                l.interface.c_str());
            return nullptr;
        } else if (!openPort(l.interface, where, &p)) {
            return nullptr;
        }
        return &ports_.find(l.interface)->second;
    }

    // Waits until the line is due: by its time stamp, or with -t by the gap alone. false when
    // the time stamp is out of range.
    bool waitUntilDue(const LogLine& l, uint64_t number) {
        if (c_.ignoreTimes) {
            if (sent_ > 0 && c_.gapMs) nap(milliseconds(c_.gapMs));
            return true;
        }
        // Beyond 11 digits of seconds (the year 5138) a time stamp is no time stamp, and the
        // arithmetic below would overflow.
        if (l.seconds >= kMaxLogSeconds) {
            complain("replay: %s, line %llu: the time stamp is out of range (below %llu s)",
                     source_.c_str(), static_cast<unsigned long long>(number),
                     static_cast<unsigned long long>(kMaxLogSeconds));
            return false;
        }
        const int64_t logUs = int64_t(l.seconds * 1000000 + l.microseconds);
        // A time stamp that goes back, or jumps further than -s allows, starts the timing
        // afresh from this frame.
        if (!haveBase_ || logUs < lastLogUs_ ||
            (c_.skipGapS && logUs - lastLogUs_ > int64_t(c_.skipGapS) * 1000000)) {
            haveBase_ = true;
            baseWall_ = Clock::now();
            baseLogUs_ = logUs;
        }
        lastLogUs_ = logUs;
        // A gap of decades is as good as forever, and larger ones would overflow the clock's
        // nanoseconds.
        const Clock::time_point due =
            baseWall_ + std::chrono::microseconds(std::min(logUs - baseLogUs_, kLongestGapUs));
        // canplayer looks at the clock every gap; frames due meanwhile go together.
        while (!stopRequested() && Clock::now() < due) {
            const Clock::duration left = due - Clock::now();
            nap(c_.gapMs ? std::min<Clock::duration>(left, milliseconds(c_.gapMs)) : left);
        }
        return true;
    }

    // One pass over the log.
    bool playPass() {
        std::string line;
        for (uint64_t number = 1; std::getline(in_, line) && !stopRequested(); ++number) {
            LogLine l;
            std::string why;
            if (!parseLogLine(line, &l, &why)) {
                complain("replay: %s, line %llu: %s", source_.c_str(),
                         static_cast<unsigned long long>(number), why.c_str());
                return false;
            }
            if (l.isComment) continue;
            ++logLines_;
            if (seen_.size() < 4 &&
                std::find(seen_.begin(), seen_.end(), l.interface) == seen_.end())
                seen_.push_back(l.interface);
            const ReplayPort* p = portOf(l, number);
            if (!p) return false;
            if (p->skip) continue;
            if (p->toStdout) {
                std::printf("%s\n", line.c_str());
                ++printed_;  // canplayer's -n counts the frames it sends, not these
                continue;
            }
            if (l.isErrorFrame) {
                // A record of the bus's state, not a frame that a node sends.
                ++errorFramesLeftOut_;
                continue;
            }
            if (!waitUntilDue(l, number)) return false;
            if (stopRequested()) break;
            if (uint32_t status = putFrame(session_, p->device, p->port, l.frame)) {
                complain("replay %s %s: %s (%llu frames sent)", p->name.c_str(),
                         formatFrame(l.frame).c_str(), describeStatus(status).c_str(),
                         static_cast<unsigned long long>(sent_));
                return false;
            }
            ++sent_;
            if (c_.verbose) std::printf("%s\n", dumpLine(p->name, p->name.size(), l.frame).c_str());
            if (countReached()) break;
        }
        if (in_.bad()) {
            complain("replay: reading %s failed", source_.c_str());
            return false;
        }
        return true;
    }

    // Silence would pass for a replay: says why nothing went out.
    void explainNothingPlayed() const {
        if (logLines_ > 0 && logLines_ == errorFramesLeftOut_) {
            complain("replay: %s holds error frames only; nothing was played", source_.c_str());
            return;
        }
        if (logLines_ == 0) {
            complain(
                "replay: %s has no log line; nothing was played (log lines begin with '(' "
                "and a time stamp, as candump -L and dump -L write them)",
                source_.c_str());
            return;
        }
        std::string names;
        for (const std::string& name : seen_)
            names += (names.empty() ? "" : ", ") + inQuotes(name);
        complain(
            "replay: no line of %s is of a mapped interface; nothing was played (the log has "
            "%s%s)",
            source_.c_str(), names.c_str(), seen_.size() == 4 ? ", ..." : "");
    }

    Session& session_;
    const ReplayCommand& c_;
    std::istream& in_;
    const std::string source_;
    std::map<std::string, ReplayPort> ports_;
    uint64_t sent_ = 0, printed_ = 0;  // frames; lines of stdout=IFACE
    uint64_t logLines_ = 0;
    uint64_t errorFramesLeftOut_ = 0;  // candump -e's, in all passes
    std::vector<std::string> seen_;    // the log's first few interface names, for a message
    bool haveBase_ = false;
    Clock::time_point baseWall_;
    int64_t baseLogUs_ = 0, lastLogUs_ = 0;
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
    return Replay(session, c, in, c.inputFile.empty() ? "standard input" : c.inputFile).run();
}

// ---- stat -----------------------------------------------------------------------------------

std::string bitRateText(uint32_t bitRate) {
    // Shortens only where nothing is lost: 1000000 gives "1M", 500000 "500k", 1500000 "1500k", and
    // 83333 stays as it is. Zero divides evenly by anything, so it is excluded by hand; otherwise
    // it would print as "0M".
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
                const unsigned load = unsigned(busLoadPercent(st.bits, st.bitRate, seconds));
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
    // Its reports showed the losses so far.
    for (const Source& s : sources) {
        TALVO_ExCounters counters{};
        counters.size = sizeof counters;
        if (TALVO_ExGetCounters(s.device, s.port, &counters) == 0)
            session.setReportedLosses(s.device, s.port,
                                      {counters.rxFramesDropped, counters.rxPacketsMalformed});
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
    // The switch has no default, so a compiler that warns about unhandled enumerators points out a
    // kind that was added without a name. This line is only for a value outside the enumeration.
    return "?";
}

// Carries out one setting with one library call, or a read and a write for the two that share a
// call, and hands the status back unchanged for runSet to report.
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
            // When one command sets both bit rate and sample point, each goes through its own read
            // and write. The second starts from what the module reports after the first.
            return TALVO_SetCANBaudSP(d, port, bitRate, samplePoint);
        case Setting::OpMode:
            return TALVO_SetCANOPMode(d, port, uint16_t(s.value), uint16_t(s.value2));
        case Setting::Filter:
            // Switching the filter off passes mode 0 with code and mask 0 as well, the combination
            // that runInfo prints as plain "off".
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
            // This and the two kinds after it concern the whole module, so port is ignored; it is
            // 0 for them.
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
        // A stop between two settings leaves the remaining ones unapplied and still returns 0.
        if (stopRequested()) return 0;
        // Settings are applied in the order given, and the first failure ends the command. Those
        // before it stay in force; nothing is rolled back.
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
    // Reached only when the library accepted the reset. noteQueued is given the device number
    // first, and forget comes last; after it neither d nor index is used here.
    session.noteQueued(d);
    session.forget(index);
    return 0;
}

}  // namespace

int checkPortsNamedOnce(Session& session, const std::vector<Command>& commands) {
    for (const Command& command : commands) {
        std::vector<PortRef> ports;
        const char* name = "dump";
        if (const DumpCommand* d = std::get_if<DumpCommand>(&command)) {
            for (const DumpInput& in : d->inputs)
                if (!in.any) ports.push_back(in.where);
        } else if (const StatCommand* st = std::get_if<StatCommand>(&command)) {
            ports = st->ports;
            name = "stat";
        }
        const bool mixed = std::any_of(ports.begin(), ports.end(),
                                       [](const PortRef& p) { return p.module.byIndex; }) &&
                           std::any_of(ports.begin(), ports.end(),
                                       [](const PortRef& p) { return !p.module.byIndex; });
        if (!mixed) continue;
        // Each port as (list index, port); a module that is not listed is the command's to report.
        std::vector<std::pair<unsigned, uint8_t>> seen;
        for (const PortRef& where : ports) {
            unsigned index = 0;
            std::string why;
            if (!session.resolve(where.module, &index, &why)) continue;
            for (uint8_t port = 1; port <= 2; ++port) {
                if (where.port != 0 && where.port != port) continue;
                if (std::find(seen.begin(), seen.end(), std::make_pair(index, port)) !=
                    seen.end()) {
                    complain("%s: %s is named twice", name,
                             portName(where.module, session.modules()[index].serialNumber, port)
                                 .c_str());
                    return 2;
                }
                seen.emplace_back(index, port);
            }
        }
    }
    return 0;
}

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
        int operator()(const MonitorCommand& c) { return monitor::runMonitor(s, c); }
    };
    return std::visit(Visitor{session}, command);
}

}  // namespace talvo::cli
