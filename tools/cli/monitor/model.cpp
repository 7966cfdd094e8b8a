/*
 * Keeps what was received on each port and writes it as the JSON messages of the event streams. A
 * frame enters the port's trace ring, then the row of its ID and, where a loaded file knows the
 * ID, that row's signal track; a tick each second closes the rates and the bus load. A row that
 * changes is stamped with the next number of the counter behind the version pointer. snapshotJson
 * compares these stamps with a stream's cursor to leave out rows already sent, then moves the
 * cursor on; a cursor not yet started gets the full state.
 */
#include "tools/cli/monitor/model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "tools/cli/format.h"

namespace talvo::cli::monitor {
namespace {

// The moving mean and deviation of the cycle time follow the latest 16 intervals or so: a
// monitor shows what the bus does now, not since the start.
constexpr double kCycleWeight = 1.0 / 16;

void appendNumber(std::string* out, uint64_t v) {
    // Room for the 20 digits of the largest 64-bit number and the terminating zero.
    char text[24];
    const int n = std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v));
    out->append(text, size_t(n));
}

void appendFixed(std::string* out, double v, int decimals) {
    char text[40];
    // printf would write nan or inf here, which would make the whole message invalid JSON.
    if (!std::isfinite(v)) v = 0;
    const int n = std::snprintf(text, sizeof text, "%.*f", decimals, v);
    out->append(text, size_t(n));
}

const char* stateName(ModuleState s) {
    switch (s) {
        case ModuleState::Opening:
            return "opening";
        case ModuleState::Present:
            return "present";
        case ModuleState::Unplugged:
            return "unplugged";
        case ModuleState::Failed:
            return "failed";
    }
    // Reached only by a value outside the enumeration; without a default case the compiler can
    // warn when a new state has no name.
    return "?";
}

// A time in ms as the page shows it: two decimals below 10, one from there on, without the
// zeros that end it (250.0 goes as 250): most of a row's bytes are such figures.
void appendMs(std::string* out, double ns) {
    char text[40];
    const double v = std::isfinite(ns) ? ns / 1e6 : 0;
    int n = std::snprintf(text, sizeof text, "%.*f", v < 10 ? 2 : 1, v);
    // The text has a decimal point at this stage, so the loop stops there at the latest and cannot
    // eat zeros of the whole part: "250.0" becomes "250." and then "250", "0.00" becomes "0".
    // 9.996 still gets two decimals, is rounded to "10.00" and ends as "10".
    while (n > 1 && text[n - 1] == '0')
        --n;
    if (n > 1 && text[n - 1] == '.') --n;
    out->append(text, size_t(n));
}

// ,"name":value for each field: the counters of the module panel.
void appendCounters(std::string* out,
                    std::initializer_list<std::pair<const char*, uint64_t>> fields) {
    // Each field brings its own leading comma, so the caller must have written a member of the
    // same object before. That is why rxStored is written by hand ahead of the other port
    // counters.
    for (const auto& [name, value] : fields) {
        out->append(",\"");
        out->append(name);
        out->append("\":");
        appendNumber(out, value);
    }
}

// Milliseconds from the monitor's start, the time base of every message.
int64_t sinceStartMs(const Model& m, int64_t ns) {
    // A stamp from before the start gives 0, not a negative number: callers cast the result to
    // unsigned, where -1 would become a huge time.
    return ns <= m.startNs ? 0 : (ns - m.startNs) / 1'000'000;
}

// key,dlc,"data in hex" (none for a remote frame), as rows and the trace have them.
void appendFrame(std::string* out, uint32_t key, uint8_t dlc, bool remote, const uint8_t* data) {
    static const char kHex[] = "0123456789ABCDEF";
    appendNumber(out, key);
    out->push_back(',');
    appendNumber(out, dlc);
    out->append(",\"");
    // The DLC goes out as received, but the data stops at 8 bytes: a classic CAN frame may carry a
    // DLC of 9 to 15 and still has only 8 bytes.
    const unsigned bytes = remote ? 0 : std::min<unsigned>(dlc, 8);
    for (unsigned b = 0; b < bytes; ++b) {
        out->push_back(kHex[data[b] >> 4]);
        out->push_back(kHex[data[b] & 15]);
    }
    out->push_back('"');
}

