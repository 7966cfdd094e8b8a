// talvo-emulator: virtual converter modules in the kernel, through /dev/uhid.
//
// Each module is a HID device with the build's vendor and product IDs (or others, for testing
// what the library must leave alone), a serial number of one's choosing and the converter's
// vendor collection, served by the emulator's module model. Programs that use the library, or
// any other hidraw user, see it as a module plugged in.
//
// Control is by lines on standard input, one reply line each on standard output ("ok ..." or
// "error ..."), so that a person or a test script can plug, unplug and drive modules:
//   add SERIAL [vendor=HEX] [product=HEX] [page=HEX] [usage=HEX] [name=TEXT]
//   remove SERIAL   (the reply counts the frames that went with the module, per port: unreadN
//                    host frames for port N it never read, unsentN frames of port N for the
//                    host that never left it; and, as `stats` gives them, its last txN and rxN)
//   traffic SERIAL PORT FRAMES_PER_SECOND     stream SERIAL PORT COUNT
//   answer SERIAL on|off                      refuse SERIAL ERROR_BYTE
//   baud SERIAL PORT  stats SERIAL      list      help      quit
// SIGUSR1 unplugs every module and SIGUSR2 plugs them in again (as new attachments); SIGINT and
// SIGTERM unplug all and end the program.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "talvo_config.h"
#include "tools/emulator/uhid_module.h"
#include "tools/grammar/grammar.h"

namespace talvo::tools {
namespace {

constexpr int kAnnounceTimeoutMs = 5000;
// One above the priority the library gives its device threads.
constexpr int kRealtimePriority = 50;

uint64_t nowUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

void reply(const char* format, ...) __attribute__((format(printf, 1, 2)));
void reply(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::putchar('\n');
    std::fflush(stdout);
}

struct Plugged {
    std::unique_ptr<UhidModule> device;
    std::string node;  // empty until the kernel made it
    std::string hidName;
    uint64_t createdUs = 0;
};

class Emulator {
  public:
    // --unlimited-bus: the modules' ports keep to no bit rate.
    bool unlimitedBus = false;

    // A device is made, and announced once its node is there; meanwhile no command is read, so
    // that every reply stands in the order of the commands.
    bool pending() const {
        for (const Plugged& p : modules_)
            if (p.node.empty()) return true;
        return false;
    }

    void add(const ModuleSetup& setup) {
        if (find(setup.serial)) {
            reply("error add %s: a module with this serial number is plugged in",
                  setup.serial.c_str());
            return;
        }
        std::string error;
        std::unique_ptr<UhidModule> device = UhidModule::create(setup, &error);
        if (!device) {
            reply("error add %s: %s", setup.serial.c_str(), error.c_str());
            return;
        }
        Plugged p;
        p.device = std::move(device);
        if (unlimitedBus) p.device->model().setBusTiming(emu::BusTiming::Unlimited);
        p.createdUs = nowUs();
        modules_.push_back(std::move(p));
        announce();
    }

    // Announces the modules whose node has appeared, and gives up on those that took too long.
    void announce() {
        for (size_t i = 0; i < modules_.size();) {
            Plugged& p = modules_[i];
            if (p.node.empty()) {
                if (p.device->findNode(&p.node, &p.hidName)) {
                    reply("ok added %s %s %s", p.device->setup().serial.c_str(), p.node.c_str(),
                          p.hidName.c_str());
                } else if (nowUs() - p.createdUs > kAnnounceTimeoutMs * 1000ull) {
                    reply("error add %s: the kernel made no hidraw node (is hid-generic loaded?)",
                          p.device->setup().serial.c_str());
                    modules_.erase(modules_.begin() + long(i));
                    continue;
                }
            }
            ++i;
        }
    }

    bool remove(const std::string& serial, UnplugLoss* loss) {
        for (size_t i = 0; i < modules_.size(); ++i) {
            if (modules_[i].device->setup().serial == serial) {
                *loss = modules_[i].device->unplug();
                modules_.erase(modules_.begin() + long(i));
                return true;
            }
        }
        return false;
    }

    UhidModule* find(const std::string& serial) {
        for (Plugged& p : modules_)
            if (p.device->setup().serial == serial) return p.device.get();
        return nullptr;
    }

    void unplugAll() {
        unplugged_.clear();
        for (Plugged& p : modules_) {
            unplugged_.push_back(p.device->setup());
            reply("ok removed %s", p.device->setup().serial.c_str());
        }
        modules_.clear();
    }
    void replugAll() {
        std::vector<ModuleSetup> setups = std::move(unplugged_);
        unplugged_.clear();
        for (const ModuleSetup& s : setups)
            add(s);
    }

