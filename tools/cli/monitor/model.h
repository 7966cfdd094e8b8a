// What talvo monitor knows of the bus, kept in C++ so that the page receives a bounded summary
// whatever the frame rate: per port, one row per identifier (overwrite mode) with its counts
// and timing, the port's per-second history for the plots, and per module its identity and
// state. The reader thread feeds it; the event streams read what changed since they last
// looked. Nothing here touches a device or a socket.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/cli/parse.h"
#include "tools/dbc/dbc.h"

namespace talvo::cli::monitor {

// At most this many rows per port: a flood of random extended identifiers must not grow the
// table (and each snapshot) without end. Frames of further identifiers are only counted.
constexpr size_t kMaxRowsPerPort = 8192;
// The per-second history of each port: ten minutes.
constexpr size_t kHistorySeconds = 600;
// A byte that changed stays marked this long.
constexpr int64_t kChangeMarkNs = 1'000'000'000;

// The identifier as a row key: the 29 or 11 bits, and kExtendedFlag.
inline uint32_t rowKey(const Frame& f) {
    return f.id | (f.extended ? kExtendedFlag : 0);
}

// ---- Signals (DBC files) ----------------------------------------------------------------------
// Every frame of a message that a loaded file knows is decoded as it is taken, and each signal's
// values are summed up per interval of the page's update rate: the latest value, the minimum and
// the maximum. A page then gets one entry per signal and interval, whatever the frame rate, and
// a spike between two updates still shows as that interval's maximum.
constexpr int64_t kSignalIntervalNs = 100'000'000;
// Intervals kept per row (those that had a frame): a stream that falls behind by fewer than
// this sends them all, and a row opened on the page shows its values at once even when its
// message comes once a second.
constexpr size_t kSignalIntervals = 8;
// DBC files loaded at once (from the command line and the page).
constexpr size_t kMaxDbcFiles = 16;

struct SignalAggregate {
    uint32_t count = 0;       // frames that carried the signal in the interval
    double min = 0, max = 0;  // of the finite values; both NaN while there are none
    double last = 0;
    uint64_t lastRaw = 0;
};

struct SignalInterval {
    int64_t index = -1;                    // host time / kSignalIntervalNs; -1: unused
    std::vector<SignalAggregate> signals;  // per signal of the message, in the file's order
};

// A row's decoded signals.
struct SignalTrack {
    const dbc::Message* message = nullptr;
    size_t file = 0;                                         // which of the loaded files
    std::array<SignalInterval, kSignalIntervals> intervals;  // by index % kSignalIntervals
    int64_t newest = -1;

