// The cost of one frame call, from Google Benchmark, on an open device whose threads run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "bench.h"
#include "talvo.h"

namespace talvo::bench {
namespace {

uint16_t g_device = 0;

void takeWithRecordWaiting(benchmark::State& state) {
    uint8_t hi, ext, rtr, dlc, data[8];
    uint32_t id, t1, t2;
    for (auto _ : state) {
        uint32_t st = TALVO_GetCANRxMsg(g_device, 1, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2);
        if (st != 0) {
            // Once every 102,396 calls.
            state.PauseTiming();
            fillReceiveRing(g_device);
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

}  // namespace

void runPerCallCosts(const Options& o, std::vector<Figure>& out) {
    std::fprintf(stderr, "  per-call costs\n");
    Rig rig(1);
    if (!rig.ok()) return;
    g_device = rig.device(0);
    // The rig's module streams nothing, so the ring only holds what the benchmark puts there.
    fillReceiveRing(g_device);

    std::map<std::string, double> ns =
        runMicrobenchmarks({{"GetCANRxMsg/record", takeWithRecordWaiting},
                            {"GetCANRxMsg/empty", takeFromEmptyRing},
                            {"SetCANTxMsg/room", putWithRoom}},
                           o.perCallMinSeconds);

    // A call's budget: the time one core has for each frame at the protocol's ceiling.
    const double rxBudget = 1e9 / kRxFramesPerSecond, txBudget = 1e9 / kTxFramesPerSecond;
    out.push_back({"call.get_rx_msg_ns", "TALVO_GetCANRxMsg, a frame waiting", 1,
                   ns["GetCANRxMsg/record"], "ns", rxBudget, LimitKind::Budget,
                   "a core's time per frame at the RX ceiling"});
    out.push_back({"call.get_rx_msg_empty_ns", "TALVO_GetCANRxMsg, ring empty", 1,
                   ns["GetCANRxMsg/empty"], "ns", rxBudget, LimitKind::Budget,
                   "a core's time per frame at the RX ceiling"});
    out.push_back({"call.set_tx_msg_ns", "TALVO_SetCANTxMsg, ring with room", 1,
                   ns["SetCANTxMsg/room"], "ns", txBudget, LimitKind::Budget,
                   "a core's time per frame at the TX ceiling"});
}

}  // namespace talvo::bench