    std::vector<Plugged>& modules() { return modules_; }

  private:
    std::vector<Plugged> modules_;
    std::vector<ModuleSetup> unplugged_;
};

// "add SERIAL key=value..." into a setup; false with a reason for anything it cannot use.
bool parseAdd(std::istringstream& words, ModuleSetup* setup, std::string* why) {
    setup->vendorId = config::kUsbVendorId;
    setup->productId = config::kUsbProductId;
    if (!(words >> setup->serial) || setup->serial.size() > 63) {
        *why = "a serial number of 1 to 63 characters is needed";
        return false;
    }
    std::string option;
    while (words >> option) {
        const size_t eq = option.find('=');
        const std::string key = option.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
        uint64_t v = 0;
        if (key == "name") {
            setup->name = value;
        } else if (!grammar::parseHex(value, SIZE_MAX, key == "usage" ? 0xFF : 0xFFFF, &v, nullptr,
                                      grammar::HexPrefix::Allowed)) {
            *why = "bad option " + option;
            return false;
        } else if (key == "vendor") {
            setup->vendorId = uint16_t(v);
        } else if (key == "product") {
            setup->productId = uint16_t(v);
        } else if (key == "page") {
            setup->usagePage = uint16_t(v);
        } else if (key == "usage") {
            setup->usage = uint8_t(v);
        } else {
            *why = "unknown option " + key;
            return false;
        }
    }
    return true;
}

void printHelp() {
    reply(
        "ok commands: add SERIAL [vendor=HEX] [product=HEX] [page=HEX] [usage=HEX] [name=TEXT] | "
        "remove SERIAL | traffic SERIAL PORT FPS | stream SERIAL PORT COUNT | "
        "answer SERIAL on|off | refuse SERIAL BYTE | baud SERIAL PORT | stats SERIAL | list | "
        "quit");
}

// Runs one command line; false when it asks to quit.
bool command(Emulator& emu, const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb[0] == '#') return true;  // blank lines and comments
    if (verb == "quit" || verb == "exit") {
        reply("ok bye");
        return false;
    }
    if (verb == "help") {
        printHelp();
        return true;
    }
    if (verb == "list") {
        std::string text = "ok list";
        for (Plugged& p : emu.modules())
            text += " " + p.device->setup().serial + ":" + (p.node.empty() ? "-" : p.node);
        reply("%s", text.c_str());
        return true;
    }
    if (verb == "add") {
        ModuleSetup setup;
        std::string why;
        if (!parseAdd(words, &setup, &why))
            reply("error add: %s", why.c_str());
        else
            emu.add(setup);
        return true;
    }

