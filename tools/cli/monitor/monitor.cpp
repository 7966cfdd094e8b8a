// talvo monitor's run: a reader thread that takes the modules' frames into the model and
// follows unplugs and replugs, a transmit thread for the transmit list, and the HTTP server
// whose event streams send each page what changed, ten times a second. The reader never waits
// for a page: the streams only copy from the model under its lock, and a stalled page stalls
// only its own stream's thread (until the write time-out ends that connection).
#include "tools/cli/monitor/monitor.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "talvo.h"
#include "talvo_ex.h"
#include "tools/cli/format.h"
#include "tools/cli/monitor/api.h"
#include "tools/cli/monitor/model.h"
#include "tools/cli/monitor/system.h"
#include "tools/cli/os.h"

namespace talvo::cli::monitor {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Added to a stream's due time after each message, so it sets the beat. A message that takes 30 ms
// to build and write is followed by a wait of about 70 ms, not 100.
constexpr milliseconds kSnapshotEvery{100};  // 10 messages a second to each page
// An unplugged or missing module is looked for again at this interval, so a replug shows after
// about half a second plus the time that opening takes.
constexpr milliseconds kManageEvery{500};    // scan, states, counters
// Frames per call of TALVO_ExTakeRx. With eight rounds in takeAll() a port gives up at most 8 *
// 256 = 2048 frames before the next port has its turn.
constexpr int kTakeCapacity = 256;
constexpr int kMaxStreams = 8;  // pages open at once; each holds a server thread

// Standard output is flushed first, so that the two streams keep their order when both go to the
// same terminal or file.
void complain(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "talvo: monitor: %s\n", text.c_str());
}

// Host time in nanoseconds, the scale of the frames' hostTimeNs, or 0 when the library cannot give
// it. The size field is filled in before the call, as for the other TALVO_Ex structures here.
int64_t hostNow() {
    TALVO_ExClock c{};
    c.size = sizeof c;
    return TALVO_ExGetClock(&c) == 0 ? c.hostTimeNs : 0;
}

// The text for ModuleView::why. A system error number, where there is one, is appended in brackets
// with its strerror text; an osError of 0 adds nothing.
std::string reasonText(const TALVO_ExDeviceState& s) {
    std::string text;
    switch (s.reason) {
        case TALVO_ExReasonGone:
            text = "unplugged";
            break;
        case TALVO_ExReasonIo:
            text = "an I/O error";
            break;
        case TALVO_ExReasonNoAccess:
            text = "no access";
            break;
        case TALVO_ExReasonBusy:
            text = "held by another program";
            break;
        case TALVO_ExReasonResource:
            text = "out of system resources";
            break;
        default:
            text = "the device stopped answering";
            break;
    }
    if (s.osError) text += " (" + std::string(std::strerror(s.osError)) + ")";
    return text;
}

// A module named on the command line. Several arguments for the same serial number share one
// entry, which keeps the first spelling and collects the ports in portMask: bit 0 is port 1 and
// bit 1 is port 2, so 3 means both.
struct Wanted {
    ModuleRef typed;  // as the user named it, for the port names
    uint32_t serial = 0;
    uint8_t portMask = 3;
};

// A module the reader has open.
struct Opened {
    // The serial number identifies a module across replugs; the device number belongs to one
    // opening and changes hands in openListed(). Code that needs the matching ModuleView looks it
    // up by serial.
    uint32_t serial = 0;
    uint16_t device = 0;
    uint8_t portMask = 3;
    // Set to false by refresh() when the module is gone. The entry stays in opened_ until
    // openListed() replaces it, so that send() can answer "unplugged" instead of "not open" and
    // manage() knows to rescan.
    bool present = true;
    // Receive handles by port - 1, for waiting in readerLoop(). -1 marks a port that is not
    // watched or whose handle could not be had; such a port is still read by takeAll(), at the
    // latest when the wait times out.
    intptr_t handles[2] = {-1, -1};
};

// One transmit-list entry: the view the page is sent, and beside it what the transmit thread needs
// to send the frame. due has a meaning only while view.periodMs is not 0.
struct TxEntry {
    TxView view;
    uint32_t serial = 0;
    uint8_t port = 1;
    Frame frame;
    Clock::time_point due{};
};

// Three kinds of threads meet here: the reader, the transmit thread and the server's threads,
// which enter through the Actions overrides and snapshot(). modelLock_ guards the model and the
// stream cursors, deviceLock_ the open modules and the session, txLock_ the transmit list.
// refresh() takes deviceLock_ while it holds modelLock_, so nothing may take modelLock_ while
// holding deviceLock_. txLock_ is released before another of these locks is taken.
class Monitor final : public Actions {
  public:
    // Both arguments are kept by reference and must outlive the monitor.
    Monitor(Session& session, const MonitorCommand& command)
        : session_(session), command_(command) {}

    int run();

    // ---- Actions: what the page asks for (server threads) ------------------------------------
    bool findPort(const PortRef& ref, uint32_t* serial, std::string* why) override {
        // Searches what the model shows, not what is open, so a port of an unplugged module is
        // still found; send() then reports the unplug. A module given by index matches nothing
        // here and gets its own message.
        std::lock_guard lock(modelLock_);
        for (const ModuleView& m : model_.modules) {
            const bool match = ref.module.byIndex ? false : m.serial == ref.module.value;
            if (!match) continue;
            for (const PortView& p : m.ports) {
                if (p.port == ref.port) {
                    *serial = m.serial;
                    return true;
                }
            }
            *why = "the monitor does not show that port";
            return false;
        }
        *why =
            ref.module.byIndex ? "name the module by its serial number" : "no such module is shown";
        return false;
    }

