/*
 * Sets up emulated modules as open devices for the benchmarks and holds the measuring helpers they
 * share. Constructing a rig adds the modules to the simulated system, scans, then opens each one
 * by its serial number; the destructor closes, detaches, resets and scans again. The CPU and clock
 * helpers return running totals, so callers take one reading before a window and one after it and
 * subtract.
 */
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>

#include "bench.h"
#include "stream/receive.h"
#include "talvo.h"
#include "talvo_config.h"
#include "transport/packet.h"

namespace talvo::bench {

Rig::Rig(int count, int64_t writeTimeNs, sim::AttachedModule::Delivery delivery) {
    // Every rig gets new device paths: the library would carry an entry with a known path over
    // from the previous scan, with the serial number it read back then.
    static int generation = 0;
    ++generation;
    std::vector<uint32_t> serials;
    for (int i = 0; i < count; ++i) {
        char instance[40];
        // The generation and index go in as hex: the second rig's first module gets 7&b2&0&0000.
        // The serials below start at 0xB000 in every rig, so only the path tells generations
        // apart.
        std::snprintf(instance, sizeof instance, "7&b%x&0&%04x", generation, i);
        uint32_t s = 0xB000 + uint32_t(i);
        sim::VirtualDevice& dev = sim::addModule(s, instance);
        dev.setInputLimit(sim::kKernelInputReports);
        dev.setWriteTime(writeTimeNs, 0.5);
        attached_.push_back(std::make_unique<sim::AttachedModule>(dev, delivery));
        // The host side at the USB link's ceiling, which no CAN bus carries.
        attached_.back()->module().setBusTiming(emu::BusTiming::Unlimited);
        serials.push_back(s);
    }
    if (TALVO_ScanDevice() != 0) ok_ = false;
    for (uint32_t s : serials) {
        uint16_t d = 0;
        // A module that fails to open is skipped, which leaves numbers_ shorter than attached_ and
        // their indices out of step; the rig is usable only while ok_ holds.
        if (TALVO_OpenDevice(&d, config::kUsbProductId, s) != 0) {
            ok_ = false;
            continue;
        }
        numbers_.push_back(d);
    }
    if (!ok_) std::fprintf(stderr, "talvo_bench: could not open %d emulated modules\n", count);
}

Rig::~Rig() {
    // Threads first: a write in progress may still be delivering to a module.
    for (uint16_t d : numbers_)
        TALVO_CloseDevice(d);
    attached_.clear();
    sim::reset();
    TALVO_ScanDevice();
}

// Pushes packets of 21 records of 24 bytes (504 bytes) straight into port 1's receive path until
// the count stops rising, which is taken as full. Nothing else may take from the ring meanwhile.
uint32_t fillReceiveRing(uint16_t d) {
    uint8_t payload[21 * 24] = {};
    for (int r = 0; r < 21; ++r) {
        wr32(payload + 24 * r, 0x100);
        wr32(payload + 24 * r + 4, 8);
    }
    uint32_t n = 0;
    TALVO_GetCANRxMsgCount(d, 1, &n);
    for (;;) {
        const uint32_t before = n;
        receiveStream(d, 1, payload, sizeof payload);
        TALVO_GetCANRxMsgCount(d, 1, &n);
        if (n == before) return n;
    }
}

namespace {

class Collector : public benchmark::BenchmarkReporter {
  public:
    std::map<std::string, double> ns;
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregate and failed runs are left out, so a failed case has no entry. The function name
        // lacks the min_time suffix, so it matches the name the case was registered with.
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
};

}  // namespace

std::map<std::string, double> runMicrobenchmarks(const std::vector<Microbenchmark>& cases,
                                                 double minSeconds) {
    // A fixed argument list keeps the program's own options away from the benchmark library's
    // parser.
    int argc = 1;
    char name[] = "talvo_bench";
    char* argv[] = {name, nullptr};
    benchmark::Initialize(&argc, argv);
    for (const Microbenchmark& m : cases)
        benchmark::RegisterBenchmark(m.name, m.run)
            ->MinTime(minSeconds)
            ->Unit(benchmark::kNanosecond);
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    // The registry is global; without this a second call would run these cases again.
    benchmark::ClearRegisteredBenchmarks();
    return c.ns;
}

double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// Needs a thread not yet joined, as its handle is invalid afterwards. A failed reading counts as
// 0.
double threadCpuSeconds(std::thread& thread) {
    clockid_t clock;
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
    if (clock_gettime(clock, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double sumThreadCpuSeconds(std::vector<std::thread>& threads) {
    double sum = 0;
    for (std::thread& t : threads)
        sum += threadCpuSeconds(t);
    return sum;
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleepSeconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace talvo::bench