// A row: [key, dlc, "data", count, rate, cycle ms, jitter ms, age ms (of its latest frame, at
// the message's time), changed mask, remote, decoded: 1 when a loaded file knows the ID], the
// fields from the mask on left out where they and those after them are 0.
void appendRow(std::string* out, const Model& model, const RxRow& r, int64_t nowNs) {
    out->push_back('[');
    appendFrame(out, r.key, r.dlc, r.remote, r.data);
    out->push_back(',');
    appendNumber(out, r.count);
    out->push_back(',');
    appendNumber(out, r.rate);
    out->push_back(',');
    // One frame has no interval, and a single interval has no deviation: the cycle needs two
    // frames, the jitter three. Until then both go as 0.
    appendMs(out, r.count > 1 ? r.cycleNs : 0);
    out->push_back(',');
    appendMs(out, r.count > 2 ? r.jitterNs : 0);
    out->push_back(',');
    // Both times are cut to whole ms before the subtraction, so the message's "t" minus the age is
    // exactly the ms of the latest frame. A frame stamped after nowNs gets age 0.
    const int64_t nowMs = sinceStartMs(model, nowNs), lastMs = sinceStartMs(model, r.lastNs);
    appendNumber(out, uint64_t(std::max<int64_t>(0, nowMs - lastMs)));
    // Bit b stands for data byte b, so recent changes in bytes 0 and 2 give 5. A changedAtNs of 0
    // means that the byte has not changed since the row began.
    unsigned mask = 0;
    for (unsigned b = 0; b < 8; ++b)
        if (r.changedAtNs[b] && nowNs - r.changedAtNs[b] < kChangeMarkNs) mask |= 1u << b;
    const unsigned tail[] = {mask, r.remote ? 1u : 0u, r.signals ? 1u : 0u};
    // Only trailing zeros can go, since the reader tells the fields by position: {5, 0, 0} is
    // written as ",5", but {0, 0, 1} needs all three.
    size_t last = std::size(tail);
    while (last > 0 && tail[last - 1] == 0)
        --last;
    for (size_t i = 0; i < last; ++i) {
        out->push_back(',');
        appendNumber(out, tail[i]);
    }
    out->push_back(']');
}

// A signal's value: up to 15 significant digits (all of a 32-bit counter's), null for NaN and
// infinities, which JSON has no words for.
void appendValue(std::string* out, double v) {
    if (!std::isfinite(v)) {
        out->append("null");
        return;
    }
    char text[40];
    // 15 digits also keep decimal fractions short: 0.1 goes as 0.1, where 17 digits would give
    // 0.10000000000000001.
    const int n = std::snprintf(text, sizeof text, "%.15g", v);
    out->append(text, size_t(n));
}

