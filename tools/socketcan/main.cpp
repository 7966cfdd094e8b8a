// talvo-socketcan: makes ports of converter modules CAN network interfaces, so that every
// SocketCAN program (candump, cansend, python-can, Wireshark) uses them, from any number of
// processes at once. See docs/linux.md and talvo-socketcan(8).
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talvo.h"
#include "talvo_ex.h"
#include "tools/grammar/grammar.h"
#include "tools/socketcan/bridge.h"
#include "tools/socketcan/netdev.h"

namespace {

using namespace talvo::socketcan;
namespace grammar = talvo::grammar;

// The main thread and the bridge threads both log through logLine, which takes this lock for one
// line's print and flush. Callers may hold a module's link lock at that moment, so logLine must
// never take a link lock itself.
std::mutex g_logLock;

void logLine(const std::string& line) {
    std::lock_guard lock(g_logLock);
    std::fprintf(stderr, "talvo-socketcan: %s\n", line.c_str());
    std::fflush(stderr);
}

const char kUsage[] =
    "usage: talvo-socketcan [--bitrate N] [--sample-point F] [--up] [--vcan]\n"
    "                       MODULE:PORT[=IFNAME] ...\n"
    "\n"
    "Makes each port a CAN network interface (slcan), named tv<serial>.<port> unless IFNAME\n"
    "is given: C0FFEE:1 becomes tvc0ffee.1. MODULE is the serial number in hex, PORT 1 or 2.\n"
    "The interfaces start down, with the bit rate the port has, as a CAN adapter's do:\n"
    "  ip link set tvc0ffee.1 up type can bitrate 500000\n"
    "\n"
    "  --bitrate N        set the ports to N bit/s when the module is opened, and set the\n"
    "                     interfaces up\n"
    "  --sample-point F   and the sample point to F (0 < F < 1, e.g. 0.875)\n"
    "  --up               set the interfaces up at the rate the ports have\n"
    "  --vcan             make vcan interfaces instead (faster from the interfaces to the\n"
    "                     module, but senders are not held back and there is no bit rate)\n"
    "  -h, --help         this text\n"
    "\n"
    "Runs until SIGINT or SIGTERM, then removes its interfaces. Needs CAP_NET_ADMIN. The\n"
    "library's threads ask for real-time priority unless TALVO_REALTIME=0 is set.\n";

// Ends the process with status 2, where failures after the arguments are parsed give 1. std::exit
// does not unwind main, so call this only while no interface, open module or thread exists yet.
[[noreturn]] void usageError(const std::string& why) {
    std::fprintf(stderr, "talvo-socketcan: %s\n%s", why.c_str(), kUsage);
    std::exit(2);
}

struct PortArg {
    uint32_t serial = 0;
    uint8_t port = 0;
    std::string name;
};

std::string serialText(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", serial);
    return text;
}

// MODULE:PORT[=IFNAME], in the tools' grammar: MODULE a serial number of 1 to 8 hex digits (0x
// allowed), PORT 1 or 2, IFNAME by default the interface name the grammar gives the port.
PortArg parsePortArg(const std::string& arg) {
    PortArg wanted;
    const size_t eq = arg.find('=');
    const std::string target = arg.substr(0, eq);
    const size_t colon = target.find(':');
    if (colon == std::string::npos)
        usageError("'" + arg + "': expected MODULE:PORT, e.g. C0FFEE:1");
    uint64_t serial = 0;
    if (!grammar::parseHex(target.substr(0, colon), 8, 0xFFFFFFFF, &serial, nullptr,
                           grammar::HexPrefix::Allowed))
        usageError("'" + arg + "': '" + target.substr(0, colon) +
                   "' is not a serial number (1 to 8 hex digits)");
    wanted.serial = uint32_t(serial);
    const std::string port = target.substr(colon + 1);
    if (!grammar::parsePort(port, &wanted.port))
        usageError("'" + arg + "': port '" + port + "' does not exist; a module has ports 1 and 2");
    const grammar::ModuleRef asInterface{false, wanted.serial, true};
    wanted.name = eq == std::string::npos
                      ? grammar::portName(asInterface, wanted.serial, wanted.port)
                      : arg.substr(eq + 1);
    if (!validInterfaceName(wanted.name))
        usageError("'" + arg + "': '" + wanted.name +
                   "' is no interface name (1 to 15 characters, no '/', ':' or blanks)");
    return wanted;
}

struct Options {
    uint32_t bitrate = 0;      // bit/s; 0: the rate the ports have
    uint32_t samplePoint = 0;  // thousandths; 0: the module's
    bool up = false;
    bool vcan = false;
    std::vector<PortArg> ports;
};

// No port, or interface, twice.
void checkDistinct(const std::vector<PortArg>& ports) {
    for (size_t i = 0; i < ports.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            if (ports[i].serial == ports[j].serial && ports[i].port == ports[j].port)
                usageError(grammar::portName({}, ports[i].serial, ports[i].port) +
                           " is named twice");
            if (ports[i].name == ports[j].name)
                usageError("interface name " + ports[i].name + " is given twice");
        }
}

// The command line; false after --help, which is answered here. A usage error ends the program.
bool parseArguments(int argc, char** argv, Options* options) {
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        auto value = [&](const std::string& option) -> std::string {
            const std::string prefix = option + "=";
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            if (a + 1 >= argc) usageError(option + " needs a value");
            return argv[++a];
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return false;
        } else if (arg == "--bitrate" || arg.rfind("--bitrate=", 0) == 0) {
            const std::string v = value("--bitrate");
            uint64_t b = 0;
            if (!grammar::parseDecimal(v, 1000000, &b) || b == 0)
                usageError("--bitrate " + v + ": expected bit/s from 1 to 1000000");
            options->bitrate = uint32_t(b);
        } else if (arg == "--sample-point" || arg.rfind("--sample-point=", 0) == 0) {
            const std::string v = value("--sample-point");
            uint32_t perMille = 0;
            if (!grammar::parseSamplePoint(v, &perMille, nullptr,
                                           grammar::SamplePointSyntax::Decimal) ||
                perMille == 0 || perMille >= 1000)
                usageError(
                    "--sample-point " + v +
                    ": expected a fraction above 0 and below 1 in steps of 0.001, e.g. 0.875");
            options->samplePoint = perMille;
        } else if (arg == "--up") {
            options->up = true;
        } else if (arg == "--vcan") {
            options->vcan = true;
        } else if (!arg.empty() && arg[0] == '-') {
            usageError("unknown option " + arg);
        } else {
            options->ports.push_back(parsePortArg(arg));
        }
    }
    if (options->ports.empty()) usageError("no port given");
    checkDistinct(options->ports);
    return true;
}