    // The one way onto the bus, for the page's requests and for the transmit thread alike.
    // deviceLock_ is held across the library call, so the reader cannot close or replace the
    // device number between the lookup and the transmission.
    uint32_t send(uint32_t serial, uint8_t port, const Frame& f) override {
        std::lock_guard lock(deviceLock_);
        for (const Opened& o : opened_) {
            if (o.serial != serial) continue;
            if (!o.present) return TALVO_ErrExUnplugged;
            const uint32_t status =
                TALVO_SetCANTxMsg(o.device, port, f.extended, f.id, f.remote, f.dlc, f.data);
            // Frames that the library refused are not noted with the session.
            if (status == 0) session_.noteFrames(o.device);
            return status;
        }
        return TALVO_ErrNotOpen;
    }

    // IDs start at 1 and are not reused after a removal, so a late request for a removed entry
    // finds nothing instead of hitting another one. With a period the first frame is due at once;
    // with a period of 0 the entry waits for txOnce() or txStart().
    uint64_t txAdd(uint32_t serial, uint8_t port, const Frame& frame, uint32_t periodMs) override {
        std::lock_guard lock(txLock_);
        TxEntry e;
        e.view.id = ++txNextId_;
        e.view.port = portNameOf(serial, port);
        e.view.frame = formatFrame(frame);
        e.view.periodMs = periodMs;
        e.serial = serial;
        e.port = port;
        e.frame = frame;
        e.due = Clock::now();
        tx_.push_back(e);
        ++txVersion_;
        txWake_.notify_all();
        return e.view.id;
    }

    // The entry is copied out and txLock_ released before sending, so a slow device does not hold
    // up the list. Afterwards the entry is looked up again by its ID, because it may have been
    // removed or moved in the vector meanwhile. The result is true even then: the frame was tried,
    // and *status tells how it went.
    bool txOnce(uint64_t id, uint32_t* status) override {
        uint32_t serial = 0;
        uint8_t port = 0;
        Frame frame;
        {
            std::lock_guard lock(txLock_);
            TxEntry* e = entry(id);
            if (!e) return false;
            serial = e->serial;
            port = e->port;
            frame = e->frame;
        }
        *status = send(serial, port, frame);
        std::lock_guard lock(txLock_);
        if (TxEntry* e = entry(id)) note(*e, *status);
        return true;
    }

    bool txStart(uint64_t id, uint32_t periodMs) override {
        std::lock_guard lock(txLock_);
        TxEntry* e = entry(id);
        if (!e) return false;
        e->view.periodMs = periodMs;
        // An old due time may lie far in the past or be left from another period. Starting from
        // now sends the first frame at once, and the wake-up below ends the transmit thread's
        // wait, which could otherwise last up to a second.
        e->due = Clock::now();
        ++txVersion_;
        txWake_.notify_all();
        return true;
    }

    bool txStop(uint64_t id) override {
        std::lock_guard lock(txLock_);
        TxEntry* e = entry(id);
        if (!e) return false;
        // A period of 0 is what "stopped" means to txLoop(). No wake-up is needed: if the thread
        // wakes for the old due time, it passes the entry over.
        e->view.periodMs = 0;
        ++txVersion_;
        return true;
    }

    void txStopAll() override {
        std::lock_guard lock(txLock_);
        for (TxEntry& e : tx_)
            e.view.periodMs = 0;
        ++txVersion_;
    }

    bool txRemove(uint64_t id) override {
        std::lock_guard lock(txLock_);
        auto it =
            std::find_if(tx_.begin(), tx_.end(), [&](const TxEntry& e) { return e.view.id == id; });
        if (it == tx_.end()) return false;
        // Erasing moves the later entries, which is why the other methods hold IDs and not
        // pointers across an unlock.
        tx_.erase(it);
        ++txVersion_;
        return true;
    }

    size_t txCount() override {
        std::lock_guard lock(txLock_);
        return tx_.size();
    }

    bool loadDbc(const std::string& name, dbc::Database&& db, std::string* why) override {
        // The reader decodes frames with the loaded files under this same lock, so a file is added
        // between two batches and not during one.
        std::lock_guard lock(modelLock_);
        if (model_.addDbc(name, std::move(db))) return true;
        *why = "the monitor takes at most " + std::to_string(kMaxDbcFiles) + " DBC files";
        return false;
    }

    // Replaces what a stream sends with what the page now asks for; rows and traces not named
    // again are dropped. The cursor is also used by snapshotJson() under modelLock_, so a message
    // sees either the old lists or the new ones. false means that the stream has ended or never
    // existed.
    bool watch(uint64_t stream, const Watching& what) override {
        std::lock_guard lock(modelLock_);
        auto it = streamCursors_.find(stream);
        if (it == streamCursors_.end()) return false;
        std::vector<TraceWatch> traces;
        for (const auto& [port, filters] : what.traces) {
            // A trace that runs on goes on from where it was, under its new filters.
            auto old = std::find_if(it->second->trace.begin(), it->second->trace.end(),
                                    [&](const TraceWatch& w) { return w.port == port; });
            // Copied from the old list, which stays whole until the new one is complete. A port
            // not traced before gets a fresh TraceWatch with started false.
            TraceWatch w = old != it->second->trace.end() ? *old : TraceWatch{};
            w.port = port;
            w.filters = filters;
            traces.push_back(std::move(w));
        }
        it->second->trace = std::move(traces);
        std::vector<Watch> next;
        for (const auto& [port, key] : what.rows) {
            // A row watched already goes on from where it was.
            auto old = std::find_if(it->second->watch.begin(), it->second->watch.end(),
                                    [&](const Watch& w) { return w.port == port && w.key == key; });
            if (old != it->second->watch.end()) {
                next.push_back(*old);
            } else {
                // A new row begins with sent = -1 and no message described, so the intervals the
                // row still holds count as unsent.
                Watch w;
                w.port = port;
                w.key = key;
                next.push_back(w);
            }
        }
        it->second->watch = std::move(next);
        return true;
    }

