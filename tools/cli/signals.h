// talvo dump --dbc: frames decoded into signals with DBC files, printed below each frame line or
// as rows of CSV or JSON lines for plotting elsewhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/parse.h"
#include "tools/dbc/dbc.h"

namespace talvo::cli {

struct SignalOptions {
    enum class Rows { None, Csv, Json };
    std::vector<std::string> dbcFiles;  // in the order given; the first that knows an ID decodes it
    Rows rows = Rows::None;             // --signals: only the signals, as rows
    bool operator==(const SignalOptions&) const = default;
};

// Takes dump's --dbc FILE (or --dbc=FILE) and --signals=csv|json (or --signals csv) out of the
// command's words, leaving the rest for its other options. false: *why says what is wrong.
bool takeSignalOptions(std::vector<std::string>* words, SignalOptions* out, std::string* why);
// Whether they go with the rest of the command: candump's log lines (-l, -L, -f) stay as they
// are, and rows carry the host's absolute time and a layout of their own, so they take neither
// -t and -m (timestamps) nor -x, -a, -c and -d (lineLayout).
bool checkSignalOptions(const SignalOptions& o, bool logLines, bool timestamps, bool lineLayout,
                        std::string* why);

class SignalDecoder {
  public:
    // Reads the files; false: *why names the file, the line and the fault.
    bool load(const SignalOptions& o, std::string* why);
    bool decoding() const { return !dbs_.empty(); }
    bool rowsOnly() const { return rows_ != SignalOptions::Rows::None; }

    // Below a frame's dump line: one line per signal, "    Message.Signal=value unit", the
    // value-table name in place of the number where there is one. Empty for a frame that no
    // message decodes, and for remote frames.
    std::string linesBelow(const Frame& frame);
    // The CSV header line, or nothing for JSON lines.
    std::string rowsHeader() const;
    // One row per signal: time (seconds since the epoch, µs), port, ID, message, signal, value,
    // unit, value-table name.
    std::string rows(int64_t hostUs, std::string_view port, const Frame& frame);

  private:
    const dbc::Message* decode(const Frame& frame);

    std::vector<dbc::Database> dbs_;
    SignalOptions::Rows rows_ = SignalOptions::Rows::None;
    std::vector<dbc::Decoded> decoded_;
};

}  // namespace talvo::cli