// One interface: its kernel side and the bridge thread that serves it.
struct Interface {
    // Owns the master descriptor that the bridge reads and writes. The bridge does not close it,
    // so this side must stay in place until the thread has been joined.
    SlcanInterface kernel;
    std::unique_ptr<PortBridge> bridge;
    // Must be joined before the Interface is destroyed, since destroying a joinable std::thread
    // terminates the process; cleanUp in main does it.
    std::thread thread;
    // Used by the main thread only. goOffline records here whether the interface was up, so one
    // that the user had set down stays down when the module returns.
    bool upWhenBack = true;  // set it up again when the module returns
};

// Modules are kept behind unique_ptr because every bridge holds a reference to its module's link,
// which must not move. The Interface pointers are not owned: main's own vector holds those
// objects, on the heap, so they stay valid while that vector grows.
struct Module {
    uint32_t serial = 0;
    uint16_t productId = 0;
    ModuleLink link;
    std::vector<Interface*> interfaces;
};

std::string namesOf(const Module& m) {
    std::string s;
    for (size_t i = 0; i < m.interfaces.size(); ++i)
        s += (i ? ", " : "") + m.interfaces[i]->kernel.name;
    return s;
}

// The caller must hold the link's lock with the module online. Each port gets its bridge's current
// rate, which may come from the option or from a later S command by the kernel. A refusal is
// logged and the remaining ports are still set.
void applyBitrates(Module& m) {
    for (Interface* i : m.interfaces) {
        if (uint32_t st = PortBridge::applyBitrate(m.link, i->bridge->port(), i->bridge->bitrate()))
            logLine(i->kernel.name + ": the module refused the bit rate setting (status 0x" + [&] {
                char t[16];
                std::snprintf(t, sizeof t, "%X", st);
                return std::string(t);
            }() + ")");
    }
}