// A watched row's signals: their names once (and again if a file now decodes it otherwise),
// then one entry per complete interval not sent yet: [end ms, [[min, max, last, label], ...]],
// null for a signal that no frame of the interval carried (a multiplexed one).
void appendSignals(std::string* out, const Model& model, const RxRow& row, Watch* w,
                   int64_t nowNs) {
    // The caller must have checked that the row has a signal track; it is dereferenced without a
    // test.
    const SignalTrack& t = *row.signals;
    const dbc::Message& msg = *t.message;
    out->append("{\"key\":");
    appendNumber(out, row.key);
    out->append(",\"message\":");
    appendJsonString(out, msg.name);
    // The names go out when the row's message is not the one this watch last described. The
    // entries of "iv" carry no names and rely on the order of "def".
    if (w->described != &msg) {
        out->append(",\"file\":");
        appendJsonString(out, t.file < model.dbc.names.size() ? model.dbc.names[t.file] : "");
        out->append(",\"def\":[");
        for (size_t i = 0; i < msg.signals.size(); ++i) {
            const dbc::Signal& s = msg.signals[i];
            if (i) out->push_back(',');
            out->push_back('[');
            appendJsonString(out, s.name);
            out->push_back(',');
            appendJsonString(out, s.unit);
            out->push_back(']');
        }
        out->push_back(']');
        w->described = &msg;
    }
    out->append(",\"iv\":[");
    // An interval is complete once the next one has passed too: the reader takes frames a
    // little after their stamps, and a late one must not land in an interval already sent.
    const int64_t complete = nowNs / kSignalIntervalNs - 1;
    std::array<const SignalInterval*, kSignalIntervals> due{};
    size_t n = 0;
    // The slots are a ring by index, so their order is not that of time: four slots could hold 8,
    // 9, 6, 7. Each due interval is inserted from the back, which moves the later ones up. due has
    // one place per slot and cannot overflow.
    for (const SignalInterval& iv : t.intervals) {
        if (iv.index <= w->sent || iv.index >= complete) continue;
        size_t at = n++;  // in order of time
        for (; at > 0 && due[at - 1]->index > iv.index; --at)
            due[at] = due[at - 1];
        due[at] = &iv;
    }
    for (size_t k = 0; k < n; ++k) {
        const SignalInterval& iv = *due[k];
        if (k) out->push_back(',');
        out->push_back('[');
        // An interval is stamped with its end, that is, the start of the next one.
        appendNumber(out, uint64_t(sinceStartMs(model, (iv.index + 1) * kSignalIntervalNs)));
        out->append(",[");
        for (size_t i = 0; i < iv.signals.size() && i < msg.signals.size(); ++i) {
            const SignalAggregate& a = iv.signals[i];
            if (i) out->push_back(',');
            if (a.count == 0) {
                out->append("null");
                continue;
            }
            out->push_back('[');
            appendValue(out, a.min);
            out->push_back(',');
            appendValue(out, a.max);
            out->push_back(',');
            appendValue(out, a.last);
            out->push_back(',');
            // The label is looked up by the raw value, before scaling, as value tables of a DBC
            // file are keyed by it.
            if (const std::string* label = msg.signals[i].label(a.lastRaw))
                appendJsonString(out, *label);
            else
                out->append("null");
            out->push_back(']');
        }
        out->append("]]");
        // Intervals are written in order of time, so this ends at the newest one sent. Frames that
        // reach an interval after this are not sent any more.
        w->sent = iv.index;
    }
    out->append("]}");
}

// A port's trace for a stream: the frames since its previous message that pass its filters, the
// newest up to `most` of them, as [ms since the start (to the µs), key, dlc, "data", 1 if
// remote], and "traceGap":true when frames that passed were not sent (more than `most`, or
// gone from the ring). The number of frames sent.
size_t appendTrace(std::string* out, const Model& model, const PortTable& table, TraceWatch* w,
                   size_t most) {
    // Frames are numbered from 0 as they arrive, and w->next is the first number not handled yet.
    // With a ring of 1000, end 5000 and next 3500, kept is 4000: frames 3500 to 3999 are gone and
    // the gap is set, whether or not they would have passed the filters. A stream's first message
    // reports no such gap, as it had no earlier position.
    const uint64_t end = table.traced();
    const uint64_t kept = end > kTraceFrames ? end - kTraceFrames : 0;
    const uint64_t from = std::max(w->next, kept);
    bool gap = w->started && w->next < kept;
    std::vector<const TraceFrame*> picked;
    // Walking back from the newest frame makes the limit cost the oldest ones. The limit is tested
    // only after a frame has passed the filters, so exactly `most` passing frames make no gap.
    for (uint64_t seq = end; seq > from; --seq) {
        const TraceFrame* t = table.traceFrame(seq - 1);
        if (!t || !passes(w->filters, t->frame)) continue;
        if (picked.size() == most) {
            gap = true;
            break;
        }
        picked.push_back(t);
    }
    // Everything up to end counts as handled, including frames left out for the limit: they are
    // not caught up on later.
    w->next = end;
    w->started = true;
    out->append(",\"trace\":[");
    // picked runs from new to old; counting down writes the oldest first. The comma follows every
    // frame but the one at index 0, which is the last written.
    for (size_t i = picked.size(); i-- > 0;) {
        const TraceFrame& t = *picked[i];
        out->push_back('[');
        appendFixed(out, t.ns > model.startNs ? double(t.ns - model.startNs) / 1e6 : 0, 3);
        out->push_back(',');
        appendFrame(out, rowKey(t.frame), t.frame.dlc, t.frame.remote, t.frame.data);
        out->append(t.frame.remote ? ",1]" : "]");
        if (i) out->push_back(',');
    }
    out->push_back(']');
    if (gap) out->append(",\"traceGap\":true");
    return picked.size();
}

