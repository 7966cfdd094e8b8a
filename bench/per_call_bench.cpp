// The cost of one frame call, from Google Benchmark, on an open device whose threads run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench.h"
#include "frame/slots.h"
#include "stream/receive.h"
#include "talvo.h"
#include "transport/packet.h"

namespace talvo::bench {
namespace {

uint16_t g_device = 0;

// Fills port 1's receive ring to the brim with 21-record payloads, as the reader would.
void fillReceiveRing() {
    uint8_t payload[21 * 24] = {};
    for (int r = 0; r < 21; ++r) {
        wr32(payload + 24 * r, 0x100);
        wr32(payload + 24 * r + 4, 8);
    }
    for (;;) {
        uint32_t before;
        {
            std::lock_guard lock(g_buffers[g_device].rxLock[0]);
            before = g_buffers[g_device].rx[0].used;
        }
        receiveStream(g_device, 1, payload, sizeof payload);
        std::lock_guard lock(g_buffers[g_device].rxLock[0]);
        if (g_buffers[g_device].rx[0].used == before) return;
    }
}

void takeWithRecordWaiting(benchmark::State& state) {
    uint8_t hi, ext, rtr, dlc, data[8];
    uint32_t id, t1, t2;
    for (auto _ : state) {
        uint32_t st = TALVO_GetCANRxMsg(g_device, 1, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2);
        if (st != 0) {
            // Once every 102,396 calls.
            state.PauseTiming();
            fillReceiveRing();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(id);
    }
}

void takeFromEmptyRing(benchmark::State& state) {
    TALVO_ClearCANRxBuf(g_device, 2);
    uint8_t hi, ext, rtr, dlc, data[8];
    uint32_t id, t1, t2;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            TALVO_GetCANRxMsg(g_device, 2, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2));
}

// The writer's pump takes from the same ring meanwhile; a clear after every 126 puts keeps
// room in it, and its cost (shared by 126 calls) is part of the figure.
void putWithRoom(benchmark::State& state) {
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(TALVO_SetCANTxMsg(g_device, 1, 0, 0x123, 0, 8, data));
        if (++n == 126) {
            TALVO_ClearCANTxBuf(g_device, 1);
            n = 0;
        }
    }
}

class Collector : public benchmark::BenchmarkReporter {
  public:
    std::map<std::string, double> nsPerCall;
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                nsPerCall[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
};

}  // namespace

void runPerCallCosts(const Options& o, std::vector<Figure>& out) {
    std::fprintf(stderr, "  per-call costs\n");
    Rig rig(1);
    if (!rig.ok()) return;
    g_device = rig.device(0);
    // The rig's module streams nothing, so the ring only holds what the benchmark puts there.
    fillReceiveRing();

    int argc = 1;
    char name[] = "talvo_bench";
    char* argv[] = {name, nullptr};
    benchmark::Initialize(&argc, argv);
    benchmark::RegisterBenchmark("GetCANRxMsg/record", takeWithRecordWaiting)
        ->MinTime(o.perCallMinSeconds)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("GetCANRxMsg/empty", takeFromEmptyRing)
        ->MinTime(o.perCallMinSeconds)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("SetCANTxMsg/room", putWithRoom)
        ->MinTime(o.perCallMinSeconds)
        ->Unit(benchmark::kNanosecond);
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    benchmark::ClearRegisteredBenchmarks();

    // A call's budget: the time one core has for each frame at the protocol's ceiling.
    const double rxBudget = 1e9 / kRxFramesPerSecond, txBudget = 1e9 / kTxFramesPerSecond;
    out.push_back({"call.get_rx_msg_ns", "TALVO_GetCANRxMsg, a frame waiting", 1,
                   c.nsPerCall["GetCANRxMsg/record"], "ns", rxBudget, LimitKind::Budget,
                   "a core's time per frame at the RX ceiling"});
    out.push_back({"call.get_rx_msg_empty_ns", "TALVO_GetCANRxMsg, ring empty", 1,
                   c.nsPerCall["GetCANRxMsg/empty"], "ns", rxBudget, LimitKind::Budget,
                   "a core's time per frame at the RX ceiling"});
    out.push_back({"call.set_tx_msg_ns", "TALVO_SetCANTxMsg, ring with room", 1,
                   c.nsPerCall["SetCANTxMsg/room"], "ns", txBudget, LimitKind::Budget,
                   "a core's time per frame at the TX ceiling"});
}

}  // namespace talvo::bench