int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The module went away: close its stale device, and take its interfaces down so that programs
// see the link go, as with a USB CAN adapter that is pulled. What the module sent before it
// went reaches the interfaces first: an interface that goes down drops what it is handed
// meanwhile, and counts none of it.
void goOffline(Module& m, const char* why) {
    std::vector<PortBridge*> bridges;
    for (Interface* i : m.interfaces)
        bridges.push_back(i->bridge.get());
    // A second: an emulated machine under load takes that long to write out a full ring.
    closeModule(m.link, bridges.data(), bridges.size(), 1000);
    const int64_t deadline = monotonicNs() + 200'000'000;
    for (PortBridge* b : bridges)
        while (b->writing() && monotonicNs() < deadline)
            ::usleep(1000);
    for (Interface* i : m.interfaces) {
        i->upWhenBack = interfaceUp(i->kernel.name);
        if (i->upWhenBack) {
            const std::string e = setInterfaceUp(i->kernel.name, false);
            if (!e.empty()) logLine(e);
        }
    }
    logLine("module " + serialText(m.serial) + " " + why + ": " + namesOf(m) +
            " down until it is back");
}

void goOnline(Module& m, uint16_t device) {
    {
        // Device, generation and bit rates change in one locked step, so no bridge sends a frame
        // on the new device before its settings were applied. The raised generation makes each
        // bridge replace its wait handle and restart its drop counts from 0.
        std::lock_guard lock(m.link.lock);
        m.link.device = device;
        m.link.online = true;
        ++m.link.generation;
        applyBitrates(m);
    }
    std::string up;
    for (Interface* i : m.interfaces) {
        if (!i->upWhenBack) continue;
        const std::string e = setInterfaceUp(i->kernel.name, true);
        if (!e.empty())
            logLine(e);
        else
            up += (up.empty() ? "" : ", ") + i->kernel.name;
    }
    logLine("module " + serialText(m.serial) +
            " is back: " + (up.empty() ? namesOf(m) + " reopened (left down)" : up + " up"));
}

// Whether the library saw the open device go: the reader learns of an unplug the moment the
// system reports it. Without the extension calls the daemon asks the scan instead: a module
// whose entry left the list is gone, and opening a module that we hold says "in use" as long
// as it is still the attachment we opened.
bool stillThere(Module& m, uint16_t device, bool* scanned) {
    TALVO_ExDeviceState state{};
    state.size = sizeof state;
    // When the call works its answer is final: only the unplugged state counts as gone, and any
    // other state keeps the module online.
    if (TALVO_ExGetDeviceState(device, &state) == 0) return state.state != TALVO_ExStateUnplugged;
    // The flag belongs to the whole round of checkModules, so several modules share one scan.
    if (!*scanned) {
        TALVO_ScanDevice();
        *scanned = true;
    }
    uint16_t other = 0;
    const uint32_t st = TALVO_OpenDevice(&other, m.productId, m.serial);
    // A successful open proves that the attachment held before is gone. The new one is closed at
    // once because the caller must first take the module offline and close the stale device; it
    // then opens the module again in the same round.
    if (st == 0) TALVO_CloseDevice(other);  // a new attachment; found again below
    return st == TALVO_ErrModuleInUse;
}