// The fields go by position: [index, frames, load in percent, dropped].
void appendSecond(std::string* out, const Second& s) {
    out->push_back('[');
    appendNumber(out, s.index);
    out->push_back(',');
    appendNumber(out, s.frames);
    out->push_back(',');
    appendFixed(out, s.load, 2);
    out->push_back(',');
    appendNumber(out, s.dropped);
    out->push_back(']');
}

}  // namespace

// Adds one frame's signals to the interval of its stamp. The slot is the index modulo the ring's
// size, so a new interval overwrites the one that used the slot before. scratch is the caller's
// buffer, reused from frame to frame to save an allocation.
void SignalTrack::add(const uint8_t* data, size_t length, int64_t ns,
                      std::vector<dbc::Decoded>* scratch) {
    const int64_t index = ns / kSignalIntervalNs;
    SignalInterval* iv = &intervals[size_t(index) % kSignalIntervals];
    if (index > newest) {
        newest = index;
        iv->index = index;
        iv->signals.assign(message->signals.size(), SignalAggregate{});
    } else if (iv->index != index) {
        // Older than the intervals kept (a stamp that went backwards): counted in the newest,
        // so that its value is late rather than lost.
        iv = &intervals[size_t(newest) % kSignalIntervals];
    }
    scratch->clear();
    dbc::decode(*message, data, length, scratch);
    for (const dbc::Decoded& d : *scratch) {
        // Aggregates are kept in the order of the message's signals; the position comes from the
        // pointer's offset, so d.signal must point into that same vector.
        const size_t i = size_t(d.signal - message->signals.data());
        if (i >= iv->signals.size()) continue;
        SignalAggregate& a = iv->signals[i];
        // NaN marks "no finite value yet". After 3, infinity and 7 the minimum is 3, the maximum 7
        // and the count 3. If no value was finite, both stay NaN and are sent as null.
        if (a.count++ == 0) a.min = a.max = NAN;
        if (std::isfinite(d.value)) {
            a.min = std::isnan(a.min) ? d.value : std::min(a.min, d.value);
            a.max = std::isnan(a.max) ? d.value : std::max(a.max, d.value);
        }
        a.last = d.value;
        a.lastRaw = d.raw;
    }
}

// The first loaded file that knows the ID wins. The extended flag is split off the key, so that a
// standard and an extended ID with the same number stay apart. *file is set only when a message is
// found.
const dbc::Message* DbcFiles::find(uint32_t key, size_t* file) const {
    const bool extended = (key & kExtendedFlag) != 0;
    const uint32_t id = key & ~kExtendedFlag;
    for (size_t i = 0; i < databases.size(); ++i) {
        if (const dbc::Message* m = databases[i].find(id, extended)) {
            *file = i;
            return m;
        }
    }
    return nullptr;
}

void PortTable::attachNewFiles(uint64_t* version) {
    if (!files_) return;
    for (RxRow& r : rows_) {
        // A row that is already decoded keeps its file and its collected intervals. The others get
        // a new version when a file matches, so that streams send them again with the decoded
        // mark.
        if (r.signals) continue;
        size_t file = 0;
        if (const dbc::Message* m = files_->find(r.key, &file)) {
            r.signals = std::make_shared<SignalTrack>();
            r.signals->message = m;
            r.signals->file = file;
            r.version = ++*version;
        }
    }
}

