// The frame path of talvo-socketcan at the module's full rate, on the host.
//
//   talvo_socketcan_bench [--quick] [--window=SECONDS]
//
// Each port of an emulated module gets a PortBridge, as in the daemon, whose descriptor is the
// master side of a pty; a thread on the slave side plays the kernel's slcan discipline: it
// writes frame lines and reads the lines the bridge writes, checking that every frame arrives
// in order. Two scenarios:
//  - out: the kernel side writes frames on port 1, one per write and each once the bridge has
//    taken the one before, as slcan does (it stops the interface's queue for each frame until
//    the pty is read); the module sends what the
//    library's transmit pacing allows (30 frames per report, a report per millisecond: 30,000
//    frames/s per module) and puts them on port 2, whose bridge hands them back to the kernel
//    side. Offered: unbounded; limit: 30,000 frames/s out, the same coming back in.
//  - the same out stream without the bridge, fed by a thread that calls the library, for
//    comparison: both figures are bound by the library's pacing on the machine at the time.
//  - in: the emulator's traffic generator makes both ports receive 168,000 frames/s each, the
//    most a report stream of 21 records per report every 125 us can carry per port; the bridges
//    write them to the kernel side. Offered: 168,000 frames/s per port.
// Figures: frames/s achieved beside the rate offered or allowed, their ratio, frames lost or out
// of order, and the CPU time of the two bridge threads per frame (the daemon's own cost; the
// library's reader and writer threads are the same for any program that uses the library).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "emulator/module.h"
#include "emulator/runner.h"
#include "frame/slots.h"
#include "platform/sim/sim.h"
#include "talvo.h"
#include "talvo_config.h"
#include "tools/socketcan/bridge.h"

namespace {

using namespace talvo;

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double threadCpu(std::thread& t) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(t.native_handle(), &clock) != 0) return 0;
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void quietLog(const std::string&) {}

// A pty: the bridge gets the master, the kernel stand-in the raw slave.
bool makePty(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY);
    if (*master < 0 || grantpt(*master) || unlockpt(*master)) return false;
    *slave = open(ptsname(*master), O_RDWR | O_NOCTTY);
    if (*slave < 0) return false;
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    fcntl(*slave, F_SETFL, fcntl(*slave, F_GETFL) | O_NONBLOCK);
    return true;
}

// Reads frame lines on one port's kernel side; checks the order from a counter in the data.
struct KernelReader {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> disorder{0};
    bool generatorFrames = false;  // data bytes 0-3: the generator's sequence number
    uint32_t expected = 0;
    bool first = true;
    std::string partial;