// Looks for unplugged and returned modules.
void checkModules(std::vector<std::unique_ptr<Module>>& modules) {
    // Limits a round to one scan for all modules. When every module is online and the library
    // reports device states, no scan happens at all.
    bool scanned = false;
    for (auto& mp : modules) {
        Module& m = *mp;
        bool online;
        uint16_t device;
        {
            // Only the main thread writes these fields, so the copies stay true after the lock is
            // released, and the bridges are not held up during the checks below.
            std::lock_guard lock(m.link.lock);
            online = m.link.online;
            device = m.link.device;
        }
        if (online) {
            if (stillThere(m, device, &scanned)) continue;
            // Falls through on purpose: a module pulled and plugged in again between two rounds is
            // reopened in this same round, so its interfaces go down and come back up at once.
            goOffline(m, "was unplugged");
        }
        if (!scanned) {
            // Without a fresh list there is nothing to open, so the round ends; modules that are
            // offline stay so until the next one.
            if (TALVO_ScanDevice() != 0) return;
            scanned = true;
        }
        uint16_t fresh = 0;
        if (TALVO_OpenDevice(&fresh, m.productId, m.serial) == 0) {
            goOnline(m, fresh);
            continue;
        }
        // Still away; keep the interfaces down even if someone sets them up meanwhile.
        for (Interface* i : m.interfaces) {
            if (interfaceUp(i->kernel.name)) {
                setInterfaceUp(i->kernel.name, false);
                // Setting the interface up while the module is away is taken as a wish for later:
                // it is refused now but carried out by goOnline, even if the interface was down at
                // the unplug.
                i->upWhenBack = true;
                logLine(i->kernel.name + ": module " + serialText(m.serial) +
                        " is unplugged; the interface stays down until it is back");
            }
        }
    }
}

// " (talvo-socketcan)": the name of a process, for messages; empty when it cannot be read.
std::string processName(uint32_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/comm", pid);
    FILE* f = std::fopen(path, "re");
    if (!f) return {};
    char name[64] = {};
    const bool ok = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    std::string text = ok ? name : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? text : " (" + text + ")";
}

// Whether the library's threads are to ask for real-time priority: TALVO_REALTIME as the
// library reads it.
bool realtimeWanted() {
    const char* v = std::getenv("TALVO_REALTIME");
    return v && *v && std::strcmp(v, "0") != 0;
}

// The main thread asks the module for its frame counts on a schedule (see askFrameCounts): it
// gets the lowest real-time priority where it may, so that busy programs of ordinary priority
// do not keep it from asking; far below the library's own threads.
void mainThreadRealtime() {
    sched_param param{};
    param.sched_priority = 1;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur == 0 && geteuid() != 0) return;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Asks the module of every port for the frames it received in its last second: the library
// compares that count with what reached it, which is how frames lost on the way (in the
// system's HID buffer, while the library's reader waited for a processor) are counted. Twice a
// second, so that no second of the module's goes unasked. Only the main thread closes modules,
// so it needs no lock for this.
void askFrameCounts(std::vector<std::unique_ptr<Module>>& modules) {
    for (auto& m : modules) {
        bool online;
        uint16_t device;
        {
            std::lock_guard lock(m->link.lock);
            online = m->link.online;
            device = m->link.device;
        }
        if (!online) continue;
        // An unplugged module answers nothing: each ask would wait out its second.
        TALVO_ExDeviceState state{};
        state.size = sizeof state;
        if (TALVO_ExGetDeviceState(device, &state) == 0 && state.state == TALVO_ExStateUnplugged)
            continue;
        for (Interface* i : m->interfaces) {
            uint16_t perSecond = 0;
            TALVO_GetCANRxFramePerSec(device, i->bridge->port(), &perSecond);
        }
    }
}

