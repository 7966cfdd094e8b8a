// What the benchmark's scenarios share: the figures they produce, the rig of emulated modules they
// run against, and the clocks they measure CPU with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator/module.h"
#include "platform/sim/sim.h"

namespace benchmark {
class State;
}

namespace talvo::bench {

// How a figure relates to its limit. The ratio printed is always value / limit.
enum class LimitKind {
    Ceiling,  // the protocol allows no more: a ratio of 1 is the best there is
    Floor,    // the protocol allows no less: a ratio of 1 is the best there is
    Budget,   // a resource (a processor core, a per-frame time slice): below 1 fits
    Zero,     // the goal is none at all; no ratio
};

struct Figure {
    std::string key;    // stable name in the JSON
    std::string label;  // what the table says
    int devices;        // open devices during the measurement; 0: not a device-count figure
    double value;
    std::string unit;
    double limit;
    LimitKind kind;
    std::string note;  // what the limit is
};

struct Options {
    double windowSeconds = 2.0;  // each steady-state measurement
    double warmupSeconds = 0.3;
    int sequentialExchanges = 2000;
    double perCallMinSeconds = 0.5;
    std::vector<int> deviceCounts = {1, 2, 4, 8};
};

// N emulated modules on the simulated platform, scanned and opened through the library, their
// buses unlimited (emu::BusTiming::Unlimited: no bit rate), with the real stack's limits: each
// device holds at most 64 undelivered input reports, as the kernel does per hidraw reader, and its
// writes block for writeTimeNs +- 50 %, as a hidraw write blocks for the USB transfer.
class Rig {
  public:
    // `delivery`: how the modules take the written reports. The TX figures give the modules
    // threads of their own, so that a write costs only its modelled transfer; the others keep
    // the module inside the write, which answers a request as soon as it can be answered.
    explicit Rig(int count, int64_t writeTimeNs = 0,
                 sim::AttachedModule::Delivery delivery = sim::AttachedModule::Delivery::InWrite);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    int size() const { return int(numbers_.size()); }
    uint16_t device(int i) const { return numbers_[i]; }
    emu::Module& module(int i) { return attached_[i]->module(); }
    sim::VirtualDevice& virtualDevice(int i) { return attached_[i]->device(); }
    // Processor time of the modules' own threads so far, in seconds.
    double moduleCpuSeconds() const {
        double s = 0;
        for (const auto& a : attached_)
            s += a->threadCpuSeconds();
        return s;
    }
    bool ok() const { return ok_; }

  private:
    std::vector<std::unique_ptr<sim::AttachedModule>> attached_;
    std::vector<uint16_t> numbers_;
    bool ok_ = true;
};

// Fills port 1's receive ring of open device `d` to the brim through the reader's own path, with
// stream payloads of 21 eight-byte frames; returns the frames the ring then holds.
uint32_t fillReceiveRing(uint16_t d);

// A Google Benchmark function, under the name its figure is looked up by.
struct Microbenchmark {
    const char* name;
    void (*run)(benchmark::State&);
};
// Runs each for at least minSeconds; returns one iteration's real time in ns by name (one that
// ended in an error has none).
std::map<std::string, double> runMicrobenchmarks(const std::vector<Microbenchmark>& cases,
                                                 double minSeconds);

// CPU time of the whole process, user and system, in seconds.
double processCpuSeconds();
// CPU time one thread has used so far, read from any thread, in seconds.
double threadCpuSeconds(std::thread& thread);
double sumThreadCpuSeconds(std::vector<std::thread>& threads);
double nowSeconds();  // steady clock
void sleepSeconds(double s);

// The scenarios; each appends its figures.
void runTxThroughput(const Options& o, int devices, bool bothPorts, int64_t writeTimeNs,
                     std::vector<Figure>& out);
void runRxAbsorption(const Options& o, int devices, std::vector<Figure>& out);
void runExchanges(const Options& o, int devices, std::vector<Figure>& out);
void runIdle(const Options& o, int devices, std::vector<Figure>& out);
void runPerCallCosts(const Options& o, std::vector<Figure>& out);
// The extension calls (extension_bench.cpp): wake-up latency and batch take cost.
void runExtensions(const Options& o, std::vector<Figure>& out);
void runDbcDecode(const Options& o, std::vector<Figure>& out);

// The protocol's limits.
constexpr double kTxFramesPerSecond = 30000;   // 30 frames a report, a report a millisecond
constexpr double kRxFramesPerSecond = 168000;  // 21 records a report at 8,000 reports/s
constexpr double kRxReportsPerSecond = 8000;   // USB high speed: one report a microframe
constexpr double kExchangesPerSecond = 1000;   // one request report a millisecond
constexpr double kReportSpacingMs = 1.0;
// The modelled write times of the TX rows, in ns: a full-speed-like short write, and a
// high-speed interrupt transfer's typical range.
constexpr int64_t kWriteTimesNs[] = {20000, 125000, 250000};
// Goals beyond the protocol's limits.
constexpr double kIdleCoresPerDevice = 0.001;
constexpr double kPutOnIdleMs = 0.1;          // p99, put to the write's start
constexpr double kIdleExchangeExtraMs = 0.2;  // beyond the module's own time

}  // namespace talvo::bench