    std::string stateJson() override {
        // A fresh cursor has seen nothing, so this gives the whole state without disturbing the
        // cursor of an open stream.
        StreamCursor cursor;
        return snapshot(&cursor, nullptr);
    }

    // What the benchmark reads: CPU of the monitor's own work, bytes sent to pages.
    std::string statsJson() override {
        // Six numbers of at most 20 characters each, 120 in all, and about 90 characters of fixed
        // text: 512 leaves ample room.
        char text[512];
        std::snprintf(text, sizeof text,
                      "{\"readerCpuNs\":%lld,\"streamCpuNs\":%lld,\"txCpuNs\":%lld,"
                      "\"bytesSent\":%llu,\"messagesSent\":%llu,\"framesTaken\":%llu}",
                      static_cast<long long>(readerCpuNs_.load()),
                      static_cast<long long>(streamCpuNs_.load()),
                      static_cast<long long>(txCpuNs_.load()),
                      static_cast<unsigned long long>(bytesSent_.load()),
                      static_cast<unsigned long long>(messagesSent_.load()),
                      static_cast<unsigned long long>(framesTaken_.load()));
        return text;
    }

    // One stream message: what changed since *cursor. *txSeen: the transmit list's version
    // the stream has; nullptr: always include it.
    std::string snapshot(StreamCursor* cursor, uint64_t* txSeen) {
        // "null" tells the page that the list has not changed. The list is turned into JSON under
        // txLock_ and the rest under modelLock_, one after the other, so building a long snapshot
        // does not hold up the transmit thread.
        std::string txList = "null";
        {
            std::lock_guard lock(txLock_);
            if (!txSeen || *txSeen != txVersion_) {
                std::vector<TxView> views;
                for (const TxEntry& e : tx_)
                    views.push_back(e.view);
                txList = txListJson(views);
                if (txSeen) *txSeen = txVersion_;
            }
        }
        const int64_t now = hostNow();
        std::lock_guard lock(modelLock_);
        return snapshotJson(model_, now, txList, cursor);
    }

  private:
    // The caller holds txLock_, and the pointer is good only until that lock is released, since
    // adding or removing entries moves them. nullptr for an unknown ID.
    TxEntry* entry(uint64_t id) {
        for (TxEntry& e : tx_)
            if (e.view.id == id) return &e;
        return nullptr;
    }

    // Records the outcome of one transmission; the caller holds txLock_. A success clears the
    // earlier error, so the page shows a refusal only while it lasts. The version is raised either
    // way, because the count or the text may have changed.
    void note(TxEntry& e, uint32_t status) {
        if (status == 0) {
            ++e.view.sent;
            e.view.error.clear();
        } else {
            e.view.error = describeStatus(status);
        }
        ++txVersion_;
    }

    // A module named on the command line keeps the user's spelling; one found by scanning is named
    // by its serial number. It reads wanted_ without a lock, as that list is complete before the
    // threads start.
    std::string portNameOf(uint32_t serial, uint8_t port) {
        for (const Wanted& w : wanted_)
            if (w.serial == serial) return portName(w.typed, serial, port);
        ModuleRef ref;
        ref.value = serial;
        return portName(ref, serial, port);
    }

    bool resolveWanted();
    void readerLoop();
    void manage();
    void openListed(const ListedModule& listed, uint8_t portMask);
    void refresh(Opened& o);
    void tick();
    size_t takeAll();
    void txLoop();
    int serve();

    Session& session_;
    const MonitorCommand& command_;
    // Filled by resolveWanted() before the reader and transmit threads exist and not changed
    // afterwards, so reading it takes no lock.
    std::vector<Wanted> wanted_;  // empty: every module

    std::mutex modelLock_;
    Model model_;

    // The open modules; the reader changes the list, the transmit path and the server read it.
    std::mutex deviceLock_;
    // Since the reader thread alone changes the list, it reads it without deviceLock_ but must
    // hold the lock for a change. Other threads need the lock for reading too.
    std::vector<Opened> opened_;

    std::mutex txLock_;
    std::condition_variable txWake_;
    std::vector<TxEntry> tx_;
    uint64_t txNextId_ = 0;
    // Starts at 1 while a stream's own copy starts at 0, so the first message of a stream carries
    // the list even when nothing was ever added.
    uint64_t txVersion_ = 1;

    // The open event streams' cursors by their IDs (under modelLock_), for /api/watch.
    std::unordered_map<uint64_t, std::shared_ptr<StreamCursor>> streamCursors_;
    uint64_t streamNextId_ = 0;

    // Polled by the loops of the reader, the transmit thread and the streams. It is set once and
    // not cleared.
    std::atomic<bool> ending_{false};
    std::atomic<int> streams_{0};
    // Guards no data; the condition variable needs a lock for the streams' timed wait, which ends
    // early when ending_ is set.
    std::mutex streamLock_;
    std::condition_variable streamWake_;