// Why a converter the scan saw was not listed: held by another process, or not open to this
// user. Empty when the scan passed over none for those reasons.
std::string skippedConverters() {
    uint32_t count = 0;
    static TALVO_ExSkip skips[64];
    skips[0].size = sizeof(TALVO_ExSkip);
    if (TALVO_ExGetScanSkips(skips, 64, &count) != 0) return {};
    std::string why;
    for (uint32_t i = 0; i < count && i < 64; ++i) {
        const TALVO_ExSkip& k = skips[i];
        const std::string where = k.node[0] ? k.node : k.path;
        if (k.reason == TALVO_ExSkipBusy)
            why += "; the converter at " + where + " may be it: " +
                   (k.pid ? "process " + std::to_string(k.pid) + processName(k.pid)
                          : std::string("another program")) +
                   " holds it";
        else if (k.reason == TALVO_ExSkipNoAccess)
            why += "; this user may not open the converter at " + where +
                   " (see the udev rule in docs/linux.md)";
    }
    return why;
}

// Signals are taken by sigtimedwait in the main loop, never by a handler: they are blocked
// before any thread starts, so every thread inherits the mask.
sigset_t blockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// SIGINT or SIGTERM if one came before the monotonic time `until`, else 0.
int waitForStopSignal(const sigset_t& stopSignals, int64_t until) {
    const int64_t left = until - monotonicNs();
    timespec wait{0, 0};
    if (left > 0) wait = timespec{time_t(left / 1'000'000'000), long(left % 1'000'000'000)};
    const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
    return sig == SIGINT || sig == SIGTERM ? sig : 0;
}

void logCounters(const PortBridge& bridge) {
    const PortCounters& c = bridge.counters();
    char line[400];
    std::snprintf(line, sizeof line,
                  "%s: removed; %llu frames to the bus, %llu from the bus, %llu lost "
                  "while the module was away, %llu dropped by the library, %llu dropped by "
                  "the closes of unplugged modules, about %llu lost before it, %llu too late to "
                  "pass on, %llu lines that were no frame",
                  bridge.name().c_str(), (unsigned long long)c.toModule.load(),
                  (unsigned long long)c.toKernel.load(), (unsigned long long)c.lostToModule.load(),
                  (unsigned long long)(c.rxDroppedByLibrary.load() + c.txLostByLibrary.load()),
                  (unsigned long long)(c.txLeftAtClose.load() + c.rxLeftAtClose.load()),
                  (unsigned long long)c.rxMissedBeforeLibrary.load(),
                  (unsigned long long)c.rxTooLate.load(), (unsigned long long)c.badLines.load());
    logLine(line);
}

// The daemon's modules and interfaces from start to end, one step a call, in the order main
// makes them. A step that fails has said why; cleanUp then undoes what the steps before made.
class Daemon {
  public:
    explicit Daemon(Options options) : options_(std::move(options)) {}

    // The modules of the ports, each once, from a scan: false when one is not there.
    bool findModules() {
        if (TALVO_ScanDevice() != 0) {
            logLine("cannot enumerate HID devices (/sys/class/hidraw)");
            return false;
        }
        uint16_t pids[256];
        uint32_t serials[256];
        const unsigned listed = TALVO_ListDevice(pids, serials);
        for (const PortArg& s : options_.ports) {
            if (findModule(s.serial)) continue;
            auto m = std::make_unique<Module>();
            m->serial = s.serial;
            m->link.samplePoint = options_.samplePoint;
            bool found = false;
            for (unsigned i = 0; i < listed && !found; ++i)
                if (serials[i] == s.serial) {
                    m->productId = pids[i];
                    found = true;
                }
            if (!found) {
                logNotListed(s.serial, serials, listed);
                return false;
            }
            modules_.push_back(std::move(m));
        }
        return true;
    }

    // No interface of the names wanted is there yet.
    bool namesFree() const {
        for (const PortArg& s : options_.ports)
            if (interfaceExists(s.name)) {
                logLine("interface name " + s.name +
                        " is already taken; choose another with MODULE:PORT=IFNAME");
                return false;
            }
        return true;
    }