// Records one received frame. Trace, frame count and bus load take it even when the table has no
// room for its row.
void PortTable::add(const Frame& f, int64_t ns, uint64_t* version) {
    // The ring slot is the frame's number modulo kTraceFrames, so frames_ must be raised only
    // after the frame is stored.
    if (trace_.size() < kTraceFrames)
        trace_.push_back({ns, f});
    else
        trace_[frames_ % kTraceFrames] = {ns, f};
    ++frames_;
    bitsThisSecond_ += busBits(f);
    const uint32_t key = rowKey(f);
    auto found = index_.find(key);
    RxRow* r = nullptr;
    if (found == index_.end()) {
        // IDs beyond the limit are only counted; rows that exist go on being updated.
        if (rows_.size() >= kMaxRowsPerPort) {
            ++overflow_;
            return;
        }
        // The index holds positions rather than pointers, as rows_ may move its elements when it
        // grows.
        index_.emplace(key, rows_.size());
        rows_.emplace_back();
        r = &rows_.back();
        r->key = key;
        r->firstNs = ns;
        size_t file = 0;
        if (const dbc::Message* m = files_ ? files_->find(key, &file) : nullptr) {
            r->signals = std::make_shared<SignalTrack>();
            r->signals->message = m;
            r->signals->file = file;
        }
    } else {
        r = &rows_[found->second];
        const double dt = double(ns - r->lastNs);
        // The first intervals make a plain mean; from then on a moving one.
        const double w = r->count < 16 ? 1.0 / double(r->count) : kCycleWeight;
        // r->count does not include this frame yet and so equals the number of intervals with this
        // one. Intervals of 10 and 20 ms: the first has weight 1 and gives cycle 10; the second
        // has weight 1/2 and gives cycle 15, dev 10 * 5 = 50, variance 25 and jitter 5.
        const double before = r->cycleNs;
        r->cycleNs += w * (dt - before);
        const double dev = (dt - before) * (dt - r->cycleNs);
        const double var = r->jitterNs * r->jitterNs;
        // Rounding could bring the variance just below 0, and sqrt would then give NaN, which
        // would stay in the row.
        r->jitterNs = std::sqrt(std::max(0.0, var + w * (dev - var)));
        const unsigned bytes = f.remote ? 0 : std::min<unsigned>(f.dlc, 8);
        const unsigned before_bytes = r->remote ? 0 : std::min<unsigned>(r->dlc, 8);
        // A byte that appears or disappears with a new length counts as changed too. This must run
        // before the row's old DLC and data are overwritten below.
        for (unsigned b = 0; b < 8; ++b) {
            const bool had = b < before_bytes, has = b < bytes;
            if (had != has || (has && r->data[b] != f.data[b])) r->changedAtNs[b] = ns;
        }
    }
    r->remote = f.remote;
    r->dlc = f.dlc;
    std::copy(f.data, f.data + 8, r->data);
    r->lastNs = ns;
    ++r->count;
    r->version = ++*version;
    // A remote frame carries a DLC but no data, so there is nothing to decode.
    if (r->signals && !f.remote) r->signals->add(f.data, std::min<size_t>(f.dlc, 8), ns, &scratch_);
}

// Expected once a second: the rate is simply the frames since the last call, and the load is taken
// over 1.0 s.
void PortTable::tick(uint64_t secondIndex, uint32_t bitRate, uint64_t droppedTotal,
                     uint64_t* version) {
    for (RxRow& r : rows_) {
        const uint32_t rate = uint32_t(r.count - r.countAtTick);
        r.countAtTick = r.count;
        // Only a changed rate stamps the row, so a row that fell silent goes out once more with
        // rate 0 and then costs nothing.
        if (rate != r.rate) {
            r.rate = rate;
            r.version = ++*version;
        }
    }
    Second s;
    s.index = secondIndex;
    s.frames = uint32_t(frames_ - framesAtTick_);
    s.load = busLoadPercent(bitsThisSecond_, bitRate, 1.0);
    // The first tick has no earlier total to compare with, and a total that went down starts a new
    // base; both give 0. Totals of 5, 8, 2, 3 become 0, 3, 0, 1.
    s.dropped = droppedKnown_ && droppedTotal >= droppedAtTick_ ? droppedTotal - droppedAtTick_ : 0;
    droppedAtTick_ = droppedTotal;
    droppedKnown_ = true;
    framesAtTick_ = frames_;
    bitsThisSecond_ = 0;
    history_.push_back(s);
    if (history_.size() > kHistorySeconds) history_.pop_front();
}

ModuleView* Model::module(uint32_t serial) {
    for (ModuleView& m : modules)
        if (m.serial == serial) return &m;
    return nullptr;
}

bool Model::addDbc(std::string name, dbc::Database db) {
    // Refused before anything is changed. databases and names grow together, as the file number
    // that find returns is used to index both.
    if (dbc.databases.size() >= kMaxDbcFiles) return false;
    dbc.databases.push_back(std::move(db));
    dbc.names.push_back(std::move(name));
    ++dbc.version;
    for (ModuleView& m : modules)
        for (PortView& p : m.ports) {
            // The files must be set first: attachNewFiles returns at once on a table that has
            // none.
            p.table.useFiles(&dbc);
            p.table.attachNewFiles(&version);
        }
    ++version;
    return true;
}