    std::atomic<int64_t> readerCpuNs_{0}, streamCpuNs_{0}, txCpuNs_{0};
    std::atomic<uint64_t> bytesSent_{0}, messagesSent_{0}, framesTaken_{0};
};

// Turns the ports named on the command line into wanted_. Port 0 stands for both, giving mask 3;
// port 1 gives 1 and port 2 gives 2. Naming both ports of a module in two arguments therefore ends
// with 1 | 2 = 3 in one entry. The first name that does not resolve ends the run.
bool Monitor::resolveWanted() {
    for (const PortRef& p : command_.ports) {
        unsigned index = 0;
        std::string why;
        if (!session_.resolve(p.module, &index, &why)) {
            complain(why);
            return false;
        }
        const uint32_t serial = session_.modules()[index].serialNumber;
        const uint8_t mask = p.port == 0 ? 3 : uint8_t(1u << (p.port - 1));
        auto it = std::find_if(wanted_.begin(), wanted_.end(),
                               [&](const Wanted& w) { return w.serial == serial; });
        if (it == wanted_.end())
            wanted_.push_back({p.module, serial, mask});
        else
            it->portMask |= mask;
    }
    return true;
}

// Opens or reopens one module, on the reader thread and with no lock held by the caller. The
// model's entry comes first, so that a failure has a place to be shown, and the entry in opened_
// comes last, so that no frame is sent or taken before identity and settings are in.
void Monitor::openListed(const ListedModule& listed, uint8_t portMask) {
    ModuleView* view = nullptr;
    {
        std::lock_guard lock(modelLock_);
        view = model_.module(listed.serialNumber);
        // Made once per serial number. After a replug the old entry is used again, so the rows,
        // the history and the counts of the earlier opening stay on the page.
        if (!view) {
            ModuleView m;
            m.serial = listed.serialNumber;
            m.productId = listed.productId;
            for (uint8_t port = 1; port <= 2; ++port) {
                if (!(portMask & (1u << (port - 1)))) continue;
                PortView pv;
                // The table keeps this pointer, and model_ stays in place for the monitor's whole
                // life, so moving the PortView or its module does no harm.
                pv.table.useFiles(&model_.dbc);
                pv.port = port;
                pv.name = portNameOf(listed.serialNumber, port);
                m.ports.push_back(std::move(pv));
            }
            model_.modules.push_back(std::move(m));
        }
    }
    // A module that was unplugged is closed before it is opened again: its old handle stays
    // dead.
    unsigned index = 0;
    bool found = false;
    {
        // The old device is forgotten and its entry erased under one lock, so send() does not meet
        // a device number that has been closed.
        std::lock_guard lock(deviceLock_);
        auto old = std::find_if(opened_.begin(), opened_.end(),
                                [&](const Opened& o) { return o.serial == listed.serialNumber; });
        if (old != opened_.end()) {
            const auto& list = session_.modules();
            for (unsigned i = 0; i < list.size() && !found; ++i)
                if (list[i].serialNumber == listed.serialNumber) index = i, found = true;
            if (found) session_.forget(index);
            opened_.erase(old);
        }
    }
    // The index is looked up afresh, as the one found above was for the session's list before
    // forget().
    found = false;
    const auto& list = session_.modules();
    for (unsigned i = 0; i < list.size() && !found; ++i)
        if (list[i].serialNumber == listed.serialNumber) index = i, found = true;
    if (!found) return;
    uint16_t device = 0;
    uint32_t status = 0;
    {
        std::lock_guard lock(deviceLock_);
        status = session_.open(index, &device);
    }
    if (status != 0) {
        std::lock_guard lock(modelLock_);
        ModuleView* m = model_.module(listed.serialNumber);
        const std::string why = "cannot open: " + describeStatus(status);
        // manage() tries again every 500 ms. Raising the version only when the state or the reason
        // changes keeps a module that stays busy from being sent to the pages at each attempt.
        if (m && (m->state != ModuleState::Failed || m->why != why)) {
            m->state = ModuleState::Failed;
            m->why = why;
            m->version = m->stateVersion = ++model_.version;
        }
        return;
    }
    Opened o;
    o.serial = listed.serialNumber;
    o.device = device;
    o.portMask = portMask;
    for (uint8_t port = 1; port <= 2; ++port) {
        TALVO_ExHandle h = 0;
        if ((portMask & (1u << (port - 1))) && TALVO_ExGetRxHandle(device, port, &h) == 0)
            o.handles[port - 1] = h;
    }
    // The module's identity and settings: exchanges of up to a second each, made once per open
    // while its frames wait in the library's ring.
    uint16_t fw = 0;
    // These exchanges run with no lock held, so the pages and transmissions to other modules go on
    // while this module answers slowly or not at all.
    const bool fwKnown = TALVO_GetFwVer(device, &fw) == 0;
    struct Settings {
        bool known = false;
        uint32_t bitRate = 0, samplePoint = 0;
        uint16_t op1 = 0, op2 = 0;
    } settings[2];
    for (uint8_t port = 1; port <= 2; ++port) {
        Settings& s = settings[port - 1];
        if (!(portMask & (1u << (port - 1)))) continue;
        // The settings count as known only when both queries succeed; if the first fails, the
        // second is not tried.
        s.known = TALVO_GetCANBaudSP(device, port, &s.bitRate, &s.samplePoint) == 0 &&
                  TALVO_GetCANOPMode(device, port, &s.op1, &s.op2) == 0;
    }
    {
        std::lock_guard lock(modelLock_);
        // Looked up again instead of kept from above, since modelLock_ was released in between.
        // The entry exists by now, because the first step made it if need be.
        ModuleView* m = model_.module(listed.serialNumber);
        m->state = ModuleState::Present;
        m->why.clear();
        m->firmwareKnown = fwKnown;
        m->firmware = fw;
        ++m->opens;
        for (PortView& pv : m->ports) {
            const Settings& s = settings[pv.port - 1];
            pv.settingsKnown = s.known;
            pv.bitRate = s.bitRate;
            pv.samplePoint = s.samplePoint;
            pv.opMode1 = s.op1;
            pv.opMode2 = s.op2;
        }
        // Both versions are raised together: the page is to see an opened module at once, not at
        // the slower pace of the counters.
        m->version = m->stateVersion = ++model_.version;
    }
    std::lock_guard lock(deviceLock_);
    // From here on send() and takeAll() know the module. Until then a transmission to it is
    // answered with TALVO_ErrNotOpen.
    opened_.push_back(o);
}