    bool openModules() {
        for (auto& m : modules_) {
            uint16_t device = 0;
            const uint32_t st = TALVO_OpenDevice(&device, m->productId, m->serial);
            if (st != 0) {
                logLine("module " + serialText(m->serial) + " cannot be opened: " +
                        (st == TALVO_ErrModuleInUse || st == TALVO_ErrDeviceNumber
                             ? std::string("another program holds it, or this user may not open "
                                           "its hidraw node (see the udev rule in docs/linux.md)")
                             : "status " + std::to_string(st)));
                return false;
            }
            std::lock_guard lock(m->link.lock);
            m->link.device = device;
            m->link.online = true;
            ++m->link.generation;
        }
        return true;
    }

    // An interface and its bridge per port; the bridges do not run yet.
    bool makeInterfaces() {
        const bool vcan = options_.vcan;
        for (const PortArg& s : options_.ports) {
            Module* m = findModule(s.serial);
            auto i = std::make_unique<Interface>();
            const std::string e = vcan ? createVcanInterface(s.name, &i->kernel)
                                       : createSlcanInterface(s.name, &i->kernel);
            if (!e.empty()) {
                logLine(s.name + ": " + e);
                return false;
            }
            i->bridge =
                std::make_unique<PortBridge>(m->link, s.port, i->kernel.master, s.name, logLine,
                                             vcan ? KernelSide::RawSocket : KernelSide::Slcan);
            i->bridge->setBitrate(options_.bitrate);
            m->interfaces.push_back(i.get());
            interfaces_.push_back(std::move(i));
        }
        return true;
    }

    // The ports get the bit rate asked for, and the interfaces show the rate the ports run at
    // (`ip -details`); from then on the kernel sends it with every `ip link set ... up`, as it
    // sends what `type can bitrate` sets. A rate slcan cannot name (not one of its nine) leaves
    // the interface without.
    void applyRates() {
        for (auto& m : modules_) {
            std::lock_guard lock(m->link.lock);
            applyBitrates(*m);
            for (Interface* i : m->interfaces) {
                uint32_t rate = i->bridge->bitrate(), sp = 0;
                if (rate == 0 &&
                    TALVO_GetCANBaudSP(m->link.device, i->bridge->port(), &rate, &sp) != 0)
                    rate = 0;
                bool named = false;
                for (uint32_t b : talvo::slcan::kBitrates)
                    named = named || b == rate;
                if (!named || options_.vcan) continue;
                const std::string e = setInterfaceBitrate(i->kernel.name, rate);
                if (!e.empty()) logLine(e);
            }
        }
    }

    void startBridges() {
        for (auto& i : interfaces_) {
            PortBridge* b = i->bridge.get();
            i->thread = std::thread([b, this] { b->run(stop_); });
        }
    }

    // Down, as a CAN adapter's interfaces come, so that `ip link set IF up type can bitrate N`
    // works; up at once when the command line gave a bit rate or asked for it.
    bool setInterfacesUp() {
        const bool setUp = options_.up || options_.bitrate != 0;
        for (auto& m : modules_)
            for (Interface* i : m->interfaces) {
                const std::string where = i->kernel.name + ": module " + serialText(m->serial) +
                                          " port " + std::to_string(i->bridge->port());
                if (!setUp) {
                    logLine(where + ", down (ip link set " + i->kernel.name +
                            " up [type can bitrate N])");
                    continue;
                }
                const std::string e = setInterfaceUp(i->kernel.name, true);
                if (!e.empty()) {
                    logLine(e);
                    return false;
                }
                logLine(where + ", up");
            }
        return true;
    }