    void line(const std::string& l) {
        // t<3 id><dlc><data>: the sequence number is in data bytes 0-3, little-endian.
        if (l.size() < 13) {
            disorder.fetch_add(1);
            return;
        }
        uint32_t b[4];
        for (int i = 0; i < 4; ++i)
            b[i] = uint32_t(std::strtoul(l.substr(5 + 2 * i, 2).c_str(), nullptr, 16));
        const uint32_t seq = generatorFrames ? (b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)
                                             : (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
        if (!first && seq != expected) disorder.fetch_add(1);
        first = false;
        expected = seq + 1;
        frames.fetch_add(1, std::memory_order_relaxed);
    }
    void feed(const char* p, ssize_t n) {
        for (ssize_t i = 0; i < n; ++i) {
            if (p[i] == '\r') {
                line(partial);
                partial.clear();
            } else {
                partial += p[i];
            }
        }
    }
};

struct Result {
    double outRate = 0, inRate[2] = {0, 0};
    uint64_t disorder = 0;
    double bridgeCpuPerFrameUs = 0;
    double bridgeCpuShare = 0;
};

// The reference: the same module fed by a thread that calls TALVO_SetCANTxMsg directly and
// retries on a full ring, as a program without the bridge would. The bridge's out figure is
// also given against this one, which shows the pacing the machine allows at the moment.
double directOutRate(double warmup, double window) {
    char instance[32];
    static int generation = 0;
    std::snprintf(instance, sizeof instance, "7&bd%x&0&0000", ++generation);
    sim::VirtualDevice& dev = sim::addModule(0xBEEF, instance);
    auto attached =
        std::make_unique<sim::AttachedModule>(dev, sim::AttachedModule::Delivery::OwnThread);
    emu::Module& module = attached->module();
    module.setRecording(false);
    module.setBusTiming(emu::BusTiming::Unlimited);  // the USB link's ceiling, no bit rate
    TALVO_ScanDevice();
    uint16_t d = 0;
    if (TALVO_OpenDevice(&d, config::kUsbProductId, 0xBEEF) != 0) std::exit(1);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const uint8_t data[8] = {};
        while (!stop.load(std::memory_order_relaxed))
            if (TALVO_SetCANTxMsg(d, 1, 0, 0x123, 0, 8, data) == TALVO_ErrTxFull)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const uint64_t tx0 = module.transmittedCount(1);
    const double t0 = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double rate = double(module.transmittedCount(1) - tx0) / (now() - t0);
    stop.store(true);
    feeder.join();
    TALVO_CloseDevice(d);
    attached.reset();
    sim::reset();
    TALVO_ScanDevice();
    return rate;
}

Result runScenario(bool out, double warmup, double window) {
    Result r;
    static int generation = 0;
    char instance[32];
    std::snprintf(instance, sizeof instance, "7&bb%x&0&0000", ++generation);
    sim::VirtualDevice& dev = sim::addModule(0xC0FFEE, instance);
    auto attached =
        std::make_unique<sim::AttachedModule>(dev, sim::AttachedModule::Delivery::OwnThread);
    emu::Module& module = attached->module();
    module.setRecording(false);
    module.setBusTiming(emu::BusTiming::Unlimited);  // the USB link's ceiling, no bit rate
    auto clock = std::make_unique<emu::Runner>(module);

    socketcan::ModuleLink link;
    TALVO_ScanDevice();
    if (TALVO_OpenDevice(&link.device, config::kUsbProductId, 0xC0FFEE) != 0) {
        std::fprintf(stderr, "talvo_socketcan_bench: cannot open the emulated module\n");
        std::exit(1);
    }
    link.online = true;

    int master[2], slave[2];
    for (int p = 0; p < 2; ++p)
        if (!makePty(&master[p], &slave[p])) {
            std::fprintf(stderr, "talvo_socketcan_bench: no pty: %s\n", std::strerror(errno));
            std::exit(1);
        }
    std::unique_ptr<socketcan::PortBridge> bridges[2];
    std::thread bridgeThreads[2];
    std::atomic<bool> stopBridges{false}, stopKernel{false};
    for (int p = 0; p < 2; ++p) {
        bridges[p] = std::make_unique<socketcan::PortBridge>(link, uint8_t(p + 1), master[p],
                                                             "bench", quietLog);
        socketcan::PortBridge* b = bridges[p].get();
        bridgeThreads[p] = std::thread([b, &stopBridges] { b->run(stopBridges); });
    }

    KernelReader readers[2];
    readers[0].generatorFrames = readers[1].generatorFrames = !out;
    std::thread kernel([&] {
        char buffer[8192];
        while (!stopKernel.load(std::memory_order_relaxed)) {
            pollfd fds[2] = {{slave[0], POLLIN, 0}, {slave[1], POLLIN, 0}};
            ::poll(fds, 2, 10);
            for (int p = 0; p < 2; ++p)
                if (fds[p].revents & POLLIN) {
                    const ssize_t n = ::read(slave[p], buffer, sizeof buffer);
                    if (n > 0) readers[p].feed(buffer, n);
                }
        }
    });
    // The kernel's slcan discipline writes one frame per tty write and then stops the
    // interface's queue until the daemon has read it off the pty: one frame per wake-up of the
    // bridge. The stand-in does the same: it writes the next line only once the bridge has
    // taken the previous one.
    std::thread sender;
    if (out) {
        sender = std::thread([&] {
            char line[32];
            uint32_t seq = 0;
            while (!stopKernel.load(std::memory_order_relaxed)) {
                const int n = std::snprintf(line, sizeof line, "t1238%08X00000000\r", seq++);
                if (::write(slave[0], line, size_t(n)) != n) break;
                while (bridges[0]->counters().toModule.load(std::memory_order_acquire) < seq &&
                       !stopKernel.load(std::memory_order_relaxed))
                    sched_yield();
            }
        });
    }
    if (!out) {
        module.startTraffic(1, 168000);
        module.startTraffic(2, 168000);
    }

    std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
    const uint64_t tx0 = module.transmittedCount(1);
    const uint64_t in0[2] = {readers[0].frames.load(), readers[1].frames.load()};
    const double cpu0 = threadCpu(bridgeThreads[0]) + threadCpu(bridgeThreads[1]);
    const double t0 = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(window));
    const double t1 = now();
    const double cpu1 = threadCpu(bridgeThreads[0]) + threadCpu(bridgeThreads[1]);
    const uint64_t tx1 = module.transmittedCount(1);
    const uint64_t in1[2] = {readers[0].frames.load(), readers[1].frames.load()};
    const double secs = t1 - t0;
    r.outRate = double(tx1 - tx0) / secs;
    for (int p = 0; p < 2; ++p)
        r.inRate[p] = double(in1[p] - in0[p]) / secs;
    const double frames = out ? double(tx1 - tx0) + double(in1[1] - in0[1])
                              : double(in1[0] - in0[0]) + double(in1[1] - in0[1]);
    r.bridgeCpuPerFrameUs = frames > 0 ? (cpu1 - cpu0) / frames * 1e6 : 0;
    r.bridgeCpuShare = (cpu1 - cpu0) / secs;

