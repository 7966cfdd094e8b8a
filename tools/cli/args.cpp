#include "tools/cli/args.h"

#include "tools/cli/monitor/args.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>

namespace talvo::cli {

namespace {

// Each command's usage, as `talvo COMMAND --help` prints it and `talvo --help` lists them.
struct CommandHelp {
    // The word typed on the command line. It has to match the key in parseInvocation's parser
    // table, because "help NAME" looks the name up here while running the command looks it up
    // there.
    const char* name;
    // Starts with the two-space indent and ends with a newline, so that entries can be joined
    // without separators in fullUsage and put after "usage:" in commandUsage.
    const char* text;
};

constexpr CommandHelp kCommandHelp[] = {
    {"list",
     R"(  list                        scan and list the modules: index, product ID, serial number;
                              converters seen but not usable are named, with the reason
)"},
    {"info",
     R"(  info MODULE                 firmware, status word, INIT pin and the settings of both ports
)"},
    {"dump", R"(  dump [OPTIONS] INPUT...     print received frames, one per line; INPUT is
                              MODULE[:PORT][,FILTER]...  (no port: both ports), or
                              any[,FILTER]... for every port of every module
      -t a|A|d|z              timestamps: absolute, absolute with date, delta, from zero
      -m                      times from the module's frame stamps instead of the host clock
      -n COUNT                end after COUNT frames; the next command gets the frames after
      -T MS                   end after MS milliseconds without a frame (exit status 0)
      -x                      RX - - after the port, as candump's -x (all frames are received)
      -a                      the data as ASCII too
      -c                      a colour per port; twice: the whole line; thrice: with the time
      -d                      candump's DROPCOUNT lines among the frames when frames are lost
                              (lost frames are reported on stderr anyway; exit status stays 0)
      -L                      candump's log lines on stdout: (1700000000.123456) PORT 123#11
      -l                      the log lines into candump-<date>_<time>.log, nothing on stdout
      -f FILE                 the log lines into FILE, nothing on stdout
      --dbc FILE              decode with the DBC file's messages (may be repeated): below each
                              frame, its signals as Message.Signal=VALUE UNIT
      --signals csv|json      with --dbc: only the decoded signals, a CSV row or a JSON line
                              each (time, port, id, message, signal, value, unit, label)
      FILTER                  ID:MASK passes a frame when (frame & MASK) == (ID & MASK),
                              ID~MASK when not; 8-digit IDs are extended; j: a frame must
                              pass every filter, not just one
)"},
    {"send",
     R"(  send MODULE:PORT FRAME...   send frames: 123#DEADBEEF 123#11.22 12345678#00 123#R 123#R3
                              123#
)"},
    {"gen", R"(  gen [OPTIONS] MODULE:PORT   send generated frames, as cangen does
      -g MS                   gap between frames, decimals allowed: 4.73 (default 200)
      -n COUNT                number of frames (default: until interrupted)
      -I r|i|e|o|ID           identifier: random, incrementing, random even, random odd, or
                              fixed (hex; up to 7FF, or 8 digits or -e for an extended one)
      -L r|i|DLC              length: random, incrementing or fixed (0 to 8)
      -D r|i|HEX              data: random, incrementing (at least 1 byte) or fixed bytes
                              (which set the length unless -L is given); X: a random digit
      -e                      extended identifiers
      -R                      remote frames
      -v                      print each frame sent
)"},
    {"replay", R"(  replay [OPTIONS] [MODULE:PORT=IFACE]...
                              send the frames of a candump log file, as canplayer does: each
                              mapping, <write-if>=<log-if> as canplayer's, sends the lines of
                              IFACE to the port (stdout=IFACE prints them); lines of other
                              interfaces are skipped; with no mapping the log's interface
                              names must be ports (C0FFEE:1, tvc0ffee.1)
      -I FILE                 the log file (default: standard input)
      -l N|i                  play it N times (default 1), or i: until interrupted
      -n COUNT                end after COUNT frames
      -t                      ignore the time stamps: send as fast as the ports take frames
      -g MS                   with -t: MS between frames (default none); without: how often
                              the time stamps are compared with the clock (default 1 ms)
      -s S                    skip gaps in the time stamps of more than S seconds
      -x                      canplayer's no-loopback, which the module always is: it never
                              hands the host back the frames it sends
      -v                      print each frame sent
)"},
    {"stat", R"(  stat [OPTIONS] MODULE[:PORT]...
                              live view per port: frames/s received and sent, bus load
                              from the received frames' lengths at the port's bit rate
                              (canbusload's worst case), frames the library dropped
      -i MS                   report interval (default 1000)
      -n COUNT                end after COUNT reports
)"},
    {"set", R"(  set MODULE:PORT SETTING...  port settings, applied in the order given:
      bitrate BITS_PER_S      sample-point FRACTION (0.875 for 87.5 %)
      opmode V1[:V2]          filter off | filter CODE:MASK
      whitelist on|off        whitelist-ids ID,ID,... | whitelist-ids none
      blacklist on|off        blacklist-ids ID,ID,... | blacklist-ids none
      hwsend on|off           hwsend-msg FRAME PERIOD_MS COUNT  (the module's own frame)
  set MODULE SETTING...       module settings: sn SERIAL | led N | qcled N
)"},
    {"reset", R"(  reset [--wdt] MODULE        reset the module (--wdt: through its watchdog)
)"},
    {"monitor", R"(  monitor [OPTIONS] [MODULE[:PORT]...]
                              a live page in the browser: receive list per ID with a
                              trace, plots, the module's state, a transmit list; no
                              module: every module, and those plugged in later
      --listen ADDR:PORT      where the server listens (default 127.0.0.1, a free port)
      --open                  open the page in the system's browser
      --dbc FILE              decode with the DBC file's messages (may be repeated): a row
                              of a known ID opens to its signals, which can be plotted; the
                              page loads further files too
)"},
};

const char kNames[] =
    R"(
MODULE is a serial number in hex as listed, tv<serial> (tvc0ffee), or #N for the N-th module
of the list. # starts a comment in POSIX shells and PowerShell: quote it there, '#0'; cmd.exe
takes #0 as it is (and would pass quotes on). PORT is 1 or 2; tvc0ffee.2 names port 2 as the
SocketCAN bridge names its interface. Counts, times and values are decimal, or hex after 0x;
IDs, masks, data and serial numbers are hex. Commands joined by "then" share the open
modules, so frames one command sends can be received by the next.
)";

const char kGlobal[] =
    R"(
Global options:
  --virtual[=SERIALS]  use emulated modules with these serial numbers (hex, comma-separated,
                       default 1) instead of the system's devices
  --traffic=RATE[,IDS] with --virtual: every port receives RATE frames per second (ID 100,
                       8 bytes: a sequence number and its complement), as far as its bit
                       rate carries them; with IDS, IDS consecutive IDs from 100 in turn
  --unlimited-bus      with --virtual: the emulated bus keeps to no bit rate; frames pass as
                       fast as they come, up to the USB link's ceiling
  --virtual-fault=SERIAL:FAULT
                       with --virtual, to try failures: no-access (the user may not open
                       it), held-by=PID (another process holds it), unplug-after=MS
                       (unplugged MS milliseconds after the tool opened it),
                       replug-after=MS (with unplug-after: plugged in again MS
                       milliseconds after that unplug)
  -h, --help           this text; talvo COMMAND --help: that command's
  --version            versions of the tool and the library

Exit status: 0 success, 1 failure reported by the module or the library, 2 bad command line.
)";

// Joins the pieces in display order: synopsis, the table's entries, the help line, the naming
// rules and the global options.
std::string fullUsage() {
    std::string text =
        "usage: talvo [--virtual[=SERIALS]] [--traffic=RATE] COMMAND [ARGS] [then COMMAND "
        "[ARGS]]...\n\nCommands:\n";
    for (const CommandHelp& c : kCommandHelp)
        text += c.text;
    // Added by hand because help has no entry in the table: parseInvocation handles it itself
    // instead of through a parser.
    text += "  help [COMMAND]              this text, or one command's\n";
    text += kNames;
    text += kGlobal;
    return text;
}

}  // namespace

// Built during static initialization. The table and the text blocks it reads are compile-time
// constants, so they are ready by then.
const std::string kUsageText = fullUsage();
// Points into kUsageText's buffer, so it must stay defined after that string, and the string must
// never change. Until this file's initializers have run the pointer is null, so other static
// initializers must not rely on it.
const char* const kUsage = kUsageText.c_str();

// Returns null for a name that is not in the table, which parseInvocation uses to check the topic
// of "help". Otherwise the text is built on the first request and kept.
const char* commandUsage(const std::string& command) {
    // One slot per table entry, at the same index. The strings are static and filled once, so a
    // returned pointer stays valid after the call and later calls give the same one.
    static std::string texts[std::size(kCommandHelp)];
    for (size_t i = 0; i < std::size(kCommandHelp); ++i) {
        if (command != kCommandHelp[i].name) continue;
        if (texts[i].empty()) texts[i] = std::string("usage:\n") + kCommandHelp[i].text + kNames;
        return texts[i].c_str();
    }
    return nullptr;
}

namespace {

// Upper bounds for values given by the user. The rate and the gap, at most 1,000,000 and
// 3,600,000, fit in 32 bits, so the uint32_t casts after number() cannot cut a value. Raising them
// above 0xFFFFFFFF would break that.
constexpr uint32_t kMaxTrafficRate = 1'000'000;
// One hour in milliseconds. Besides gaps it also limits dump's timeout, stat's interval and the
// unplug-after delay.
constexpr uint32_t kMaxGapMs = 3'600'000;
// Does not fit in 32 bits, so values checked against it are kept as uint64_t without a cast.
constexpr uint64_t kMaxCount = 1'000'000'000'000ull;

// Stores the message and returns false, so that a caller can report and leave in one statement:
// return fail(why, ...). It writes through why without a check, so why must not be null.
bool fail(std::string* why, std::string text) {
    *why = std::move(text);
    return false;
}

// One command's words, split into options and positional arguments. Single-letter options may
// be grouped (-eR), and take their value attached (-n5) or as the next word (-n 5).
class Words {
  public:
    // The name is used only as the prefix of split's error messages, as in "gen: option -n needs a
    // value".
    Words(std::string name, std::vector<std::string> words)
        : name_(std::move(name)), words_(std::move(words)) {}

