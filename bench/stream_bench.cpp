// Frame streaming in both directions, and the cost of devices that do nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench.h"
#include "emulator/runner.h"
#include "talvo.h"
#include "transport/packet.h"

namespace talvo::bench {
namespace {

std::string plural(int n, const char* one, const char* many) {
    return n == 1 ? one : many;
}

// ---- TX ---------------------------------------------------------------------------------------

// What one module has seen of the host's frames. Written by the module's observer, which runs
// on the module's own thread under the module's lock; read by the measuring thread.
struct TxArrivals {
    std::atomic<uint64_t> arrived[2] = {0, 0};
    std::atomic<uint64_t> outOfOrder{0};
    uint32_t next[2] = {0, 0};  // observer only
};

// Every frame carries its port's put sequence number in data bytes 0-3, so the module side can
// tell a lost frame from a reordered or doubled one.
void watchTx(emu::Module& m, TxArrivals* a) {
    m.setRecording(false);
    m.setObserver([a](const uint8_t* r, size_t n) {
        if (n < kPacketHeaderSize || r[0] != kStream) return;
        uint16_t code = rd16(r + 2);
        if (code > 1) return;
        size_t length = std::min<size_t>(rd16(r + 4), n - kPacketHeaderSize);
        for (size_t off = 0; off + 16 <= length; off += 16) {
            uint32_t seq = rd32(r + kPacketHeaderSize + off + 8);
            if (seq != a->next[code]) a->outOfOrder.fetch_add(1, std::memory_order_relaxed);
            a->next[code] = seq + 1;
            a->arrived[code].fetch_add(1, std::memory_order_relaxed);
        }
    });
}

struct Feeder {
    std::atomic<uint64_t> accepted[2] = {0, 0};
    std::atomic<uint64_t> otherStatus{0};
};

// Keeps the ports' transmit rings full. On 0x10103 it puts again after a millisecond: the ring
// holds more than 4 ms of frames at the ceiling, so the pause never lets it run dry, and the
// process's CPU figure stays the library's rather than a retry loop's.
void feed(uint16_t d, bool bothPorts, const std::atomic<bool>& stop, Feeder& f) {
    uint32_t seq[2] = {0, 0};
    const int ports = bothPorts ? 2 : 1;
    while (!stop.load(std::memory_order_relaxed)) {
        bool stored = false;
        for (int p = 0; p < ports; ++p) {
            uint8_t data[8];
            wr32(data, seq[p]);
            wr32(data + 4, ~seq[p]);
            uint32_t st = TALVO_SetCANTxMsg(d, uint8_t(p + 1), 0, 0x123, 0, 8, data);
            if (st == 0) {
                ++seq[p];
                f.accepted[p].fetch_add(1, std::memory_order_relaxed);
                stored = true;
            } else if (st != TALVO_ErrTxFull) {
                f.otherStatus.fetch_add(1, std::memory_order_relaxed);
            }
        }
        if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The emulated bus loops every frame back to the other port; a white list that is on and empty
// makes that port drop them, so the TX figures are not mixed with receive work.
bool silenceReceiver(uint16_t d, uint8_t port) {
    const uint32_t none[1] = {0};
    return TALVO_SetCANWhiteListCANID(d, port, 0, none) == 0 &&
           TALVO_SetCANWhiteListMode(d, port, 1) == 0;
}

uint64_t totalArrived(std::vector<std::unique_ptr<TxArrivals>>& a) {
    uint64_t n = 0;
    for (auto& x : a)
        n += x->arrived[0].load() + x->arrived[1].load();
    return n;
}

// ---- RX ---------------------------------------------------------------------------------------

constexpr uint32_t kRecordsPerPacket = 21;
constexpr double kPacketsPerPortPerSecond = kRxReportsPerSecond / 2;

// Streams full 21-record packets on both ports, 4,000 a second each, on a schedule: a tick that
// comes late sends what fell due since, so the rate holds over the window.
void pace(emu::Module& m, const std::atomic<bool>& stop, std::atomic<uint64_t>& framesSent) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto next = start;
    uint64_t sent = 0;  // packets per port
    while (!stop.load(std::memory_order_relaxed)) {
        double elapsed = std::chrono::duration<double>(clock::now() - start).count();
        auto due = uint64_t(elapsed * kPacketsPerPortPerSecond);
        for (; sent < due; ++sent) {
            m.streamFrames(1, kRecordsPerPacket);
            m.streamFrames(2, kRecordsPerPacket);
            framesSent.fetch_add(2 * kRecordsPerPacket, std::memory_order_relaxed);
        }
        next += std::chrono::microseconds(250);
        std::this_thread::sleep_until(next);
    }
}

struct Drain {
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> gaps{0};     // frames missing between two taken ones
    std::atomic<uint64_t> corrupt{0};  // reordered, doubled or damaged
};

// Takes from both ports in turn; sleeps a millisecond when both are empty. The generator's
// sequence number in data bytes 0-3 (its complement in 4-7) shows every frame dropped or damaged.
void drain(uint16_t d, const std::atomic<bool>& stop, Drain& r) {
    uint32_t next[2] = {0, 0};
    while (!stop.load(std::memory_order_relaxed)) {
        bool took = false;
        for (int p = 0; p < 2; ++p) {
            for (int k = 0; k < 256; ++k) {
                uint8_t hi, ext, rtr, dlc, data[8];
                uint32_t id, t1, t2;
                uint32_t st = TALVO_GetCANRxMsg(d, uint8_t(p + 1), &hi, &ext, &id, &rtr, &dlc, data,
                                                &t1, &t2);
                if (st != 0) break;
                uint32_t seq = rd32(data);
                if (seq > next[p])
                    r.gaps.fetch_add(seq - next[p], std::memory_order_relaxed);
                else if (seq < next[p])
                    r.corrupt.fetch_add(1, std::memory_order_relaxed);
                if (rd32(data + 4) != ~seq || dlc != 8)
                    r.corrupt.fetch_add(1, std::memory_order_relaxed);
                next[p] = seq + 1;
                r.taken.fetch_add(1, std::memory_order_relaxed);
                took = true;
            }
        }
        if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Arrival spacing over every report a device has seen, and the median gap of those that arrived
// in [from, to] (steady-clock seconds, the simulated counter's clock).
struct Spacing {
    double minMs = 1e9;
    double medianMs = 0;
};

Spacing arrivalSpacing(Rig& rig, double from, double to) {
    Spacing sp;
    std::vector<double> gaps;
    for (int i = 0; i < rig.size(); ++i) {
        std::vector<sim::WrittenReport> w = rig.virtualDevice(i).writes();
        for (size_t k = 1; k < w.size(); ++k) {
            double gap = double(w[k].time - w[k - 1].time) * 1e-6;
            sp.minMs = std::min(sp.minMs, gap);
            double at = double(w[k].time) * 1e-9;
            if (at >= from && at <= to) gaps.push_back(gap);
        }
    }
    if (!gaps.empty()) {
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        sp.medianMs = gaps[gaps.size() / 2];
    }
    return sp;
}

}  // namespace

void runTxThroughput(const Options& o, int n, bool bothPorts, int64_t writeTimeNs,
                     std::vector<Figure>& out) {
    const int writeUs = int(writeTimeNs / 1000);
    std::fprintf(stderr, "  TX, %s fed, %d us writes, %d %s\n", bothPorts ? "both ports" : "port 1",
                 writeUs, n, plural(n, "device", "devices").c_str());
    Rig rig(n, writeTimeNs, sim::AttachedModule::Delivery::OwnThread);
    if (!rig.ok()) return;
    std::vector<std::unique_ptr<TxArrivals>> arrivals;
    std::vector<std::unique_ptr<Feeder>> feeders;
    for (int i = 0; i < n; ++i) {
        if (!silenceReceiver(rig.device(i), 2) || (bothPorts && !silenceReceiver(rig.device(i), 1)))
            std::fprintf(stderr, "talvo_bench: could not configure device %d\n", i);
        arrivals.push_back(std::make_unique<TxArrivals>());
        feeders.push_back(std::make_unique<Feeder>());
        watchTx(rig.module(i), arrivals.back().get());
    }
    for (int i = 0; i < n; ++i)
        rig.virtualDevice(i).clearWrites();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back(feed, rig.device(i), bothPorts, std::cref(stop),
                             std::ref(*feeders[i]));

    sleepSeconds(o.warmupSeconds);
    double t0 = nowSeconds(), cpu0 = processCpuSeconds(), app0 = sumThreadCpuSeconds(threads);
    double mod0 = rig.moduleCpuSeconds();
    double wire0 = sim::modelledWriteCpuSeconds();
    uint64_t a0 = totalArrived(arrivals);
    sleepSeconds(o.windowSeconds);
    double t1 = nowSeconds(), cpu1 = processCpuSeconds(), app1 = sumThreadCpuSeconds(threads);
    double mod1 = rig.moduleCpuSeconds();
    double wire1 = sim::modelledWriteCpuSeconds();
    uint64_t a1 = totalArrived(arrivals);

    stop = true;
    for (auto& t : threads)
        t.join();
    uint64_t accepted = 0, other = 0, outOfOrder = 0;
    for (auto& f : feeders) {
        accepted += f->accepted[0] + f->accepted[1];
        other += f->otherStatus;
    }
    // What is still in the rings goes out within a few milliseconds.
    for (int i = 0; i < 500 && totalArrived(arrivals) < accepted; ++i)
        sleepSeconds(0.002);
    uint64_t arrived = totalArrived(arrivals);
    for (int i = 0; i < n; ++i)
        rig.module(i).setObserver(nullptr);
    for (auto& a : arrivals)
        outOfOrder += a->outOfOrder;
    Spacing spacing = arrivalSpacing(rig, t0, t1);

    double seconds = t1 - t0;
    // The simulated write spins through its modelled time, which a real write sleeps in the
    // kernel: that is not the library's.
    double wire = wire1 - wire0;
    const std::string what =
        std::string(bothPorts ? "tx.both" : "tx.port1") + ".w" + std::to_string(writeUs);
    const std::string label = std::string(bothPorts ? "TX, both ports" : "TX, port 1") + ", " +
                              std::to_string(writeUs) + " us writes";
    out.push_back({what + ".frames_per_s", label + ": frames/s per device", n,
                   double(a1 - a0) / seconds / n, "frames/s", kTxFramesPerSecond,
                   LimitKind::Ceiling, "30 frames a report, a report a ms"});
    // No pacing can do better than 1 ms + (mean - shortest write) per report when each write's
    // time is known only once it has returned: the next must be started as if it were the
    // shortest, and arrives as late as it really takes.
    const double spreadMs = 0.5 * double(writeTimeNs) * 1e-6;  // the write time is t +- 50 %
    out.push_back({what + ".frames_per_s_of_bound", label + ": of the spread's bound", n,
                   double(a1 - a0) / seconds / n, "frames/s",
                   kTxFramesPerSecond / (1 + spreadMs / kReportSpacingMs), LimitKind::Ceiling,
                   "30 frames a report, a report per 1 ms + (mean - shortest write)"});
    out.push_back({what + ".min_spacing_ms", label + ": least arrival gap", n, spacing.minMs, "ms",
                   kReportSpacingMs, LimitKind::Floor,
                   "the device's arrival timestamps; below 1 is a fault"});
    out.push_back({what + ".median_spacing_ms", label + ": median arrival gap", n, spacing.medianMs,
                   "ms", kReportSpacingMs, LimitKind::Floor, "the device's arrival timestamps"});
    out.push_back({what + ".lost", label + ": frames lost", n,
                   double(accepted > arrived ? accepted - arrived : 0), "frames", 0,
                   LimitKind::Zero, "accepted, never arrived"});
    out.push_back({what + ".misordered", label + ": frames out of order", n, double(outOfOrder),
                   "frames", 0, LimitKind::Zero, "reordered or doubled"});
    if (other)
        out.push_back({what + ".unexpected_status", label + ": puts with another status", n,
                       double(other), "calls", 0, LimitKind::Zero, "neither 0 nor 0x10103"});
    if (!bothPorts) {
        const std::string w = ".w" + std::to_string(writeUs);
        const std::string l = ", " + std::to_string(writeUs) + " us writes";
        out.push_back({"cpu.tx_stream" + w, "CPU, full TX stream on port 1" + l, n,
                       (cpu1 - cpu0 - wire) / seconds, "cores", 1, LimitKind::Budget,
                       "one core; modelled write time left out"});
        out.push_back({"cpu.tx_stream_library" + w, "CPU, full TX stream, library threads" + l, n,
                       ((cpu1 - cpu0 - wire) - (app1 - app0) - (mod1 - mod0)) / seconds, "cores", 1,
                       LimitKind::Budget, "one core; modelled write time left out"});
    }
}

void runRxAbsorption(const Options& o, int n, std::vector<Figure>& out) {
    std::fprintf(stderr, "  RX, %d %s\n", n, plural(n, "device", "devices").c_str());
    Rig rig(n);
    if (!rig.ok()) return;
    std::vector<std::unique_ptr<Drain>> drains;
    std::vector<std::atomic<uint64_t>> sent(n);
    for (auto& s : sent)
        s = 0;
    std::atomic<bool> stopPacer{false}, stopDrain{false};
    std::vector<std::thread> drainers, pacers;
    for (int i = 0; i < n; ++i) {
        drains.push_back(std::make_unique<Drain>());
        drainers.emplace_back(drain, rig.device(i), std::cref(stopDrain), std::ref(*drains[i]));
    }
    for (int i = 0; i < n; ++i)
        pacers.emplace_back(pace, std::ref(rig.module(i)), std::cref(stopPacer), std::ref(sent[i]));

    auto taken = [&] {
        uint64_t t = 0;
        for (auto& d : drains)
            t += d->taken;
        return t;
    };
    auto streamed = [&] {
        uint64_t t = 0;
        for (auto& x : sent)
            t += x;
        return t;
    };
    sleepSeconds(o.warmupSeconds);
    double t0 = nowSeconds(), cpu0 = processCpuSeconds();
    double pace0 = sumThreadCpuSeconds(pacers), app0 = sumThreadCpuSeconds(drainers);
    uint64_t k0 = taken(), s0 = streamed();
    sleepSeconds(o.windowSeconds);
    double t1 = nowSeconds(), cpu1 = processCpuSeconds();
    double pace1 = sumThreadCpuSeconds(pacers), app1 = sumThreadCpuSeconds(drainers);
    uint64_t k1 = taken(), s1 = streamed();

    stopPacer = true;
    for (auto& t : pacers)
        t.join();
    uint64_t offered = 0;
    for (auto& s : sent)
        offered += s;
    // Whatever is still on its way is taken before the count: a late frame is not a lost one.
    uint64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = taken();
        if (now >= offered || (i > 50 && now == last)) break;
        last = now;
        sleepSeconds(0.005);
    }
    stopDrain = true;
    for (auto& t : drainers)
        t.join();
    uint64_t corrupt = 0, got = taken(), kernelDropped = 0;
    for (auto& d : drains)
        corrupt += d->corrupt;
    for (int i = 0; i < n; ++i)
        kernelDropped += rig.virtualDevice(i).inputDropped() * kRecordsPerPacket;
    uint64_t lost = offered > got ? offered - got : 0;
    // What the kernel's buffer did not drop and still never reached the application, the
    // library dropped: its receive ring was full.
    uint64_t ringDropped = lost > kernelDropped ? lost - kernelDropped : 0;

    double seconds = t1 - t0;
    double mframes = double(k1 - k0) / 1e6;
    const double coreAtCeiling = 1e6 / kRxFramesPerSecond;  // CPU s per Mframe that fill a core
    out.push_back({"rx.offered_per_s", "RX: frames/s offered per device", n,
                   double(s1 - s0) / seconds / n, "frames/s", kRxFramesPerSecond,
                   LimitKind::Ceiling, "21 records a report, 8,000 reports/s"});
    out.push_back({"rx.frames_per_s", "RX: frames/s taken per device", n,
                   double(k1 - k0) / seconds / n, "frames/s", kRxFramesPerSecond,
                   LimitKind::Ceiling, "21 records a report, 8,000 reports/s"});
    out.push_back({"rx.dropped", "RX: frames dropped", n, double(lost), "frames", 0,
                   LimitKind::Zero, "streamed, never taken"});
    out.push_back({"rx.dropped_kernel", "RX: dropped, 64-report kernel buffer full", n,
                   double(kernelDropped), "frames", 0, LimitKind::Zero,
                   "the reader fell more than 64 reports behind"});
    out.push_back({"rx.dropped_ring", "RX: dropped, receive ring full", n, double(ringDropped),
                   "frames", 0, LimitKind::Zero, "the application fell behind"});
    out.push_back({"rx.corrupt", "RX: frames damaged or out of order", n, double(corrupt), "frames",
                   0, LimitKind::Zero, ""});
    out.push_back({"rx.cpu_per_mframe", "RX: process CPU per million frames", n,
                   mframes > 0 ? (cpu1 - cpu0) / mframes : 0, "s", coreAtCeiling, LimitKind::Budget,
                   "a core at the ceiling"});
    out.push_back({"rx.cpu_per_mframe_library", "RX: library threads' CPU per million frames", n,
                   mframes > 0 ? ((cpu1 - cpu0) - (pace1 - pace0) - (app1 - app0)) / mframes : 0,
                   "s", coreAtCeiling, LimitKind::Budget, "a core at the ceiling"});
}

void runIdle(const Options& o, int n, std::vector<Figure>& out) {
    if (n == 1) {
        // The clock of an emulated module with nothing to do, as in every process that loads
        // libtalvo-emulated or runs talvo --virtual: it sleeps until something falls due.
        std::fprintf(stderr, "  idle emulated module's clock\n");
        emu::Module module(nullptr);
        emu::Runner clock(module);
        sleepSeconds(o.warmupSeconds);
        double t0 = nowSeconds(), cpu0 = processCpuSeconds();
        sleepSeconds(o.windowSeconds);
        double t1 = nowSeconds(), cpu1 = processCpuSeconds();
        out.push_back({"cpu.idle_emulator_clock", "CPU, an idle emulated module's clock", 0,
                       (cpu1 - cpu0) / (t1 - t0), "cores", kIdleCoresPerDevice, LimitKind::Budget,
                       "0.001 of a core"});
    }
    std::fprintf(stderr, "  idle, %d %s\n", n, plural(n, "device", "devices").c_str());
    Rig rig(n);
    if (!rig.ok()) return;
    sleepSeconds(o.warmupSeconds);
    double t0 = nowSeconds(), cpu0 = processCpuSeconds();
    sleepSeconds(o.windowSeconds);
    double t1 = nowSeconds(), cpu1 = processCpuSeconds();
    out.push_back({"cpu.idle", "CPU, open idle devices", n, (cpu1 - cpu0) / (t1 - t0), "cores",
                   kIdleCoresPerDevice * n, LimitKind::Budget, "0.001 of a core a device"});

    // One frame put on an idle device, every 4 ms (the writer has long gone to sleep by then):
    // the time from the put to the start of its write, on device 0 while the others idle.
    const platform::Backend& os = sim::backend();
    sim::VirtualDevice& dev = rig.virtualDevice(0);
    const int probes = std::max(50, int(o.windowSeconds * 100));
    std::vector<double> latencies;
    for (int k = 0; k < probes; ++k) {
        sleepSeconds(0.004);
        dev.clearWrites();
        const uint8_t data[8] = {};
        int64_t put = os.perfCounter();
        if (TALVO_SetCANTxMsg(rig.device(0), 1, 0, 0x100, 0, 8, data) != 0) continue;
        if (!dev.waitForWrites(1, 1000)) continue;
        latencies.push_back(double(dev.writes()[0].started - put) * 1e-6);
    }
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) {
        return latencies.empty() ? 0 : latencies[size_t(q * double(latencies.size() - 1))];
    };
    out.push_back({"idle.put_latency_p50_ms", "Put on an idle device: to its write, median", n,
                   at(0.5), "ms", kPutOnIdleMs, LimitKind::Budget, "100 us"});
    out.push_back({"idle.put_latency_p99_ms", "Put on an idle device: to its write, p99", n,
                   at(0.99), "ms", kPutOnIdleMs, LimitKind::Budget, "100 us"});
}

}  // namespace talvo::bench