    if (!out) {
        module.startTraffic(1, 0);
        module.startTraffic(2, 0);
    }
    stopBridges.store(true);
    for (auto& t : bridgeThreads)
        t.join();
    stopKernel.store(true);
    kernel.join();
    if (sender.joinable()) sender.join();
    r.disorder = readers[0].disorder.load() + readers[1].disorder.load();
    TALVO_CloseDevice(link.device);
    clock.reset();
    attached.reset();
    sim::reset();
    TALVO_ScanDevice();
    for (int p = 0; p < 2; ++p) {
        ::close(master[p]);
        ::close(slave[p]);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double window = 2.0, warmup = 0.3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            window = 0.5;
            warmup = 0.2;
        } else if (a.rfind("--window=", 0) == 0) {
            window = std::atof(a.c_str() + 9);
        } else {
            std::fprintf(stderr, "usage: talvo_socketcan_bench [--quick] [--window=SECONDS]\n");
            return 2;
        }
    }
    platform::install(&sim::backend());
    libraryLoad();
    const double direct = directOutRate(warmup, window);
    const Result o = runScenario(true, warmup, window);
    const Result in = runScenario(false, warmup, window);
    libraryUnload();

    std::printf(
        "\ntalvo-socketcan bridge: emulated module (unlimited bus: no bit rate) <-> PortBridge "
        "<-> pty (slcan), %.1f s windows\n",
        window);
    std::printf("%-52s %12s %12s %7s\n", "figure", "value", "limit", "ratio");
    auto row = [](const char* label, double v, double limit, const char* unit) {
        std::printf("%-52s %10.0f %s %10.0f %s %6.3f\n", label, v, unit, limit, unit, v / limit);
    };
    row("out: kernel -> module, port 1 (frames/s)", o.outRate, 30000, "");
    row("out: the same frames back to the kernel, port 2", o.inRate[1], 30000, "");
    row("out without the bridge (library fed directly)", direct, 30000, "");
    row("out through the bridge / without it", o.outRate, direct, "");
    row("in: module -> kernel, port 1 (168,000 offered)", in.inRate[0], 168000, "");
    row("in: module -> kernel, port 2 (168,000 offered)", in.inRate[1], 168000, "");
    std::printf("%-52s %10.2f us\n", "out: bridge CPU per frame (both directions)",
                o.bridgeCpuPerFrameUs);
    std::printf("%-52s %10.2f us\n", "in: bridge CPU per frame", in.bridgeCpuPerFrameUs);
    std::printf("%-52s %10.1f %%\n", "out: bridge threads' share of one core",
                o.bridgeCpuShare * 100);
    std::printf("%-52s %10.1f %%\n", "in: bridge threads' share of one core",
                in.bridgeCpuShare * 100);
    std::printf("%-52s %10llu\n", "frames out of order or malformed (goal 0)",
                (unsigned long long)(o.disorder + in.disorder));
    std::printf(
        "{\"socketcan_out_fps\": %.0f, \"socketcan_out_back_fps\": %.0f, "
        "\"socketcan_in_fps\": [%.0f, %.0f], \"socketcan_direct_out_fps\": %.0f, "
        "\"socketcan_out_cpu_us_per_frame\": %.3f, "
        "\"socketcan_in_cpu_us_per_frame\": %.3f, \"socketcan_disorder\": %llu}\n",
        o.outRate, o.inRate[1], in.inRate[0], in.inRate[1], direct, o.bridgeCpuPerFrameUs,
        in.bridgeCpuPerFrameUs, (unsigned long long)(o.disorder + in.disorder));
    return 0;
}