    // valueLetters take a value; flagLetters do not; longFlags are whole words such as --wdt.
    bool split(const char* valueLetters, const char* flagLetters,
               const std::vector<std::string>& longFlags, std::string* why) {
        // Options and positional words may be mixed in any order; each kind keeps its own order.
        // The results are appended to the members, so split is meant to run once per object, and
        // before options() or positional() is read.
        for (size_t i = 0; i < words_.size(); ++i) {
            const std::string& w = words_[i];
            // A lone "-" and an empty word count as positional. Any longer word that starts with a
            // dash is an option, even a negative number: "-5" is looked up as the letter 5 and
            // refused.
            if (w.size() < 2 || w[0] != '-') {
                positional_.push_back(w);
                continue;
            }
            // Long options must match a listed flag exactly and take no value. A bare "--" gets
            // here as well and is refused as unknown; it does not end the options.
            if (w[1] == '-') {
                bool known = false;
                for (const std::string& f : longFlags)
                    known = known || f == w;
                if (!known) return fail(why, name_ + ": unknown option " + w);
                options_.emplace_back(w, "");
                continue;
            }
            // Walks a group letter by letter until one takes a value. With n as a value letter and
            // v as a flag, "-vn5" gives -v, then -n with the value 5.
            for (size_t j = 1; j < w.size(); ++j) {
                const char letter = w[j];
                const std::string option = std::string("-") + letter;
                // strchr also finds the terminating zero of the letter list, so without the test
                // for '\0' a zero character inside a word would pass as a known letter.
                if (letter != '\0' && std::strchr(valueLetters, letter)) {
                    std::string value;
                    // The rest of the word is the value, even if its characters are option letters
                    // too: in "-nv" the value of -n is "v", not a second option.
                    if (j + 1 < w.size()) {
                        value = w.substr(j + 1);
                    } else if (i + 1 < words_.size()) {
                        // Moves the outer index on, so the value is not looked at again as a word
                        // of its own. It is taken whatever it looks like: "-n -5" gives the value
                        // "-5". The reference w still names the word with the option.
                        value = words_[++i];
                    } else {
                        return fail(why, name_ + ": option " + option + " needs a value");
                    }
                    options_.emplace_back(option, value);
                    // The value has used up the rest of the word, so the letter loop must end
                    // here; otherwise the characters of the value would be read as options.
                    break;
                }
                if (letter == '\0' || !std::strchr(flagLetters, letter))
                    return fail(why, name_ + ": unknown option " + option);
                options_.emplace_back(option, "");
            }
        }
        return true;
    }