    // Until a stop signal (exit status 0) or an interface's end (1): looks for unplugged and
    // returned modules four times a second, and asks for the modules' frame counts twice a
    // second, on a fixed schedule.
    int supervise(const sigset_t& stopSignals) {
        constexpr int64_t kTickNs = 250'000'000;
        int64_t nextTick = monotonicNs() + kTickNs;
        for (uint64_t ticks = 0;;) {
            if (const int sig = waitForStopSignal(stopSignals, nextTick)) {
                logLine(std::string("stopping on ") + (sig == SIGINT ? "SIGINT" : "SIGTERM"));
                return 0;
            }
            if (monotonicNs() < nextTick) continue;
            // A thread held up for more than a tick starts the schedule afresh.
            nextTick = std::max(nextTick + kTickNs, monotonicNs() + kTickNs / 2);
            if (kernelSideGone()) return 1;
            if (++ticks % 2 == 0) askFrameCounts(modules_);
            checkModules(modules_);
        }
    }

    // Removes the interfaces, with what passed through each, and closes the modules.
    void cleanUp() {
        // The interfaces go down while the bridges still run: one whose bit rate is set sends
        // the channel's close line and waits up to a second for it to be read. Down first,
        // because while the line discipline is being taken away the kernel does not hear that
        // the line was read, and waits out the second.
        for (auto& i : interfaces_)
            if ((i->kernel.slave >= 0 || i->kernel.vcan) && interfaceUp(i->kernel.name))
                setInterfaceUp(i->kernel.name, false);
        for (auto& i : interfaces_)
            detachSlcanInterface(i->kernel);
        stop_.store(true);
        for (auto& i : interfaces_)
            if (i->thread.joinable()) i->thread.join();
        for (auto& i : interfaces_) {
            if (!i->bridge) continue;
            logCounters(*i->bridge);
            destroySlcanInterface(i->kernel);
        }
        for (auto& m : modules_) {
            std::lock_guard lock(m->link.lock);
            if (m->link.online) TALVO_CloseDevice(m->link.device);
            m->link.online = false;
        }
    }

  private:
    Module* findModule(uint32_t serial) const {
        for (auto& m : modules_)
            if (m->serial == serial) return m.get();
        return nullptr;
    }

    static void logNotListed(uint32_t serial, const uint32_t* serials, unsigned listed) {
        std::string present;
        for (unsigned i = 0; i < listed; ++i)
            present += (i ? ", " : "") + serialText(serials[i]);
        // A converter the scan saw but could not open may be this one.
        const std::string skipped = skippedConverters();
        logLine("module " + serialText(serial) +
                (skipped.empty() ? " is not plugged in (" : " is not listed (") +
                (listed ? "plugged in: " + present : std::string("no module is listed")) + ")" +
                skipped);
    }

    // Whether the kernel side of an interface went away (each is named).
    bool kernelSideGone() const {
        bool broken = false;
        for (auto& i : interfaces_)
            if (i->bridge->broken()) {
                logLine(i->kernel.name + ": the kernel side of the interface went away");
                broken = true;
            }
        return broken;
    }

    const Options options_;
    std::vector<std::unique_ptr<Module>> modules_;
    std::vector<std::unique_ptr<Interface>> interfaces_;  // see modules_' interfaces
    std::atomic<bool> stop_{false};
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseArguments(argc, argv, &options)) return 0;
    const sigset_t stopSignals = blockStopSignals();
    // The library's reader must not wait for a processor while the module streams: the
    // system's HID buffer holds 64 reports, a few milliseconds at full rate, and drops the rest.
    // TALVO_REALTIME=0 in the environment keeps ordinary scheduling.
    setenv("TALVO_REALTIME", "1", 0);

    Daemon daemon(std::move(options));
    if (!daemon.findModules() || !daemon.namesFree()) return 1;
    if (!daemon.openModules() || !daemon.makeInterfaces()) {
        daemon.cleanUp();
        return 1;
    }
    daemon.applyRates();
    daemon.startBridges();
    if (!daemon.setInterfacesUp()) {
        daemon.cleanUp();
        return 1;
    }
    if (realtimeWanted()) mainThreadRealtime();
    const int status = daemon.supervise(stopSignals);
    daemon.cleanUp();
    return status;
}
