// Request/reply exchanges against modules that answer at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench.h"
#include "platform/sim/sim.h"
#include "talvo.h"

namespace talvo::bench {

void runExchanges(const Options& o, int n, std::vector<Figure>& out) {
    std::fprintf(stderr, "  exchanges, %d device%s\n", n, n == 1 ? "" : "s");
    Rig rig(n);
    if (!rig.ok()) return;
    using clock = std::chrono::steady_clock;

    // Sequential: one thread per device, each call starting when the previous one returned.
    std::vector<std::vector<double>> latencies(n);
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            latencies[i].reserve(size_t(o.sequentialExchanges));
            for (int k = 0; k < o.sequentialExchanges; ++k) {
                uint16_t fw = 0;
                auto t0 = clock::now();
                uint32_t st = TALVO_GetFwVer(rig.device(i), &fw);
                auto t1 = clock::now();
                if (st != 0 || fw != emu::kDefaultFirmwareVersion) failures++;
                latencies[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
        });
    }
    for (auto& t : threads)
        t.join();
    threads.clear();
    std::vector<double> all;
    for (auto& l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all.empty() ? 0 : all[size_t(q * double(all.size() - 1))]; };

    const std::string floor = "reports 1 ms apart";
    out.push_back({"exchange.median_ms", "Exchange, sequential: median", n, at(0.5), "ms",
                   kReportSpacingMs, LimitKind::Floor, floor});
    out.push_back({"exchange.p99_ms", "Exchange, sequential: p99", n, at(0.99), "ms",
                   kReportSpacingMs, LimitKind::Floor, floor});
    out.push_back({"exchange.max_ms", "Exchange, sequential: max", n, all.empty() ? 0 : all.back(),
                   "ms", kReportSpacingMs, LimitKind::Floor, floor});

    // One exchange on device 0 every 4 ms, after its writer has gone to sleep: the request
    // should leave at once. The emulated module answers within microseconds, inside the write,
    // so nearly all of it is the library's: waking the writer, the write, the reader's
    // hand-over to the exchange.
    {
        const platform::Backend& os = sim::backend();
        std::vector<double> idle;
        const int probes = std::max(50, o.sequentialExchanges / 10);
        for (int k = 0; k < probes; ++k) {
            sleepSeconds(0.004);
            uint16_t fw = 0;
            int64_t s0 = os.perfCounter();
            uint32_t st = TALVO_GetFwVer(rig.device(0), &fw);
            int64_t s1 = os.perfCounter();
            if (st != 0) {
                failures++;
                continue;
            }
            idle.push_back(double(s1 - s0) * 1e-6);
        }
        std::sort(idle.begin(), idle.end());
        double median = idle.empty() ? 0 : idle[idle.size() / 2];
        out.push_back({"exchange.idle_median_ms", "Exchange on an idle device: median", n, median,
                       "ms", kIdleExchangeExtraMs, LimitKind::Budget,
                       "0.2 ms; the module answers within microseconds"});
    }

    // Eight threads on every device, for the window: how many exchanges a device completes.
    std::atomic<bool> stop{false};
    std::vector<std::atomic<uint64_t>> done(n);
    for (auto& d : done)
        d = 0;
    for (int i = 0; i < n; ++i)
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, i] {
                while (!stop.load(std::memory_order_relaxed)) {
                    uint16_t fw = 0;
                    if (TALVO_GetFwVer(rig.device(i), &fw) != 0) failures++;
                    done[i]++;
                }
            });
    sleepSeconds(o.warmupSeconds);
    uint64_t c0 = 0, c1 = 0;
    for (auto& d : done)
        c0 += d;
    double t0 = nowSeconds();
    sleepSeconds(o.windowSeconds);
    double t1 = nowSeconds();
    for (auto& d : done)
        c1 += d;
    stop = true;
    for (auto& t : threads)
        t.join();

    out.push_back({"exchange.threads8_per_s", "Exchange, 8 threads a device: calls/s per device", n,
                   double(c1 - c0) / (t1 - t0) / n, "calls/s", kExchangesPerSecond,
                   LimitKind::Ceiling, "one request report a ms"});
    out.push_back({"exchange.failed", "Exchange: calls that failed", n, double(failures), "calls",
                   0, LimitKind::Zero, "status not 0, or a wrong version"});
}

}  // namespace talvo::bench