    const std::vector<std::pair<std::string, std::string>>& options() const { return options_; }
    const std::vector<std::string>& positional() const { return positional_; }
    const std::vector<std::string>& words() const { return words_; }

  private:
    std::string name_;
    std::vector<std::string> words_;
    // The first half includes the dashes, "-n" or "--wdt", and is what the parsers compare with.
    std::vector<std::pair<std::string, std::string>> options_;
    std::vector<std::string> positional_;
};

// Parses text and checks it against both ends of the range; what names the option in the message.
// The upper limit is left to parseUnsigned, the lower one is checked here: "stat -i 5" with a
// minimum of 10 ends as "stat -i: at least 10". In that case *out already holds the 5, so callers
// must not use it after false.
bool number(const std::string& what, const std::string& text, uint64_t min, uint64_t max,
            uint64_t* out, std::string* why) {
    std::string reason;
    if (!parseUnsigned(text, max, out, &reason)) return fail(why, what + ": " + reason);
    if (*out < min) return fail(why, what + ": at least " + std::to_string(min));
    return true;
}

// A port named twice, found from the words alone where the names tell: the same serial number,
// or the same list index, with the same port or one of them without a port (both). Names of
// both kinds, C0FFEE and #0, can only be compared once the modules are listed.
bool namedOnce(const char* command, const std::vector<PortRef>& ports, std::string* why) {
    for (size_t i = 0; i < ports.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            const PortRef& a = ports[i];
            const PortRef& b = ports[j];
            if (a.module.byIndex != b.module.byIndex || a.module.value != b.module.value) continue;
            if (a.port != 0 && b.port != 0 && a.port != b.port) continue;
            const uint8_t port = a.port ? a.port : b.port ? b.port : 1;
            // Built by appends: GCC 12 at -O3 misreads the operator+ chain (a false -Wrestrict).
            std::string message = command;
            message += ": ";
            if (a.module.byIndex) {
                message += '#';
                message += std::to_string(a.module.value);
                message += ':';
                message += std::to_string(port);
            } else {
                message += portName(a.module, a.module.value, port);
            }
            message += " is named twice";
            return fail(why, message);
        }
    }
    return true;
}

// Milliseconds that may have decimals, as cangen's -g takes them ("4.73"), into nanoseconds.
bool milliseconds(const std::string& what, const std::string& text, uint64_t* ns,
                  std::string* why) {
    const size_t dot = text.find('.');
    uint64_t whole = 0, fraction = 0;
    if (dot == std::string::npos) {
        if (!number(what, text, 0, kMaxGapMs, &whole, why)) return false;
    } else {
        const std::string decimals = text.substr(dot + 1);
        auto decimal = [](const std::string& t) {
            return !t.empty() && t.size() <= 7 &&
                   std::all_of(t.begin(), t.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        };
        if (!decimal(text.substr(0, dot)) || !decimal(decimals) || decimals.size() > 6)
            return fail(why, what + ": milliseconds, with up to 6 decimals (4.73)");
        whole = std::stoull(text.substr(0, dot));
        fraction = std::stoull(decimals);
        for (size_t i = decimals.size(); i < 6; ++i)
            fraction *= 10;
    }
    *ns = whole * 1'000'000 + fraction;
    if (*ns > uint64_t(kMaxGapMs) * 1'000'000)
        return fail(why, what + ": at most " + std::to_string(kMaxGapMs) + " ms");
    return true;
}

// With no letters and no long flags allowed, split refuses each word that looks like an option,
// and what is left must be empty.
bool parseList(Words& w, Command* out, std::string* why) {
    if (!w.split("", "", {}, why)) return false;
    if (!w.positional().empty()) return fail(why, "list takes no arguments");
    *out = ListCommand{};
    return true;
}

// Takes a module without a port; the usage text promises the settings of both.
bool parseInfo(Words& w, Command* out, std::string* why) {
    if (!w.split("", "", {}, why)) return false;
    if (w.positional().size() != 1) return fail(why, "info takes one module");
    InfoCommand c;
    if (!parseModule(w.positional()[0], &c.module, why)) return false;
    *out = c;
    return true;
}

bool parseDump(Words& w, Command* out, std::string* why) {
    if (!w.split("tnTf", "mlLxacde", {}, why)) return false;
    DumpCommand c;
    for (const auto& [option, value] : w.options()) {
        uint64_t v = 0;
        if (option == "-l" || option == "-L" || option == "-f") {
            const LogOutput wanted = option == "-L" ? LogOutput::Stdout : LogOutput::File;
            if (c.log != LogOutput::None) return fail(why, "dump: one of -l, -L and -f, once");
            c.log = wanted;
            if (option == "-f") {
                if (value.empty()) return fail(why, "dump -f: a file name is missing");
                c.logFile = value;
            }
        } else if (option == "-t") {
            if (value == "a") {
                c.timestamps = TimestampMode::Absolute;
            } else if (value == "A") {
                c.timestamps = TimestampMode::AbsoluteDate;
            } else if (value == "d") {
                c.timestamps = TimestampMode::Delta;
            } else if (value == "z") {
                c.timestamps = TimestampMode::Zero;
            } else {
                return fail(why, "dump: -t takes a, A, d or z");
            }
        } else if (option == "-m") {
            c.moduleTime = true;
        } else if (option == "-n") {
            if (!number("dump -n", value, 1, kMaxCount, &v, why)) return false;
            c.count = v;
        } else if (option == "-T") {
            if (!number("dump -T", value, 1, kMaxGapMs, &v, why)) return false;
            c.timeoutMs = uint32_t(v);
        } else if (option == "-x") {
            c.view.extraInfo = true;
        } else if (option == "-a") {
            c.view.ascii = true;
        } else if (option == "-c") {
            c.view.color = std::min(c.view.color + 1, 3u);
        } else if (option == "-d") {
            c.dropLines = true;
        } else if (option == "-e") {
            return fail(why,
                        "dump -e: the module reports no error frames and no bus errors to the "
                        "host, only the frames it received (info shows its CAN status counts)");
        }
    }
    if (c.log != LogOutput::None && (c.view.extraInfo || c.view.ascii || c.view.color))
        return fail(why,
                    "dump: -x, -a and -c change candump's own layout; they do not go with -l, "
                    "-L or -f");
    if (c.log != LogOutput::None && (c.timestamps != TimestampMode::None || c.moduleTime))
        return fail(why,
                    "dump: log lines carry the host's absolute time; -t and -m do not go with "
                    "-l, -L or -f");
    if (c.moduleTime &&
        (c.timestamps == TimestampMode::None || c.timestamps == TimestampMode::AbsoluteDate))
        return fail(why, "dump: -m goes with -t a, d or z");
    if (w.positional().empty()) return fail(why, "dump: which module?");
    std::vector<PortRef> ports;
    for (const std::string& text : w.positional()) {
        DumpInput in;
        if (!parseDumpInput(text, &in, why)) return false;
        if (in.any && w.positional().size() > 1)
            return fail(why, "dump: any takes every port of every module; it stands alone");
        if (!in.any) ports.push_back(in.where);
        c.inputs.push_back(std::move(in));
    }
    if (!namedOnce("dump", ports, why)) return false;
    *out = std::move(c);
    return true;
}

// The first word is the port, the rest are frames. All frames are parsed before the command is
// accepted, so a typo in the last one means that none is sent.
bool parseSend(Words& w, Command* out, std::string* why) {
    if (!w.split("", "", {}, why)) return false;
    if (w.positional().size() < 2) return fail(why, "send: expected MODULE:PORT FRAME...");
    SendCommand c;
    if (!parseModulePort(w.positional()[0], true, &c.where, why)) return false;
    for (size_t i = 1; i < w.positional().size(); ++i) {
        Frame f;
        if (!parseFrame(w.positional()[i], &f, why)) return false;
        c.frames.push_back(f);
    }
    *out = std::move(c);
    return true;
}

bool parseGen(Words& w, Command* out, std::string* why) {
    if (!w.split("gnILD", "eRv", {}, why)) return false;
    GenCommand c;
    std::string idText = "r", lengthText = "r", dataText = "r";
    bool lengthGiven = false;
    for (const auto& [option, value] : w.options()) {
        uint64_t v = 0;
        if (option == "-g") {
            if (!milliseconds("gen -g", value, &c.gapNs, why)) return false;
        } else if (option == "-n") {
            if (!number("gen -n", value, 1, kMaxCount, &v, why)) return false;
            c.count = v;
        } else if (option == "-I") {
            idText = value;
        } else if (option == "-L") {
            lengthText = value;
            lengthGiven = true;
        } else if (option == "-D") {
            dataText = value;
        } else {
            c.extended = c.extended || option == "-e";
            c.remote = c.remote || option == "-R";
            c.verbose = c.verbose || option == "-v";
        }
    }
    auto mode = [](const std::string& text) {
        return text == "r" ? GenMode::Random : text == "i" ? GenMode::Increment : GenMode::Fixed;
    };
    std::string reason;
    c.idMode = idText == "e"   ? GenMode::RandomEven
               : idText == "o" ? GenMode::RandomOdd
                               : mode(idText);
    // cangen reads a word that begins with a small e as random even IDs, and the cangen of
    // Debian 12 (can-utils 2020.11) the same word as a hex ID: such a word is neither, here.
    if (c.idMode == GenMode::Fixed && idText[0] == 'e' && idText.size() <= 8)
        return fail(why, "gen -I " + idText +
                             ": cangen reads a word beginning with e as random even IDs (-I e), "
                             "older ones as a hex ID; write the ID with a leading 0 (-I 0" +
                             idText + ")");
    if (c.idMode == GenMode::Fixed) {
        // As cangen takes it: hex, standard unless -e. Eight digits make it extended as well,
        // as in a frame.
        uint64_t id = 0;
        const bool extended = c.extended || idText.size() == 8;
        if (!parseHex(idText, 8, kExtendedIdMax, &id, &reason))
            return fail(why, "gen -I: r, i, or an ID in hex (" + reason + ")");
        if (!extended && id > kStandardIdMax)
            return fail(why, "gen -I: " + idText +
                                 " is above 7FF, the largest standard ID; add -e (or write 8 "
                                 "digits) for an extended ID");
        c.extended = extended;
        c.fixed.id = uint32_t(id);
        c.fixed.extended = extended;
    }
    c.dataMode = mode(dataText);
    Frame f;
    if (c.dataMode == GenMode::Fixed) {
        // cangen's random nibbles: each X (or x) is a hex digit drawn anew for every frame.
        std::string digits = dataText;
        size_t nibble = 0;
        for (char& ch : digits) {
            if (ch == '.') continue;
            if ((ch == 'X' || ch == 'x') && nibble < 16) {
                c.randomBits[nibble / 2] |= nibble % 2 ? 0x0F : 0xF0;
                ch = '0';
            }
            ++nibble;
        }
        if (dataText.empty() || !parseFrame("000#" + digits, &f) || f.remote)
            return fail(why, "gen -D: r, i, or 1 to 8 data bytes in hex (X: a random digit)");
        if (c.remote) return fail(why, "gen: remote frames carry no data; drop -D");
        std::memcpy(c.fixed.data, f.data, sizeof f.data);
        // Fixed data sets the length, unless -L says otherwise; shorter ones would cut it.
        if (!lengthGiven) lengthText = std::to_string(f.dlc);
    }
    c.lengthMode = mode(lengthText);
    if (c.lengthMode == GenMode::Fixed) {
        uint64_t v = 0;
        if (!number("gen -L", lengthText, 0, 8, &v, why)) return false;
        if (c.dataMode == GenMode::Fixed && v < f.dlc)
            return fail(why, "gen: -L " + lengthText + " would cut the " + std::to_string(f.dlc) +
                                 " bytes of -D " + dataText);
        c.fixed.dlc = uint8_t(v);
    }
    if (w.positional().size() != 1) return fail(why, "gen: expected one MODULE:PORT");
    if (!parseModulePort(w.positional()[0], true, &c.where, why)) return false;
    *out = c;
    return true;
}

bool parseReplay(Words& w, Command* out, std::string* why) {
    if (!w.split("Ilgsn", "tvx", {}, why)) return false;
    ReplayCommand c;
    bool gapGiven = false;
    for (const auto& [option, value] : w.options()) {
        uint64_t v = 0;
        if (option == "-I") {
            if (value.empty()) return fail(why, "replay -I: a file name is missing");
            c.inputFile = value;
        } else if (option == "-l") {
            if (value == "i") {
                c.loops = 0;
            } else {
                if (!number("replay -l", value, 1, kMaxCount, &v, why)) return false;
                c.loops = v;
            }
        } else if (option == "-g") {
            if (!number("replay -g", value, 0, kMaxGapMs, &v, why)) return false;
            c.gapMs = uint32_t(v);
            gapGiven = true;
        } else if (option == "-s") {
            if (!number("replay -s", value, 1, 86400 * 365, &v, why)) return false;
            c.skipGapS = uint32_t(v);
        } else if (option == "-n") {
            if (!number("replay -n", value, 1, kMaxCount, &v, why)) return false;
            c.count = v;
        } else if (option == "-t") {
            c.ignoreTimes = true;
        } else if (option == "-v") {
            c.verbose = true;
        }
        // -x, canplayer's "no local loopback": the module never hands the host back the frames
        // it sends, so there is none to turn off.
    }
    // -t sends as fast as the ports take frames unless -g asks for a gap; canplayer's -g
    // without -t is how often it looks at the clock, every millisecond by default.
    if (c.ignoreTimes && !gapGiven) c.gapMs = 0;
    // Standard input cannot be read twice (canplayer plays it once, too).
    if (c.inputFile.empty() && c.loops != 1)
        return fail(why, "replay: -l needs a file (-I): standard input is read once");
    for (const std::string& m : w.positional()) {
        const size_t eq = m.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == m.size())
            return fail(why, "replay: " + inQuotes(m) +
                                 ": expected PORT=IFACE, as canplayer's <write-if>=<log-if> "
                                 "(C0FFEE:1=can0)");
        const std::string left = m.substr(0, eq), right = m.substr(eq + 1);
        ReplayMapping r;
        PortRef port;
        std::string reason;
        if (left == "stdout") {
            r.toStdout = true;  // canplayer's hook: the log's lines of IFACE, printed as they are
            r.interface = right;
        } else if (parseModulePort(left, true, &port, &reason)) {
            // canplayer's order, which also decides when both sides are port names.
            r.where = port;
            r.interface = right;
        } else if (parseModulePort(right, true, &port)) {
            // IFACE=PORT, with one reading only: the log's interface is no port.
            r.where = port;
            r.interface = left;
        } else {
            return fail(why, "replay: " + inQuotes(m) + ": neither side is a port (PORT=IFACE, " +
                                 "as canplayer): " + reason);
        }
        for (const ReplayMapping& other : c.mappings)
            if (other.interface == r.interface)
                return fail(why, "replay: " + inQuotes(r.interface) + " is mapped twice");
        c.mappings.push_back(std::move(r));
    }
    *out = std::move(c);
    return true;
}

bool parseStat(Words& w, Command* out, std::string* why) {
    if (!w.split("in", "", {}, why)) return false;
    StatCommand c;
    for (const auto& [option, value] : w.options()) {
        uint64_t v = 0;
        if (option == "-i") {
            if (!number("stat -i", value, 10, kMaxGapMs, &v, why)) return false;
            c.intervalMs = uint32_t(v);
        } else if (option == "-n") {
            if (!number("stat -n", value, 1, kMaxCount, &v, why)) return false;
            c.count = v;
        }
    }
    if (w.positional().empty()) return fail(why, "stat: which module?");
    for (const std::string& text : w.positional()) {
        PortRef p;
        if (!parseModulePort(text, false, &p, why)) return false;
        c.ports.push_back(p);
    }
    if (!namedOnce("stat", c.ports, why)) return false;
    *out = std::move(c);
    return true;
}

// The words the set command knows. A new setting needs an entry here and a case in parseSetting,
// and it must be added to isModuleSetting if it belongs to the module and not to a port.
const std::map<std::string, Setting::Kind>& settingNames() {
    static const std::map<std::string, Setting::Kind> names = {
        {"bitrate", Setting::Bitrate},
        {"sample-point", Setting::SamplePoint},
        {"opmode", Setting::OpMode},
        {"filter", Setting::Filter},
        {"whitelist", Setting::WhiteListMode},
        {"blacklist", Setting::BlackListMode},
        {"hwsend", Setting::HwSendMode},
        {"whitelist-ids", Setting::WhiteListIds},
        {"blacklist-ids", Setting::BlackListIds},
        {"hwsend-msg", Setting::HwSendMsg},
        {"sn", Setting::SerialNumber},
        {"led", Setting::Led},
        {"qcled", Setting::QcLed},
    };
    return names;
}

// One setting from words[*i] on; *i moves past its values.
bool parseSetting(const std::vector<std::string>& words, size_t* i, Setting* out,
                  std::string* why) {
    const std::string& key = words[*i];
    auto found = settingNames().find(key);
    if (found == settingNames().end()) return fail(why, "set: unknown setting " + inQuotes(key));
    Setting s;
    s.kind = found->second;
    const size_t valueCount = s.kind == Setting::HwSendMsg ? 3 : 1;
    if (*i + valueCount >= words.size())
        return fail(why,
                    "set " + key + ": " +
                        (valueCount == 1 ? "a value is missing" : "expected FRAME PERIOD COUNT"));
    const std::string& value = words[*i + 1];
    const std::string what = "set " + key;
    uint64_t v = 0;
    std::string reason;
    switch (s.kind) {
        case Setting::Bitrate:
            if (!number(what, value, 1, 0xFFFFFFFF, &v, why)) return false;
            s.value = uint32_t(v);
            break;
        case Setting::SamplePoint:
            if (!parseSamplePoint(value, &s.value, &reason)) return fail(why, what + ": " + reason);
            break;
        case Setting::OpMode: {
            const size_t colon = value.find(':');
            uint64_t v2 = 0;
            if (!number(what, value.substr(0, colon), 0, 0xFFFF, &v, why)) return false;
            if (colon != std::string::npos &&
                !number(what, value.substr(colon + 1), 0, 0xFFFF, &v2, why))
                return false;
            s.value = uint32_t(v);
            s.value2 = uint32_t(v2);
            break;
        }
        case Setting::Filter: {
            if (value == "off") break;
            const size_t colon = value.find(':');
            uint64_t code = 0, mask = 0;
            if (colon == std::string::npos ||
                !parseHex(value.substr(0, colon), 8, 0xFFFFFFFF, &code, &reason) ||
                !parseHex(value.substr(colon + 1), 8, 0xFFFFFFFF, &mask, &reason))
                return fail(why, what + ": expected off or CODE:MASK in hex" +
                                     (reason.empty() ? "" : " (" + reason + ")"));
            s.on = true;
            s.value = uint32_t(code);
            s.value2 = uint32_t(mask);
            break;
        }
        case Setting::WhiteListMode:
        case Setting::BlackListMode:
        case Setting::HwSendMode:
            if (!parseOnOff(value, &s.on, &reason)) return fail(why, what + ": " + reason);
            break;
        case Setting::WhiteListIds:
        case Setting::BlackListIds:
            if (!parseIdList(value, &s.ids, &reason)) return fail(why, what + ": " + reason);
            break;
        case Setting::HwSendMsg: {
            uint64_t v2 = 0;
            if (!parseFrame(value, &s.frame, &reason)) return fail(why, what + ": " + reason);
            if (!number(what + " period", words[*i + 2], 0, 0xFFFFFFFF, &v, why) ||
                !number(what + " count", words[*i + 3], 0, 0xFFFFFFFF, &v2, why))
                return false;
            s.value = uint32_t(v);
            s.value2 = uint32_t(v2);
            break;
        }
        case Setting::SerialNumber:
            if (!parseHex(value, 8, 0xFFFFFFFF, &v, &reason))
                return fail(why, what + ": " + reason);
            s.value = uint32_t(v);
            break;
        case Setting::Led:
        case Setting::QcLed:
            if (!number(what, value, 0, 0xFF, &v, why)) return false;
            s.value = uint32_t(v);
            break;
    }
    *i += valueCount + 1;
    *out = std::move(s);
    return true;
}

// A setting's value that begins with a dash never gets to parseSetting, because split allows no
// options here and refuses it first.
bool parseSet(Words& w, Command* out, std::string* why) {
    if (!w.split("", "", {}, why)) return false;
    const std::vector<std::string>& words = w.positional();
    if (words.size() < 2) return fail(why, "set: expected MODULE[:PORT] SETTING...");
    SetCommand c;
    // The port is optional at this point, since whether one is needed depends on the settings.
    // Without one, c.where.port is 0, which the checks below read as "the module itself".
    if (!parseModulePort(words[0], false, &c.where, why)) return false;
    // No increment here: parseSetting moves i past the name and its values, by 2 words, or 4 for
    // hwsend-msg.
    for (size_t i = 1; i < words.size();) {
        Setting s;
        if (!parseSetting(words, &i, &s, why)) return false;
        // Together with the next check this means that one set command holds either module
        // settings or port settings, never both. To change both, use two commands joined by
        // "then".
        if (isModuleSetting(s.kind) && c.where.port != 0)
            return fail(why, "set: " + words[0] +
                                 " names a port, but sn, led and qcled belong to the module");
        if (!isModuleSetting(s.kind) && c.where.port == 0)
            return fail(why, "set: port settings need MODULE:PORT");
        c.settings.push_back(std::move(s));
    }
    *out = std::move(c);
    return true;
}

bool parseReset(Words& w, Command* out, std::string* why) {
    if (!w.split("", "", {"--wdt"}, why)) return false;
    ResetCommand c;
    // --wdt is the only option split lets through here, so the presence of any option means the
    // watchdog was asked for. A second flag would need a comparison by name.
    c.watchdog = !w.options().empty();
    if (w.positional().size() != 1) return fail(why, "reset takes one module");
    if (!parseModule(w.positional()[0], &c.module, why)) return false;
    *out = c;
    return true;
}

bool parseMonitor(Words& w, Command* out, std::string* why) {
    MonitorCommand c;
    if (!monitor::parseMonitorArgs(w.words(), &c, why)) return false;
    *out = std::move(c);
    return true;
}

}  // namespace