void appendJsonString(std::string* out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (u < 0x20 || u == 0x7F) {
            out->append("\\u00");
            out->push_back(kHex[u >> 4]);
            out->push_back(kHex[u & 15]);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

// snapshotJson pastes this text in as it stands, so it has to be a complete JSON array, "[]" for
// an empty list.
std::string txListJson(const std::vector<TxView>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const TxView& t = list[i];
        if (i) out.push_back(',');
        out += "{\"id\":";
        appendNumber(&out, t.id);
        out += ",\"port\":";
        appendJsonString(&out, t.port);
        out += ",\"frame\":";
        appendJsonString(&out, t.frame);
        out += ",\"period\":";
        appendNumber(&out, t.periodMs);
        out += ",\"sent\":";
        appendNumber(&out, t.sent);
        out += ",\"error\":";
        appendJsonString(&out, t.error);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

// Builds one message for one stream and moves the cursor as if it were delivered: text that the
// caller drops is not repeated. Each stream therefore needs its own cursor.
std::string snapshotJson(const Model& model, int64_t nowNs, const std::string& txList,
                         StreamCursor* cursor) {
    const bool full = !cursor->started;
    std::string out;
    out.reserve(4096);
    out += "{\"t\":";
    appendNumber(&out, uint64_t(sinceStartMs(model, nowNs)));
    out += full ? ",\"full\":true" : ",\"full\":false";
    if (full) {
        out += ",\"stream\":";
        appendNumber(&out, cursor->id);
    }
    if (full || cursor->dbcVersion != model.dbc.version) {
        out += ",\"dbc\":[";
        for (size_t i = 0; i < model.dbc.names.size(); ++i) {
            if (i) out.push_back(',');
            appendJsonString(&out, model.dbc.names[i]);
        }
        out.push_back(']');
        cursor->dbcVersion = model.dbc.version;
    }
    out += ",\"tx\":";
    out += txList;
    out += ",\"modules\":[";
    bool firstModule = true;
    size_t portCount = 0, portIndex = 0, moduleIndex = 0;
    // Panels, and the ports below, are matched to the model by position, not by serial number.
    cursor->panels.resize(model.modules.size());
    for (const ModuleView& m : model.modules)
        portCount += m.ports.size();
    portCount = std::max<size_t>(portCount, 1);
    for (const ModuleView& m : model.modules) {
        if (!firstModule) out.push_back(',');
        firstModule = false;
        out += "{\"serial\":";
        char serial[16];
        std::snprintf(serial, sizeof serial, "%08X", m.serial);
        appendJsonString(&out, serial);
        // The panel is small: it goes whole when its state changed, and when only its counters
        // did, once a second.
        StreamCursor::Panel& panel = cursor->panels[moduleIndex++];
        // panel.version takes m.version, so a later state change goes out at once only if its
        // stateVersion is above that. The ports' settings and counters go with the panel.
        const bool sendPanel = full || m.stateVersion > panel.version ||
                               (m.version > panel.version && nowNs - panel.ns >= kPanelEveryNs);
        if (sendPanel) {
            panel.version = m.version;
            panel.ns = nowNs;
            out += ",\"info\":{\"product\":";
            appendNumber(&out, m.productId);
            out += ",\"firmware\":";
            if (m.firmwareKnown) {
                char fw[16];
                std::snprintf(fw, sizeof fw, "\"0x%04X\"", m.firmware);
                out += fw;
            } else {
                out += "null";
            }
            out += ",\"state\":\"";
            out += stateName(m.state);
            out += "\",\"why\":";
            appendJsonString(&out, m.why);
            appendCounters(&out, {{"opens", m.opens},
                                  {"reportsWritten", m.reportsWritten},
                                  {"writeErrors", m.writeErrors},
                                  {"readErrors", m.readErrors},
                                  {"strayReplies", m.strayReplies},
                                  {"timeouts", m.timeouts}});
            out.push_back('}');
        }
        out += ",\"ports\":[";
        for (size_t p = 0; p < m.ports.size(); ++p) {
            const PortView& pv = m.ports[p];
            if (p) out.push_back(',');
            out += "{\"port\":";
            appendNumber(&out, pv.port);
            out += ",\"name\":";
            appendJsonString(&out, pv.name);
            if (sendPanel) {
                out += ",\"settings\":";
                if (pv.settingsKnown) {
                    out += "{\"bitrate\":";
                    appendNumber(&out, pv.bitRate);
                    out += ",\"samplePoint\":";
                    appendNumber(&out, pv.samplePoint);
                    out += ",\"opmode\":\"";
                    appendNumber(&out, pv.opMode1);
                    out.push_back(':');
                    appendNumber(&out, pv.opMode2);
                    out += "\"}";
                } else {
                    out += "null";
                }
                const PortCounters& c = pv.counters;
                out += ",\"counters\":{\"rxStored\":";
                appendNumber(&out, c.rxStored);
                appendCounters(&out, {{"rxDropped", c.rxDropped},
                                      {"rxMalformed", c.rxMalformed},
                                      {"txAccepted", c.txAccepted},
                                      {"txSent", c.txSent},
                                      {"txLost", c.txLost}});
                out.push_back('}');
            }
            appendCounters(&out, {{"frames", pv.table.frames()},
                                  {"overflow", pv.table.overflow()},
                                  {"rate", pv.table.rate()}});
            out += ",\"load\":";
            appendFixed(&out, pv.table.load(), 2);
            // The ports share the rows of a message equally, and a trace takes at most half of the
            // port's budget: of 200, up to 100 go to frames and the rest to rows. With a budget of
            // 1 the half is 0, so at least one row can still go.
            size_t budget = std::max<size_t>(kRowsPerMessage / portCount, 1);
            for (TraceWatch& w : cursor->trace)
                if (w.port == pv.name)
                    budget -= appendTrace(&out, model, pv.table, &w,
                                          std::min(kTracePerMessage, budget / 2));
            out += ",\"rows\":[";
            if (cursor->ports.size() <= portIndex) cursor->ports.resize(portIndex + 1);
            StreamCursor::Port& pc = cursor->ports[portIndex++];
            const std::vector<RxRow>& rows = pv.table.rows();
            // A row that is new to the stream starts at 0, below the stamps that add gives, and so
            // counts as unsent.
            pc.sent.resize(rows.size(), 0);
            if (full) budget = rows.size();
            bool firstRow = true;
            // Each message resumes after the last row sent, or busy rows at the front would starve
            // those behind. With 5 rows that keep changing and a budget of 2, the messages carry
            // rows 0 and 1, then 2 and 3, then 4 and 0.
            const size_t start = full ? 0 : pc.next;
            for (size_t n = 0; n < rows.size() && budget > 0; ++n) {
                const size_t i = (start + n) % rows.size();
                // A row that changed several times since the last message goes once, in its latest
                // state.
                if (!full && rows[i].version <= pc.sent[i]) continue;
                if (!firstRow) out.push_back(',');
                firstRow = false;
                appendRow(&out, model, rows[i], nowNs);
                pc.sent[i] = rows[i].version;
                --budget;
                pc.next = (i + 1) % rows.size();
            }
            out += "],\"signals\":[";
            bool firstSignals = true;
            for (Watch& w : cursor->watch) {
                if (w.port != pv.name) continue;
                const RxRow* row = pv.table.row(w.key);
                // A watched ID that has not been received or that no file decodes is passed over;
                // the watch stays and takes effect once the row has signals.
                if (!row || !row->signals) continue;
                if (!firstSignals) out.push_back(',');
                firstSignals = false;
                appendSignals(&out, model, *row, &w, nowNs);
            }
            out += "],\"history\":[";
            bool firstSecond = true;
            for (const Second& s : pv.table.history()) {
                // cursor->second is the model's second count at the previous message; older
                // entries of the history are taken as sent.
                if (!full && s.index < cursor->second) continue;
                if (!firstSecond) out.push_back(',');
                firstSecond = false;
                appendSecond(&out, s);
            }
            out += "]}";
        }
        out += "]}";
    }
    out += "]}";
    cursor->second = model.seconds;
    // Set last: from the next message on, the stream gets changes instead of the full state.
    cursor->started = true;
    return out;
}

}  // namespace talvo::cli::monitor