    std::string serial;
    if (!(words >> serial)) {
        reply("error %s: which module (serial number)?", verb.c_str());
        return true;
    }
    if (verb == "remove") {
        // What the module still had on its way goes with it: counted here, as nowhere else can.
        UnplugLoss loss;
        if (emu.remove(serial, &loss))
            reply(
                "ok removed %s unread1=%llu unread2=%llu unsent1=%llu unsent2=%llu tx1=%llu "
                "tx2=%llu rx1=%u rx2=%u",
                serial.c_str(), (unsigned long long)loss.unread[0],
                (unsigned long long)loss.unread[1], (unsigned long long)loss.unsent[0],
                (unsigned long long)loss.unsent[1], (unsigned long long)loss.transmitted[0],
                (unsigned long long)loss.transmitted[1], loss.received[0], loss.received[1]);
        else
            reply("error remove %s: no such module", serial.c_str());
        return true;
    }
    UhidModule* m = emu.find(serial);
    if (!m) {
        reply("error %s %s: no such module", verb.c_str(), serial.c_str());
        return true;
    }
    std::string a, b;
    words >> a >> b;
    uint64_t port = 0, n = 0;
    bool on = false;
    if (verb == "traffic" || verb == "stream") {
        if (!grammar::parseDecimal(a, 2, &port) || port < 1 ||
            !grammar::parseDecimal(b, 0xFFFFFFFF, &n)) {
            reply("error %s: PORT (1 or 2) and a count are needed", verb.c_str());
        } else {
            if (verb == "traffic")
                m->model().startTraffic(int(port), uint32_t(n));
            else
                m->model().streamFrames(int(port), uint32_t(n));
            reply("ok %s %s", verb.c_str(), serial.c_str());
        }
    } else if (verb == "answer" && grammar::parseOnOff(a, &on)) {
        m->model().setAnswering(on);
        reply("ok answer %s %s", serial.c_str(), a.c_str());
    } else if (verb == "refuse" && grammar::parseUnsigned(a, 0xFF, &n)) {
        m->model().refuseNext(uint8_t(n));
        reply("ok refuse %s", serial.c_str());
    } else if (verb == "baud" && grammar::parseDecimal(a, 2, &port) && port >= 1) {
        // What a port's bit-rate setting is, for tests of programs that set it.
        const emu::PortSettings ps = m->model().settings(int(port));
        reply("ok baud %s %u bitrate=%u sample_point=%u", serial.c_str(), unsigned(port),
              ps.baudSP[0], ps.baudSP[1]);
    } else if (verb == "stats") {
        const ModuleStats& s = m->stats();
        emu::Module& model = m->model();
        reply(
            "ok stats %s outputs=%llu malformed=%llu inputs=%llu input_errors=%llu "
            "inputs_dropped=%llu opens=%d tx1=%llu tx2=%llu tx_lost1=%llu tx_lost2=%llu rx1=%u "
            "rx2=%u resets=%llu wdt_resets=%llu led=%u qc_led=%u sn=%x",
            serial.c_str(), (unsigned long long)s.outputs, (unsigned long long)s.malformedOutputs,
            (unsigned long long)s.inputs, (unsigned long long)s.inputErrors,
            (unsigned long long)s.inputsDropped, s.opens,
            (unsigned long long)model.transmittedCount(1),
            (unsigned long long)model.transmittedCount(2),
            (unsigned long long)model.hostFramesLost(1),
            (unsigned long long)model.hostFramesLost(2), model.counters(1).received,
            model.counters(2).received, (unsigned long long)model.resetCount(),
            (unsigned long long)model.watchdogResetCount(), model.led(), model.qcLedFlag(),
            model.serialNumber());
    } else {
        reply("error %s: unknown command or arguments (try help)", verb.c_str());
    }
    return true;
}

// The command line into the start-up commands: each SERIAL an add, each -c COMMAND itself.
// false after --help, which is answered here.
bool readArguments(int argc, char** argv, Emulator& emu, std::vector<std::string>* startup) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
            std::printf(
                "usage: %s [--realtime] [--unlimited-bus] [SERIAL...] [-c COMMAND]...\n"
                "Plugs in one virtual module (USB %04x:%04x) per SERIAL, runs each COMMAND, then\n"
                "reads commands from standard input until 'quit' or a signal. --realtime runs\n"
                "it at a realtime priority above the library's threads (needs the privilege).\n"
                "--unlimited-bus: the ports keep to no bit rate; frames pass as fast as they "
                "come.\n",
                argv[0], config::kUsbVendorId, config::kUsbProductId);
            printHelp();
            return false;
        }
        if (!std::strcmp(argv[i], "--realtime")) {
            // Stands in for hardware that has a processor of its own: ahead of the library's
            // realtime threads, so that it keeps up even on a machine with one processor.
            sched_param sp = {};
            sp.sched_priority = kRealtimePriority;
            if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
                std::fprintf(stderr, "talvo-emulator: no realtime priority: %s\n",
                             std::strerror(errno));
            continue;
        }
        if (!std::strcmp(argv[i], "--unlimited-bus")) {
            emu.unlimitedBus = true;
            continue;
        }
        if (!std::strcmp(argv[i], "-c") && i + 1 < argc)
            startup->push_back(argv[++i]);
        else
            startup->push_back(std::string("add ") + argv[i]);
    }
    return true;
}

// What the emulator waits for: signals, its millisecond tick, command lines and the modules'
// uhid events, in one poll.
class EventLoop {
  public:
    EventLoop(Emulator& emu, std::vector<std::string> startup)
        : emu_(emu), startup_(std::move(startup)) {}