// The device's state and the library's counters into the panel.
void Monitor::refresh(Opened& o) {
    TALVO_ExDeviceState state{};
    state.size = sizeof state;
    // Only a state that was read and says unplugged counts; a failed query leaves the module as
    // present.
    const bool gone =
        TALVO_ExGetDeviceState(o.device, &state) == 0 && state.state == TALVO_ExStateUnplugged;
    TALVO_ExCounters c[2] = {};
    bool have[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
        c[i].size = sizeof c[i];
        have[i] = TALVO_ExGetCounters(o.device, uint8_t(i + 1), &c[i]) == 0;
    }
    std::lock_guard lock(modelLock_);
    ModuleView* m = model_.module(o.serial);
    if (!m) return;
    bool changed = false, stateChanged = false;
    // Taken once per unplug, since o.present is false from then on. The lock order is modelLock_,
    // then deviceLock_.
    if (gone && o.present) {
        {
            std::lock_guard devices(deviceLock_);
            o.present = false;
        }
        m->state = ModuleState::Unplugged;
        m->why = reasonText(state);
        stateChanged = true;
    }
    // The module-wide counters are read from port 1's structure, whether or not port 1 is watched.
    if (have[0]) {
        const TALVO_ExCounters& d = c[0];
        changed = changed || m->reportsWritten != d.reportsWritten ||
                  m->writeErrors != d.writeErrors || m->readErrors != d.readErrors ||
                  m->strayReplies != d.unsolicitedReplies || m->timeouts != d.exchangeTimeouts;
        m->reportsWritten = d.reportsWritten;
        m->writeErrors = d.writeErrors;
        m->readErrors = d.readErrors;
        m->strayReplies = d.unsolicitedReplies;
        m->timeouts = d.exchangeTimeouts;
    }
    for (PortView& pv : m->ports) {
        if (!have[pv.port - 1]) continue;
        const TALVO_ExCounters& x = c[pv.port - 1];
        PortCounters n{x.rxFramesStored,   x.rxFramesDropped, x.rxPacketsMalformed,
                       x.txFramesAccepted, x.txFramesSent,    x.txFramesLost};
        // Comparing the bytes works because PortCounters is six uint64_t values without padding. A
        // field of another size could bring in padding, whose bytes would then show as false
        // changes.
        changed = changed || std::memcmp(&n, &pv.counters, sizeof n) != 0;
        pv.counters = n;
    }
    // An unchanged panel keeps its version and is not sent again. stateVersion follows only for a
    // change of state, which lets the streams tell an unplug from counters that merely moved.
    if (changed || stateChanged) m->version = ++model_.version;
    if (stateChanged) m->stateVersion = m->version;
}

// The reader's periodic work: rescan when something may have appeared, open what is wanted and not
// yet open, then refresh the counters. With every wanted module open and present, the scan is
// skipped.
void Monitor::manage() {
    // Rescanning is needed to find modules plugged in (all of them are watched) or back after
    // an unplug.
    bool needScan = wanted_.empty();
    {
        for (const Opened& o : opened_)
            needScan = needScan || !o.present;
        for (const Wanted& w : wanted_) {
            const bool open = std::any_of(opened_.begin(), opened_.end(),
                                          [&](const Opened& o) { return o.serial == w.serial; });
            needScan = needScan || !open;
        }
    }
    if (needScan) {
        {
            std::lock_guard lock(deviceLock_);
            // send() uses the session under deviceLock_ too, so a scan and a transmission take
            // turns.
            session_.scan();
        }
        // A copy, because openListed() calls forget() and open() on the session while this loop is
        // still running.
        const std::vector<ListedModule> list = session_.modules();
        for (const ListedModule& l : list) {
            uint8_t mask = 3;
            if (!wanted_.empty()) {
                auto w = std::find_if(wanted_.begin(), wanted_.end(),
                                      [&](const Wanted& x) { return x.serial == l.serialNumber; });
                if (w == wanted_.end()) continue;
                mask = w->portMask;
            }
            auto o = std::find_if(opened_.begin(), opened_.end(),
                                  [&](const Opened& x) { return x.serial == l.serialNumber; });
            // Modules that are open and present are left alone. An unplugged one that is listed
            // again goes on to be reopened, as does one that could not be opened before.
            if (o != opened_.end() && o->present) continue;
            openListed(l, mask);
        }
    }
    // Comes after the opening, so a module opened in this turn has its first counters without
    // waiting another 500 ms.
    for (Opened& o : opened_)
        if (o.present) refresh(o);
}

