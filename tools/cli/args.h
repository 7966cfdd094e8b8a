// The talvo tool's command line: global options, then one or more commands joined by "then".
// The whole line is checked before anything touches a device, so a typo in the third command
// leaves the module alone.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tools/cli/format.h"
#include "tools/cli/parse.h"
#include "tools/cli/signals.h"

namespace talvo::cli {

extern const char* const kUsage;
// One command's part of the usage text ("dump", "gen", ...), or nullptr for no such command.
const char* commandUsage(const std::string& command);

struct ListCommand {};

struct InfoCommand {
    ModuleRef module;
};

// Where dump writes candump's log lines: nowhere (its own layout on stdout), stdout (-L), or a
// file (-l: candump-<date>_<time>.log, -f: named).
enum class LogOutput { None, Stdout, File };

struct DumpCommand {
    std::vector<DumpInput> inputs;
    TimestampMode timestamps = TimestampMode::None;
    bool moduleTime = false;
    uint64_t count = 0;      // 0: no limit
    uint32_t timeoutMs = 0;  // 0: none; else end after this long without a frame
    LogOutput log = LogOutput::None;
    std::string logFile;     // with LogOutput::File; empty: candump's name from the date
    DumpView view;           // -x, -a, -c: what a line shows besides the frame
    bool dropLines = false;  // -d: candump's DROPCOUNT lines among the frames
    SignalOptions signals;   // --dbc, --signals
};

// canplayer's replay of a log file: each line's interface is mapped to a port, or with
// toStdout (canplayer's stdout=IFACE) the line is printed as it stands.
struct ReplayMapping {
    std::string interface;  // as in the log
    PortRef where;
    bool toStdout = false;
};

struct ReplayCommand {
    std::string inputFile;  // empty: standard input
    uint64_t loops = 1;     // 0: until interrupted
    bool ignoreTimes = false;
    // With ignoreTimes: between frames (default none); else how often due times are looked at
    // (default every millisecond, as canplayer).
    uint32_t gapMs = 1;
    uint32_t skipGapS = 0;  // 0: none; else a jump of more than this many seconds is skipped
    uint64_t count = 0;     // 0: no limit; else end after this many frames sent
    bool verbose = false;
    std::vector<ReplayMapping> mappings;  // empty: the log's names are port names
};

struct StatCommand {
    std::vector<PortRef> ports;  // port 0: both ports of the module
    uint32_t intervalMs = 1000;
    uint64_t count = 0;  // reports; 0: until interrupted
};

struct SendCommand {
    PortRef where;
    std::vector<Frame> frames;
};

// cangen's modes: random, incrementing, or one fixed value; for identifiers also random even
// and random odd ones.
enum class GenMode { Random, Increment, Fixed, RandomEven, RandomOdd };

struct GenCommand {
    PortRef where;
    uint64_t gapNs = 200'000'000;  // cangen's gap, which may have decimals of a millisecond
    uint64_t count = 0;            // 0: until interrupted
    GenMode idMode = GenMode::Random;
    GenMode lengthMode = GenMode::Random;
    GenMode dataMode = GenMode::Random;
    bool extended = false;  // 29-bit identifiers
    bool remote = false;
    bool verbose = false;
    Frame fixed;  // the fixed id (and its extended flag), dlc and data where a mode is Fixed
    uint8_t randomBits[8] = {};  // with fixed data: the bits of each byte that are random (X)
};

struct Setting {
    enum Kind {
        // Port settings.
        Bitrate,      // value
        SamplePoint,  // value, in thousandths
        OpMode,       // value, value2
        Filter,       // on (false: off, all zero), value = code, value2 = mask
        WhiteListMode,
        BlackListMode,
        HwSendMode,  // on
        WhiteListIds,
        BlackListIds,  // ids
        HwSendMsg,     // frame, value = first parameter (period), value2 = second (count)
        // Module settings.
        SerialNumber,
        Led,
        QcLed,  // value
    };
    Kind kind = Bitrate;
    bool on = false;
    uint32_t value = 0;
    uint32_t value2 = 0;
    std::vector<uint32_t> ids;
    Frame frame;
};
bool isModuleSetting(Setting::Kind kind);

struct SetCommand {
    PortRef where;  // port 0 for module settings
    std::vector<Setting> settings;
};

struct ResetCommand {
    ModuleRef module;
    bool watchdog = false;
};

// talvo monitor: the live web page (tools/cli/monitor/).
struct MonitorCommand {
    std::vector<PortRef> ports;  // empty: every module, and those plugged in later
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 0;            // 0: any free port
    bool open = false;                  // hand the URL to the system's browser
    std::vector<std::string> dbcFiles;  // DBC files to decode with, in the order given
};

using Command = std::variant<ListCommand, InfoCommand, DumpCommand, SendCommand, GenCommand,
                             SetCommand, ResetCommand, ReplayCommand, StatCommand, MonitorCommand>;

// A fault of an emulated module, for trying how the tool behaves: the user has no access to
// it, another process holds it, or it is unplugged some time after it was opened.
struct VirtualFault {
    enum Kind { NoAccess, HeldBy, UnplugAfter, ReplugAfter };
    uint32_t serial = 0;
    Kind kind = NoAccess;
    uint32_t value = 0;  // HeldBy: the process ID; UnplugAfter, ReplugAfter: milliseconds
};

struct Invocation {
    bool help = false;
    std::string helpTopic;  // with help: the command whose usage is asked for, or empty
    bool version = false;
    bool virtualModules = false;
    std::vector<uint32_t> virtualSerials;  // with virtualModules: at least one
    uint32_t trafficRate = 0;              // frames per second per virtual port, 0: none
    uint32_t trafficIds = 1;               // consecutive identifiers the traffic takes in turn
    bool unlimitedBus = false;             // the virtual ports keep to no bit rate
    std::vector<VirtualFault> virtualFaults;
    std::vector<Command> commands;
};

// args excludes the program name. false: *why tells what is wrong, and *out is not to be used.
bool parseInvocation(const std::vector<std::string>& args, Invocation* out, std::string* why);

}  // namespace talvo::cli