    // The signals to take and the tick; false, said on standard error, when either is refused.
    bool open() {
        sigset_t signals;
        sigemptyset(&signals);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2})
            sigaddset(&signals, s);
        sigprocmask(SIG_BLOCK, &signals, nullptr);
        sigFd_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
        // The model's time-driven traffic falls due by the millisecond.
        timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        itimerspec period = {{0, 1000000}, {0, 1000000}};
        if (sigFd_ < 0 || timerFd_ < 0 || timerfd_settime(timerFd_, 0, &period, nullptr) != 0) {
            std::fprintf(stderr, "talvo-emulator: %s\n", std::strerror(errno));
            return false;
        }
        return true;
    }

    // Serves until a command or a signal ends it: the program's exit status.
    int serve() {
        for (;;) {
            if (!runStartup()) return 0;
            if (!poll()) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "talvo-emulator: poll: %s\n", std::strerror(errno));
                return 1;
            }
            if (fds_[0].revents && !takeSignals()) return 0;
            serveModules();
            if (fds_[1].revents) tick();
            if (fds_[2].fd >= 0 && fds_[2].revents) readInput();
            if (!runInputLines()) return 0;
        }
    }

  private:
    // Start-up commands first, one at a time like typed ones; false when one asks to quit.
    bool runStartup() {
        while (nextStartup_ < startup_.size() && !emu_.pending())
            if (!command(emu_, startup_[nextStartup_++])) return false;
        return true;
    }

    // Waits for the next events: fds_ holds the signals, the tick, standard input (-1 while
    // commands are not to be read) and each module's uhid descriptor.
    bool poll() {
        const bool readCommands = stdinOpen_ && !emu_.pending() && nextStartup_ == startup_.size();
        fds_.clear();
        fds_.push_back({sigFd_, POLLIN, 0});
        fds_.push_back({timerFd_, POLLIN, 0});
        fds_.push_back({readCommands ? STDIN_FILENO : -1, POLLIN, 0});
        for (Plugged& p : emu_.modules())
            fds_.push_back({p.device->fd(), POLLIN, 0});
        return ::poll(fds_.data(), nfds_t(fds_.size()), -1) >= 0;
    }

    // SIGUSR1 unplugs, SIGUSR2 plugs in again; the others unplug all and end: false.
    bool takeSignals() {
        signalfd_siginfo si;
        while (read(sigFd_, &si, sizeof si) == sizeof si) {
            if (si.ssi_signo == SIGUSR1) {
                emu_.unplugAll();
            } else if (si.ssi_signo == SIGUSR2) {
                emu_.replugAll();
            } else {
                emu_.modules().clear();
                return false;
            }
        }
        return true;
    }

    // Modules may have gone since the poll: serve only those polled, and by descriptor.
    void serveModules() {
        for (size_t i = 3; i < fds_.size(); ++i) {
            if (!fds_[i].revents) continue;
            for (Plugged& p : emu_.modules()) {
                if (p.device->fd() != fds_[i].fd) continue;
                // Drain what is queued: uhid keeps only a few dozen events for us.
                for (int k = 0; k < 64; ++k) {
                    pollfd one = {p.device->fd(), POLLIN, 0};
                    if (::poll(&one, 1, 0) != 1) break;
                    if (!p.device->serve()) {
                        std::fprintf(stderr, "talvo-emulator: %s: /dev/uhid failed\n",
                                     p.device->setup().serial.c_str());
                        break;
                    }
                }
            }
        }
    }

    // A millisecond or more has passed: the models' traffic, and the nodes being waited for.
    void tick() {
        uint64_t expirations;
        while (read(timerFd_, &expirations, sizeof expirations) > 0) {
        }
        const uint64_t now = nowUs();
        for (Plugged& p : emu_.modules())
            if (!p.node.empty()) p.device->advance(now);
        if (emu_.pending()) emu_.announce();
    }

    void readInput() {
        char buf[4096];
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            if (n == 0 || errno != EINTR) stdinOpen_ = false;  // serve on until a signal
        } else {
            input_.append(buf, size_t(n));
        }
    }

    // Whole lines only; while an add waits for its node, the rest waits too. false when one
    // asks to quit.
    bool runInputLines() {
        size_t nl;
        while (!emu_.pending() && (nl = input_.find('\n')) != std::string::npos) {
            std::string line = input_.substr(0, nl);
            input_.erase(0, nl + 1);
            if (!command(emu_, line)) return false;
        }
        return true;
    }

    Emulator& emu_;
    std::vector<std::string> startup_;
    size_t nextStartup_ = 0;
    int sigFd_ = -1;
    int timerFd_ = -1;
    bool stdinOpen_ = true;
    std::string input_;
    std::vector<pollfd> fds_;
};

int run(int argc, char** argv) {
    Emulator emu;
    std::vector<std::string> startup;
    if (!readArguments(argc, argv, emu, &startup)) return 0;
    EventLoop loop(emu, std::move(startup));
    if (!loop.open()) return 1;
    return loop.serve();
}

}  // namespace
}  // namespace talvo::tools

int main(int argc, char** argv) {
    return talvo::tools::run(argc, argv);
}