// Closes one second for all ports under a single lock, so a message does not show some ports a
// second ahead of others. The index is raised afterwards: the first tick records second 0. The
// dropped count is the total from the latest refresh().
void Monitor::tick() {
    std::lock_guard lock(modelLock_);
    for (ModuleView& m : model_.modules) {
        for (PortView& pv : m.ports)
            pv.table.tick(model_.seconds, pv.bitRate, pv.counters.rxDropped, &model_.version);
    }
    ++model_.seconds;
    ++model_.version;
}

// Takes what waits on every port; the number of frames taken.
size_t Monitor::takeAll() {
    static_assert(sizeof(TALVO_ExFrame) == 40);
    // 256 frames of 40 bytes, 10,240 bytes on the reader's stack.
    TALVO_ExFrame frames[kTakeCapacity];
    size_t total = 0;
    for (Opened& o : opened_) {
        if (!o.present) continue;
        for (uint8_t port = 1; port <= 2; ++port) {
            if (!(o.portMask & (1u << (port - 1)))) continue;
            // A few batches per port per turn, so that one busy port does not starve the other.
            for (int round = 0; round < 8; ++round) {
                frames[0].size = sizeof(TALVO_ExFrame);
                uint32_t taken = 0;
                if (TALVO_ExTakeRx(o.device, port, frames, kTakeCapacity, &taken) != 0 ||
                    taken == 0) {
                    // Errors and empty ports both come here. Only the first round checks, because
                    // a later one has just had frames from the module. An unplug is thus noticed
                    // on an idle turn without waiting for manage().
                    if (round == 0) refresh(o);  // an empty port: is the module still there?
                    break;
                }
                total += taken;
                // Locked per batch of at most 256 frames and not for the whole turn, so a stream
                // can take its snapshot between two batches even under full load.
                std::lock_guard lock(modelLock_);
                ModuleView* m = model_.module(o.serial);
                PortView* pv = nullptr;
                if (m)
                    for (PortView& p : m->ports)
                        if (p.port == port) pv = &p;
                if (!pv) break;
                for (uint32_t i = 0; i < taken; ++i) {
                    const TALVO_ExFrame& x = frames[i];
                    Frame f;
                    f.id = x.canId;
                    f.extended = x.isExtended != 0;
                    f.remote = x.isRtr != 0;
                    f.dlc = x.dlc;
                    std::memcpy(f.data, x.data, 8);
                    // Bytes past the frame's length are cleared, so that leftovers do not show up
                    // as data or as a change: with a dlc of 3, bytes 3 to 7 become 0. A dlc above
                    // 8 is held to 8 and clears nothing.
                    for (int b = std::min<int>(x.dlc, 8); b < 8; ++b)
                        f.data[b] = 0;
                    pv->table.add(f, x.hostTimeNs, &model_.version);
                }
                // A batch that is not full means the port had no more waiting, which spares a
                // further call.
                if (taken < uint32_t(kTakeCapacity)) break;
            }
        }
    }
    framesTaken_ += total;
    return total;
}

// Timed work comes first in each turn and frames second. As takeAll() is bounded, a port under
// constant load cannot keep the scans and the ticks from running.
void Monitor::readerLoop() {
    Clock::time_point nextManage = Clock::now();
    Clock::time_point nextTick = Clock::now() + std::chrono::seconds(1);
    while (!ending_) {
        Clock::time_point now = Clock::now();
        if (now >= nextManage) {
            manage();
            nextManage = now + kManageEvery;
        }
        if (now >= nextTick) {
            tick();
            // Steps from the planned time, not from now, so small delays do not add up: a tick due
            // at 10.0 s that runs at 10.2 s is followed by one at 11.0 s. If that one runs only at
            // 12.5 s, the beat starts anew and the next is at 13.5 s.
            nextTick += std::chrono::seconds(1);
            if (nextTick < now) nextTick = now + std::chrono::seconds(1);
        }
        // While frames keep coming the loop does not wait, but goes round at once.
        if (takeAll() > 0) {
            readerCpuNs_ = threadCpuNs();
            continue;
        }
        std::vector<intptr_t> handles;
        for (const Opened& o : opened_)
            if (o.present)
                for (intptr_t h : o.handles)
                    if (h != -1) handles.push_back(h);
        now = Clock::now();
        const auto next = std::min(nextManage, nextTick);
        // The cast rounds down, so 0.4 ms would become 0 and the loop would spin; adding 1 waits
        // until just past the deadline. The cap of 200 ms bounds how long a set ending_ can go
        // unnoticed, since nothing signals these handles at the end.
        const int waitMs = int(std::clamp<int64_t>(
            std::chrono::duration_cast<milliseconds>(next - now).count() + 1, 1, 200));
        os::waitForHandles(handles, waitMs);
        readerCpuNs_ = threadCpuNs();
    }
}

