/*
 * Turns received frames into text: indented lines that go below a frame's own line, or one CSV or
 * JSON row per signal. takeSignalOptions pulls the two options out of the word list,
 * checkSignalOptions turns down combinations that cannot work together, and load reads the named
 * files into dbs_. From then on linesBelow and rows both go through decode, which refills the
 * shared decoded_ list for the frame at hand. The entries of that list point to signals inside
 * dbs_, so they hold only until the next decode or load.
 */
#include "tools/cli/signals.h"

#include <algorithm>
#include <cmath>

namespace talvo::cli {
namespace {

// The constant false lets a caller set the message and leave in one return statement.
bool fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
}

// RFC 4180: a field with a comma, quote or line end is quoted, its quotes doubled.
void csvField(std::string* out, std::string_view text) {
    // "km/h" goes out unchanged, while a,"b" becomes "a,""b""".
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out->append(text);
        return;
    }
    *out += '"';
    for (char c : text) {
        if (c == '"') *out += '"';
        *out += c;
    }
    *out += '"';
}

void jsonString(std::string* out, std::string_view text) {
    *out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            // Six characters and the terminator fit; c is below 0x20 here, so %04x has no more
            // than four digits to write.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(c));
            *out += esc;
        } else {
            *out += c;
        }
    }
    *out += '"';
}

std::string idText(const Frame& f) {
    char s[16];
    // ID 0x123 prints as 123 in a standard frame and as 00000123 in an extended one, so the width
    // tells the two kinds apart.
    std::snprintf(s, sizeof s, f.extended ? "%08X" : "%03X", f.id);
    return s;
}

}  // namespace

// Works on the local o and rest, which are moved out only at the end, so a failure leaves *words
// and *out as they were.
bool takeSignalOptions(std::vector<std::string>* words, SignalOptions* out, std::string* why) {
    SignalOptions o;
    bool rowsGiven = false;
    std::vector<std::string> rest;
    for (size_t i = 0; i < words->size(); ++i) {
        const std::string& w = (*words)[i];
        bool taken = false;
        for (const char* name : {"--dbc", "--signals"}) {
            const std::string n = name;
            // Matches the bare name or the name followed by '='; a word such as --dbcx stays in
            // rest.
            if (w != n && w.rfind(n + "=", 0) != 0) continue;
            std::string value;
            if (w.size() > n.size()) {
                // For "--dbc=a.dbc" n has 5 characters, so the value starts at index 6; "--dbc="
                // gives an empty value.
                value = w.substr(n.size() + 1);
            } else if (i + 1 < words->size()) {
                // Takes the next word whatever it looks like, and the step of i keeps it from
                // being read as an option itself.
                value = (*words)[++i];
            } else {
                return fail(why, "dump: " + n + " needs a value");
            }
            if (n == "--dbc") {
                if (value.empty()) return fail(why, "dump --dbc: a file name is missing");
                o.dbcFiles.push_back(value);
            } else {
                // A second --signals is refused even when it repeats the same value, whereas --dbc
                // may be given many times.
                if (rowsGiven) return fail(why, "dump: --signals once");
                rowsGiven = true;
                if (value == "csv") {
                    o.rows = SignalOptions::Rows::Csv;
                } else if (value == "json") {
                    o.rows = SignalOptions::Rows::Json;
                } else {
                    return fail(why, "dump: --signals takes csv or json");
                }
            }
            taken = true;
            break;
        }
        if (!taken) rest.push_back(w);
    }
    // Checked after the loop, so that --signals may stand before --dbc.
    if (o.rows != SignalOptions::Rows::None && o.dbcFiles.empty())
        return fail(why, "dump: --signals goes with --dbc FILE");
    *words = std::move(rest);
    *out = std::move(o);
    return true;
}

bool checkSignalOptions(const SignalOptions& o, bool logLines, bool timestamps, bool lineLayout,
                        std::string* why) {
    if (o.dbcFiles.empty()) return true;
    if (logLines)
        return fail(why,
                    "dump: -l, -L and -f write candump's log lines as received; --dbc does not "
                    "go with them");
    if (o.rows != SignalOptions::Rows::None && timestamps)
        return fail(why,
                    "dump: --signals rows carry the host's absolute time; -t and -m do not go "
                    "with --signals");
    if (o.rows != SignalOptions::Rows::None && lineLayout)
        return fail(why,
                    "dump: --signals rows have a layout of their own; -x, -a, -c and -d do not go "
                    "with --signals");
    return true;
}