    // Decodes one frame received at host time ns into its interval.
    void add(const uint8_t* data, size_t length, int64_t ns, std::vector<dbc::Decoded>* scratch);
};

// The loaded files. A message found here stays where it is while further files are added.
struct DbcFiles {
    std::deque<dbc::Database> databases;
    std::vector<std::string> names;
    uint64_t version = 0;  // raised by each file added
    // The file (its index) and message that decode frames of this row key; the first file
    // that knows the ID decodes it, as in dump.
    const dbc::Message* find(uint32_t key, size_t* file) const;
};

// ---- The trace -----------------------------------------------------------------------------
// The latest frames of each port in the order they came, for the trace below the page's receive
// list. A page gets them only for the ports whose trace runs, filtered as it asks, and at most
// kTracePerMessage a message: at a higher rate the trace shows the newest of each message with
// a gap before them. Trace frames count against the rows' budget of a message.
constexpr size_t kTraceFrames = 500;
constexpr size_t kTracePerMessage = 50;

struct TraceFrame {
    int64_t ns = 0;  // host time stamp
    Frame frame;
};

// One identifier's row.
struct RxRow {
    uint32_t key = 0;
    bool remote = false;
    uint8_t dlc = 0;
    uint8_t data[8] = {};
    uint64_t count = 0;
    int64_t firstNs = 0, lastNs = 0;       // host stamps of the first and the latest frame
    double cycleNs = 0;                    // mean time between frames (moving)
    double jitterNs = 0;                   // their standard deviation (moving)
    std::array<int64_t, 8> changedAtNs{};  // when each byte last differed from the frame before
    uint64_t countAtTick = 0;
    uint32_t rate = 0;                     // frames in the latest whole second
    uint64_t version = 0;                  // the table's version when the row last changed
    std::shared_ptr<SignalTrack> signals;  // when a loaded file knows the ID
};

// One second of a port, for the plots.
struct Second {
    uint64_t index = 0;  // seconds since the monitor started
    uint32_t frames = 0;
    double load = 0;       // percent of the bit rate, from the frames' worst-case lengths
    uint64_t dropped = 0;  // frames the library dropped in that second
};

// The library's counters of a port, as the module panel shows them.
struct PortCounters {
    uint64_t rxStored = 0, rxDropped = 0, rxMalformed = 0;
    uint64_t txAccepted = 0, txSent = 0, txLost = 0;
};

class PortTable {
  public:
    // The files whose messages decode this port's frames (the model's, which outlives it).
    void useFiles(const DbcFiles* files) { files_ = files; }
    // Decodes the rows that a newly added file knows and no earlier file did.
    void attachNewFiles(uint64_t* version);
    // One received frame at host time ns. *version is the model's version counter.
    void add(const Frame& f, int64_t ns, uint64_t* version);
    // Once a second: the rates of the rows and the port's second for the plots.
    void tick(uint64_t secondIndex, uint32_t bitRate, uint64_t droppedTotal, uint64_t* version);

    const std::vector<RxRow>& rows() const { return rows_; }
    const RxRow* row(uint32_t key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &rows_[it->second];
    }
    const std::deque<Second>& history() const { return history_; }
    uint64_t frames() const { return frames_; }
    // Frames ever put in the trace, and one of those kept (the latest kTraceFrames); nullptr
    // for one no longer kept.
    uint64_t traced() const { return frames_; }
    const TraceFrame* traceFrame(uint64_t seq) const {
        if (seq >= frames_ || frames_ - seq > trace_.size()) return nullptr;
        return &trace_[seq % kTraceFrames];
    }
    uint64_t overflow() const { return overflow_; }  // frames of IDs beyond kMaxRowsPerPort
    uint32_t rate() const { return history_.empty() ? 0 : history_.back().frames; }
    double load() const { return history_.empty() ? 0 : history_.back().load; }

  private:
    std::vector<RxRow> rows_;
    std::vector<TraceFrame> trace_;  // a ring: frame n at n % kTraceFrames
    std::unordered_map<uint32_t, size_t> index_;
    std::deque<Second> history_;
    uint64_t frames_ = 0, framesAtTick_ = 0, bitsThisSecond_ = 0, overflow_ = 0;
    uint64_t droppedAtTick_ = 0;
    bool droppedKnown_ = false;
    const DbcFiles* files_ = nullptr;
    std::vector<dbc::Decoded> scratch_;
};

enum class ModuleState { Opening, Present, Unplugged, Failed };

struct PortView {
    uint8_t port = 1;
    std::string name;                       // C0FFEE:1
    uint32_t bitRate = 0, samplePoint = 0;  // 0: not known
    uint16_t opMode1 = 0, opMode2 = 0;
    bool settingsKnown = false;
    PortCounters counters;
    PortTable table;
};

struct ModuleView {
    uint32_t serial = 0;
    uint16_t productId = 0;
    uint16_t firmware = 0;
    bool firmwareKnown = false;
    ModuleState state = ModuleState::Opening;
    std::string why;     // unplugged or failed: the reason, for a person
    uint64_t opens = 0;  // how often it was opened: 2 and up after a replug
    uint64_t reportsWritten = 0, writeErrors = 0, readErrors = 0, strayReplies = 0, timeouts = 0;
    std::vector<PortView> ports;
    uint64_t version = 0;  // the model's version when anything but the rows last changed
    // ... and when its state, reason, identity or settings last did: what the page shows at
    // once, where counters that move with every frame go at most once a second.
    uint64_t stateVersion = 0;
};

// A transmit-list entry as the page shows it.
struct TxView {
    uint64_t id = 0;
    std::string port;       // C0FFEE:1
    std::string frame;      // in send's syntax
    uint32_t periodMs = 0;  // 0: not sending periodically
    uint64_t sent = 0;
    std::string error;  // the latest refusal, empty while it is accepted
};

// The whole model. Not locked itself: the monitor holds one lock around it.
struct Model {
    std::vector<ModuleView> modules;
    uint64_t version = 0;  // raised by every change; the streams remember the one they sent
    uint64_t seconds = 0;  // ticks so far
    int64_t startNs = 0;   // host time of the start, the zero of the times sent
    int64_t nowNs = 0;     // host time of the latest tick or frame batch
    DbcFiles dbc;