// Holds txLock_ except while sending and waiting. Due entries are collected as copies, sent
// without the lock and then noted by ID, so the list may change meanwhile; the result for an entry
// removed in between is dropped.
void Monitor::txLoop() {
    std::unique_lock lock(txLock_);
    while (!ending_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        std::vector<std::pair<uint64_t, TxEntry>> due;
        for (TxEntry& e : tx_) {
            if (e.view.periodMs == 0) continue;
            if (e.due <= now) {
                due.emplace_back(e.view.id, e);
                const milliseconds period(e.view.periodMs);
                // Counted from the planned time, so the mean period holds: with 10 ms and a frame
                // due at 100, running at 104 makes the next due at 110. Running at 125 would leave
                // 110 in the past, so it becomes 135.
                e.due += period;
                // Behind by more than a period (the machine was busy): no burst to catch up.
                if (e.due < now) e.due = now + period;
            }
            next = std::min(next, e.due);
        }
        if (!due.empty()) {
            lock.unlock();
            std::vector<uint32_t> results;
            for (const auto& d : due)
                results.push_back(send(d.second.serial, d.second.port, d.second.frame));
            lock.lock();
            for (size_t i = 0; i < due.size(); ++i)
                if (TxEntry* e = entry(due[i].first)) note(*e, results[i]);
            txCpuNs_ = threadCpuNs();
            // Sending took time, so the due times are looked at again before waiting.
            continue;
        }
        // Ends at the earliest due time, after a second at the latest, or when txAdd(), txStart()
        // or run() wakes it.
        txWake_.wait_until(lock, next);
    }
}

// Runs on the calling thread until a stop is requested and returns the exit status. The Api and
// the lambdas below live on this stack frame and are used by the server's threads, so the listener
// is joined before it returns.
int Monitor::serve() {
    httplib::Server server;
    // A DBC file may be this large; JSON requests are held to kMaxBody by the handler.
    server.set_payload_max_length(kMaxDbcBytes);
    // A page that stops reading is dropped after this long instead of holding its thread.
    server.set_write_timeout(10, 0);
    server.set_read_timeout(10, 0);
    // An open stream occupies its thread for as long as it lasts. With 8 streams, 4 of the 12
    // threads remain for requests such as sending a frame or loading a file.
    server.new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 4); };

    int port = 0;
    if (command_.listenPort == 0) {
        port = server.bind_to_any_port(command_.listenAddress);
    } else if (server.bind_to_port(command_.listenAddress, command_.listenPort)) {
        port = command_.listenPort;
    }
    if (port <= 0) {
        complain("cannot listen on " + command_.listenAddress + ":" +
                 std::to_string(command_.listenPort));
        return 1;
    }
    const std::string token = makeToken();
    Api api(token, hostRule(command_.listenAddress, port), *this);

    // The request's headers in the form the Api takes; the body is read later, if at all.
    auto headersOf = [](const httplib::Request& req) {
        Request r;
        r.method = req.method;
        r.path = req.path;
        r.token = req.get_param_value("token");
        r.name = req.get_param_value("name");
        r.host = req.get_header_value("Host");
        r.cookie = req.get_header_value("Cookie");
        r.tokenHeader = req.get_header_value("X-Talvo-Token");
        return r;
    };
    // Runs before the library reads a body: a request without the token, or with a body longer
    // than its path takes, is answered from its headers.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        const std::string length = req.get_header_value("Content-Length");
        // A request without the header counts as one with a body of length 0.
        const uint64_t declared = length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
        std::optional<Response> no = api.refusal(headersOf(req), declared);
        if (!no) return httplib::Server::HandlerResponse::Unhandled;
        res.status = no->status;
        res.set_header("Cache-Control", "no-store");
        res.set_content(no->body, no->contentType.c_str());
        return httplib::Server::HandlerResponse::Handled;
    });

    // Hands the request to the Api and carries its answer over: a stream, a static file or a text
    // body. The headers set here go with each kind.
    auto handle = [&](const httplib::Request& req, httplib::Response& res) {
        Request r = headersOf(req);
        r.query = req.get_param_value("q");
        r.hasOrigin = req.has_header("Origin");
        r.origin = req.get_header_value("Origin");
        r.contentType = req.get_header_value("Content-Type");
        r.body = req.body;
        Response out = api.handle(r);
        res.status = out.status;
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; style-src 'self'; "
                       "frame-ancestors 'none'");
        if (!out.location.empty()) res.set_header("Location", out.location);
        if (!out.setCookie.empty()) res.set_header("Set-Cookie", out.setCookie);
        if (out.stream) {
            // Counted before comparing, so two pages arriving together cannot both take the last
            // place. With 8 open, the ninth gets 8 back, takes its count away again and is
            // refused.
            if (streams_.fetch_add(1) >= kMaxStreams) {
                streams_.fetch_sub(1);
                res.status = 503;
                res.set_content("503: too many pages are open\n", "text/plain");
                return;
            }
            // Shared between the map, where watch() finds it, and the provider below, which runs
            // after this handler has returned.
            auto cursor = std::make_shared<StreamCursor>();
            {
                std::lock_guard lock(modelLock_);
                cursor->id = ++streamNextId_;
                streamCursors_[cursor->id] = cursor;
            }
            auto txSeen = std::make_shared<uint64_t>(0);
            // Messages keep to their beat whatever building and writing one takes.
            auto due = std::make_shared<Clock::time_point>(Clock::now());
            res.set_chunked_content_provider(
                "text/event-stream",
                [this, cursor, txSeen, due](size_t, httplib::DataSink& sink) {
                    // The library calls this again and again, one message per call; returning
                    // false ends the stream.
                    if (ending_) return false;
                    const int64_t cpu0 = threadCpuNs();
                    std::string message = "data: " + snapshot(cursor.get(), txSeen.get()) + "\n\n";
                    // A difference is added, because several server threads share this counter.
                    // The reader and the transmit thread simply store their own thread's total.
                    streamCpuNs_ += threadCpuNs() - cpu0;
                    if (!sink.write(message.data(), message.size())) return false;
                    bytesSent_ += message.size();
                    ++messagesSent_;
                    *due += kSnapshotEvery;
                    // Beats missed while a write was stalled are skipped, not made up in a burst:
                    // due at 100 ms but done at 250 ms, the next message goes at 350 ms.
                    if (*due < Clock::now()) *due = Clock::now() + kSnapshotEvery;
                    std::unique_lock lock(streamLock_);
                    streamWake_.wait_until(lock, *due, [this] { return ending_.load(); });
                    return !ending_;
                },
                [this, id = cursor->id](bool) {
                    {
                        std::lock_guard lock(modelLock_);
                        // Runs when the library is done with the response, however the stream
                        // ended. From here on watch() answers false for this ID, and the place is
                        // free for another page.
                        streamCursors_.erase(id);
                    }
                    streams_.fetch_sub(1);
                });
            return;
        }
        if (out.staticBody)
            res.set_content(reinterpret_cast<const char*>(out.staticBody), out.staticSize,
                            out.contentType.c_str());
        else
            res.set_content(out.body, out.contentType.c_str());
    };
    // The library's own refusals (a body above kMaxBody, a request it cannot parse) say why too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Answers that already have a body, such as those from the Api, are left as they are.
        if (!res.body.empty()) return;
        const char* why = res.status == 413   ? "the body is too large"
                          : res.status == 400 ? "the request could not be read"
                                              : "refused";
        res.set_content(std::to_string(res.status) + ": " + why + "\n",
                        "text/plain; charset=utf-8");
    });
    // All methods go to the same handler, so the Api decides what a path accepts.
    server.Get(".*", handle);
    server.Post(".*", handle);
    server.Put(".*", handle);
    server.Delete(".*", handle);
    server.Options(".*", handle);
    server.Patch(".*", handle);

    const bool v6 = command_.listenAddress.find(':') != std::string::npos;
    // The wildcard addresses are good for listening but not for a browser to open, so the loopback
    // address is shown in their place. Other IPv6 addresses get the brackets a URL needs: ::1
    // becomes [::1].
    const std::string shown = command_.listenAddress == "0.0.0.0" ? "127.0.0.1"
                              : command_.listenAddress == "::"    ? "[::1]"
                              : v6 ? "[" + command_.listenAddress + "]"
                                   : command_.listenAddress;
    const std::string url = "http://" + shown + ":" + std::to_string(port) + "/?token=" + token;
    const bool loopback = command_.listenAddress == "127.0.0.1" ||
                          command_.listenAddress == "::1" || command_.listenAddress == "localhost";
    if (!loopback)
        complain("listening on " + command_.listenAddress +
                 ", not only on this machine: anyone "
                 "who can reach it and learns the token can send frames onto the bus");
    std::printf("talvo monitor: %s\n", url.c_str());
    std::printf("(Ctrl-C ends it)\n");
    // Without this the address would stay in the buffer when the output goes to a pipe or a file.
    std::fflush(stdout);

    // Lets the wait below end if the listener gives up at once, when is_running() would not become
    // true.
    std::atomic<bool> listenEnded{false};
    std::thread listener([&server, &listenEnded] {
        server.listen_after_bind();
        listenEnded = true;
    });
    // A stop before the listener runs would be lost (it stops only a running server), and the
    // listener would then serve on after Ctrl-C.
    while (!server.is_running() && !listenEnded)
        std::this_thread::sleep_for(milliseconds(1));
    if (command_.open && !openInBrowser(url))
        complain("could not start the browser; open the address above by hand");
    while (!stopRequested())
        std::this_thread::sleep_for(milliseconds(50));
    // Set before the server is stopped: the streams' providers then return false and give back
    // their threads, which the join below waits for.
    ending_ = true;
    streamWake_.notify_all();
    server.stop();
    listener.join();
    return 0;
}