bool SignalDecoder::load(const SignalOptions& o, std::string* why) {
    dbs_.clear();
    // One database per file, at the same index, so that decode tries them in the order given.
    dbs_.resize(o.dbcFiles.size());
    for (size_t i = 0; i < o.dbcFiles.size(); ++i) {
        dbc::Error e;
        if (!dbc::load(o.dbcFiles[i], &dbs_[i], &e)) {
            *why = o.dbcFiles[i];
            if (e.line) *why += ':' + std::to_string(e.line);
            *why += ": ";
            *why += e.message;
            // Drops the files that did load as well, so decoding() is false after a failure.
            dbs_.clear();
            return false;
        }
    }
    rows_ = o.rows;
    return true;
}

const dbc::Message* SignalDecoder::decode(const Frame& frame) {
    decoded_.clear();
    if (frame.remote) return nullptr;
    for (const dbc::Database& db : dbs_) {
        // The first database that knows the ID settles it, even if the frame is too short for any
        // of its signals.
        if (const dbc::Message* m = db.find(frame.id, frame.extended)) {
            // Caps the length at the 8 data bytes of a classic frame; a dlc of 12 decodes 8 bytes.
            dbc::decode(*m, frame.data, std::min<size_t>(frame.dlc, 8), &decoded_);
            return m;
        }
    }
    return nullptr;
}

std::string SignalDecoder::linesBelow(const Frame& frame) {
    const dbc::Message* m = decode(frame);
    std::string out;
    if (!m) return out;
    char value[32];
    for (const dbc::Decoded& d : decoded_) {
        out += "    ";
        out += m->name;
        out += '.';
        out += d.signal->name;
        out += '=';
        if (const std::string* label = d.signal->label(d.raw)) {
            out += *label;
        } else {
            // formatValue writes no terminator, so its returned length says how much of the buffer
            // counts.
            out.append(value, dbc::formatValue(d, value));
        }
        if (!d.signal->unit.empty()) {
            out += ' ';
            out += d.signal->unit;
        }
        out += '\n';
    }
    return out;
}

std::string SignalDecoder::rowsHeader() const {
    return rows_ == SignalOptions::Rows::Csv ? "time,port,id,message,signal,value,unit,label\n"
                                             : "";
}

std::string SignalDecoder::rows(int64_t hostUs, std::string_view port, const Frame& frame) {
    const dbc::Message* m = decode(frame);
    std::string out;
    if (!m) return out;
    char time[32], value[32];
    // The fraction is padded to six digits: hostUs 5000042 gives 5.000042, not 5.42.
    std::snprintf(time, sizeof time, "%lld.%06lld", static_cast<long long>(hostUs / 1000000),
                  static_cast<long long>(hostUs % 1000000));
    const std::string id = idText(frame);
    for (const dbc::Decoded& d : decoded_) {
        const std::string* label = d.signal->label(d.raw);
        const size_t n = dbc::formatValue(d, value);
        if (rows_ == SignalOptions::Rows::Csv) {
            out += time;
            out += ',';
            csvField(&out, port);
            out += ',' + id + ',';
            csvField(&out, m->name);
            out += ',';
            csvField(&out, d.signal->name);
            out += ',';
            // Needs no csvField: formatValue writes digits, signs, a point, an exponent, nan or
            // inf, none of which CSV has to quote.
            out.append(value, n);
            out += ',';
            csvField(&out, d.signal->unit);
            out += ',';
            // Without a label the row ends in an empty field, which keeps the column count of the
            // header.
            if (label) csvField(&out, *label);
        } else {
            out += "{\"time\":";
            out += time;
            out += ",\"port\":";
            jsonString(&out, port);
            out += ",\"id\":\"" + id + "\",\"message\":";
            jsonString(&out, m->name);
            out += ",\"signal\":";
            jsonString(&out, d.signal->name);
            out += ",\"value\":";
            // JSON has no NaN or infinity.
            if (std::isfinite(d.value)) {
                out.append(value, n);
            } else {
                out += "null";
            }
            out += ",\"unit\":";
            jsonString(&out, d.signal->unit);
            out += ",\"label\":";
            if (label) {
                jsonString(&out, *label);
            } else {
                out += "null";
            }
            out += '}';
        }
        out += '\n';
    }
    return out;
}

}  // namespace talvo::cli