// Decides for parseSet whether a setting must be given without a port. Kinds not named here count
// as port settings.
bool isModuleSetting(Setting::Kind kind) {
    return kind == Setting::SerialNumber || kind == Setting::Led || kind == Setting::QcLed;
}

namespace {

// --virtual-fault=SERIAL:no-access, :held-by=PID, :unplug-after=MS or :replug-after=MS.
bool parseVirtualFault(const std::string& fault, VirtualFault* out, std::string* why) {
    const char* const expected =
        "--virtual-fault: expected SERIAL:no-access, SERIAL:held-by=PID or SERIAL:unplug-after=MS";
    VirtualFault f;
    const size_t colon = fault.find(':');
    const std::string kind = colon == std::string::npos ? "" : fault.substr(colon + 1);
    uint64_t v = 0;
    if (!parseHex(fault.substr(0, colon), 8, 0xFFFFFFFF, &v)) return fail(why, expected);
    f.serial = uint32_t(v);
    if (kind == "no-access") {
        f.kind = VirtualFault::NoAccess;
    } else if (kind.rfind("held-by=", 0) == 0) {
        f.kind = VirtualFault::HeldBy;
        if (!number("--virtual-fault held-by", kind.substr(8), 0, 0xFFFFFFFF, &v, why))
            return false;
    } else if (kind.rfind("replug-after=", 0) == 0) {
        f.kind = VirtualFault::ReplugAfter;
        if (!number("--virtual-fault replug-after", kind.substr(13), 0, kMaxGapMs, &v, why))
            return false;
    } else if (kind.rfind("unplug-after=", 0) == 0) {
        f.kind = VirtualFault::UnplugAfter;
        if (!number("--virtual-fault unplug-after", kind.substr(13), 0, kMaxGapMs, &v, why))
            return false;
    } else {
        return fail(why, expected);
    }
    if (f.kind != VirtualFault::NoAccess) f.value = uint32_t(v);  // the number after the =
    *out = f;
    return true;
}

// --traffic=RATE[,IDS].
bool parseTraffic(const std::string& traffic, Invocation* inv, std::string* why) {
    const size_t comma = traffic.find(',');
    uint64_t v = 0;
    if (!number("--traffic", traffic.substr(0, comma), 1, kMaxTrafficRate, &v, why)) return false;
    inv->trafficRate = uint32_t(v);
    if (comma == std::string::npos) return true;
    if (!number("--traffic IDS", traffic.substr(comma + 1), 1, kStandardIdMax + 1, &v, why))
        return false;
    inv->trafficIds = uint32_t(v);
    return true;
}

// One of the options before the first command.
bool parseGlobalOption(const std::string& a, Invocation* inv, std::string* why) {
    std::string reason;
    if (a == "-h" || a == "--help") {
        inv->help = true;
    } else if (a == "--version") {
        inv->version = true;
    } else if (a == "--virtual") {
        inv->virtualModules = true;
        inv->virtualSerials = {1};
    } else if (a.rfind("--virtual=", 0) == 0) {
        inv->virtualModules = true;
        if (!parseSerialList(a.substr(10), &inv->virtualSerials, &reason))
            return fail(why, "--virtual: " + reason);
    } else if (a.rfind("--virtual-fault=", 0) == 0) {
        VirtualFault f;
        if (!parseVirtualFault(a.substr(16), &f, why)) return false;
        inv->virtualFaults.push_back(f);
    } else if (a.rfind("--traffic=", 0) == 0) {
        return parseTraffic(a.substr(10), inv, why);
    } else if (a == "--unlimited-bus") {
        inv->unlimitedBus = true;
    } else {
        return fail(why, "unknown option " + a);
    }
    return true;
}

// What the options say of the virtual modules fits together.
bool checkVirtualOptions(const Invocation& inv, std::string* why) {
    if (inv.trafficRate && !inv.virtualModules) return fail(why, "--traffic needs --virtual");
    if (inv.unlimitedBus && !inv.virtualModules)
        return fail(why, "--unlimited-bus needs --virtual");
    for (const VirtualFault& f : inv.virtualFaults) {
        if (std::find(inv.virtualSerials.begin(), inv.virtualSerials.end(), f.serial) ==
            inv.virtualSerials.end())
            return fail(why, "--virtual-fault: no virtual module has that serial number");
        if (f.kind == VirtualFault::ReplugAfter &&
            std::none_of(inv.virtualFaults.begin(), inv.virtualFaults.end(),
                         [&](const VirtualFault& u) {
                             return u.serial == f.serial && u.kind == VirtualFault::UnplugAfter;
                         }))
            return fail(why, "--virtual-fault: replug-after goes with unplug-after");
    }
    return true;
}

using Parser = bool (*)(Words&, Command*, std::string*);

Parser commandParser(const std::string& name) {
    static const std::map<std::string, Parser> parsers = {
        {"list", parseList},       {"info", parseInfo},     {"dump", parseDump},
        {"send", parseSend},       {"gen", parseGen},       {"set", parseSet},
        {"reset", parseReset},     {"replay", parseReplay}, {"stat", parseStat},
        {"monitor", parseMonitor},
    };
    auto parser = parsers.find(name);
    return parser == parsers.end() ? nullptr : parser->second;
}

// One command's words, by its parser; dump's signal options are taken out first and checked
// against the rest after.
bool parseCommand(const std::string& name, Parser parser, std::vector<std::string> words,
                  Command* out, std::string* why) {
    SignalOptions signals;
    if (name == "dump" && !takeSignalOptions(&words, &signals, why)) return false;
    Words w(name, std::move(words));
    Command c;
    if (!parser(w, &c, why)) return false;
    if (auto* d = std::get_if<DumpCommand>(&c)) {
        d->signals = std::move(signals);
        const bool stamps = d->timestamps != TimestampMode::None || d->moduleTime;
        const bool layout = d->view.extraInfo || d->view.ascii || d->view.color || d->dropLines;
        if (!checkSignalOptions(d->signals, d->log != LogOutput::None, stamps, layout, why))
            return false;
    }
    *out = std::move(c);
    return true;
}

// The commands from args[i]: COMMAND WORDS... [then COMMAND WORDS...]..., or help [COMMAND].
// A command's -h or --help makes the whole invocation that command's usage.
bool parseCommands(const std::vector<std::string>& args, size_t i, Invocation* inv,
                   std::string* why) {
    while (i < args.size()) {
        const std::string& name = args[i++];
        if (name == "help") {
            inv->help = true;
            if (i == args.size()) return true;
            if (!commandUsage(args[i]))
                return fail(why,
                            "help: no command " + inQuotes(args[i]) + " (talvo --help lists them)");
            inv->helpTopic = args[i];
            return true;
        }
        const Parser parser = commandParser(name);
        if (!parser)
            return fail(why, "unknown command " + inQuotes(name) + " (talvo --help lists them)");
        std::vector<std::string> words;
        while (i < args.size() && args[i] != "then")
            words.push_back(args[i++]);
        if (std::any_of(words.begin(), words.end(),
                        [](const std::string& w) { return w == "-h" || w == "--help"; })) {
            *inv = Invocation{};
            inv->help = true;
            inv->helpTopic = name;
            return true;
        }
        if (i < args.size() && ++i == args.size())
            return fail(why, "'then' must be followed by a command");
        Command c;
        if (!parseCommand(name, parser, std::move(words), &c, why)) return false;
        inv->commands.push_back(std::move(c));
    }
    return true;
}

}  // namespace

bool parseInvocation(const std::vector<std::string>& args, Invocation* out, std::string* why) {
    Invocation inv;
    size_t i = 0;
    for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i)
        if (!parseGlobalOption(args[i], &inv, why)) return false;
    if (!checkVirtualOptions(inv, why)) return false;
    if (!inv.help && !inv.version) {
        if (i == args.size()) return fail(why, "no command given");
        if (!parseCommands(args, i, &inv, why)) return false;
    }
    *out = std::move(inv);
    return true;
}

}  // namespace talvo::cli