// Files and names are dealt with before the threads start, which is why the model and wanted_ are
// filled without locks here. A failure up to that point returns 1 with nothing to undo.
int Monitor::run() {
    // The files are read before any module is opened: one that cannot be read leaves them alone.
    for (const std::string& path : command_.dbcFiles) {
        dbc::Database db;
        dbc::Error e;
        if (!dbc::load(path, &db, &e)) {
            complain(path + (e.line ? ":" + std::to_string(e.line) : "") + ": " + e.message);
            return 1;
        }
        // The file name alone. Without a separator find_last_of gives npos, and npos + 1 is 0, so
        // the whole path is kept.
        std::string name = path.substr(path.find_last_of("/\\") + 1);
        if (!model_.addDbc(name, std::move(db))) {
            complain("at most " + std::to_string(kMaxDbcFiles) + " DBC files");
            return 1;
        }
    }
    if (!resolveWanted()) return 1;
    model_.startNs = hostNow();
    std::thread reader([this] { readerLoop(); });
    std::thread tx([this] { txLoop(); });
    const int status = serve();
    // serve() sets this itself after a normal stop, but not when it could not listen; the two
    // threads must end in that case too.
    ending_ = true;
    {
        // With the lock held, the wake-up cannot fall between the transmit thread's check of
        // ending_ and the start of its wait, where it would be lost.
        std::lock_guard lock(txLock_);
        txWake_.notify_all();
    }
    // Both threads use the members of this object, so they must have ended before it goes away.
    tx.join();
    reader.join();
    return status;
}

}  // namespace

int runMonitor(Session& session, const MonitorCommand& command) {
    Monitor monitor(session, command);
    return monitor.run();
}

}  // namespace talvo::cli::monitor