    ModuleView* module(uint32_t serial);
    // A file more: rows it knows are decoded from their next frame on. false: kMaxDbcFiles.
    bool addDbc(std::string name, dbc::Database db);
};

// At most this many rows go in one message (after the first, which has them all), shared out
// among the ports: at 10 messages a second the page gets at most 4,000 row updates a second
// however many IDs change, and a row that changes all the time is sent again at least once a
// second up to 2,000 IDs per port. Rows wait their turn in order.
constexpr size_t kRowsPerMessage = 400;

// A module panel whose counters changed, and nothing else, goes at most this often: under
// traffic they change with every message, and the panel is most of a quiet message.
constexpr int64_t kPanelEveryNs = 1'000'000'000;

// At most this many rows' signals go to one page: those it shows opened and those it plots.
constexpr size_t kMaxWatchedRows = 32;
// And at most this many ports' traces (a module has two; a page may show several modules).
constexpr size_t kMaxTracedPorts = 32;

// A row whose signals a stream sends, and how far it has sent them.
struct Watch {
    std::string port;  // C0FFEE:2
    uint32_t key = 0;
    int64_t sent = -1;                        // the latest interval sent
    const dbc::Message* described = nullptr;  // the message whose names were sent
};

// A port whose trace a stream sends, and the frames that pass into it.
struct TraceWatch {
    std::string port;  // C0FFEE:2
    FilterSet filters;
    uint64_t next = 0;  // the first frame not looked at yet
    bool started = false;
};

// What one event stream sent last, so that the next message carries only what changed.
struct StreamCursor {
    uint64_t id = 0;  // named in the first message, for the page's /api/watch
    std::vector<Watch> watch;
    std::vector<TraceWatch> trace;
    uint64_t dbcVersion = 0;
    uint64_t second = 0;  // history entries up to (excluding) this index were sent
    bool started = false;
    struct Panel {
        uint64_t version = 0;  // the module's version when its panel was last sent
        int64_t ns = 0;        // and when
    };
    std::vector<Panel> panels;  // in the model's order of modules
    struct Port {
        std::vector<uint64_t> sent;  // per row: its version when it was last sent
        size_t next = 0;             // the row to look at first next time
    };
    std::vector<Port> ports;  // in the model's order of modules and their ports
};

// The JSON message with everything that changed since *cursor (everything on its first use),
// at host time nowNs; *cursor moves on. txList is the transmit list's JSON array.
std::string snapshotJson(const Model& model, int64_t nowNs, const std::string& txList,
                         StreamCursor* cursor);

// JSON text helpers, for the few messages the monitor writes.
void appendJsonString(std::string* out, std::string_view text);
std::string txListJson(const std::vector<TxView>& list);

}  // namespace talvo::cli::monitor
