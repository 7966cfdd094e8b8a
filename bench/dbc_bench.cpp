// What decoding frames with a DBC file (talvo dump --dbc) costs per frame and per signal, from
// Google Benchmark, beside what receiving the frame costs: taking it from the library in the
// batches that talvo dump takes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench.h"
#include "frame/slots.h"
#include "stream/receive.h"
#include "talvo.h"
#include "talvo_ex.h"
#include "tools/cli/signals.h"
#include "tools/dbc/dbc.h"
#include "transport/packet.h"

namespace talvo::bench {
namespace {

// Typical layouts: a J1939-style message of eight scaled Intel signals, the same in Motorola
// order, and a multiplexed one whose multiplexor selects 4 of 16 signals.
constexpr char kDbc[] = R"(
BO_ 2364540158 EEC1: 8 Engine
 SG_ TorqueMode : 0|4@1+ (1,0) [0|15] "" X
 SG_ DemandTorque : 8|8@1+ (1,-125) [-125|125] "%" X
 SG_ ActualTorque : 16|8@1+ (1,-125) [-125|125] "%" X
 SG_ EngineSpeed : 24|16@1+ (0.125,0) [0|8031.875] "rpm" X
 SG_ SourceAddress : 40|8@1+ (1,0) [0|255] "" X
 SG_ StarterMode : 48|4@1+ (1,0) [0|15] "" X
 SG_ Demand : 56|7@1+ (1,-125) [-125|2] "%" X
 SG_ Flag : 63|1@1+ (1,0) [0|1] "" X
BO_ 256 Moto: 8 X
 SG_ TorqueMode : 3|4@0+ (1,0) [0|15] "" X
 SG_ DemandTorque : 15|8@0+ (1,-125) [-125|125] "%" X
 SG_ ActualTorque : 23|8@0+ (1,-125) [-125|125] "%" X
 SG_ EngineSpeed : 31|16@0+ (0.125,0) [0|8031.875] "rpm" X
 SG_ SourceAddress : 47|8@0+ (1,0) [0|255] "" X
 SG_ StarterMode : 51|4@0+ (1,0) [0|15] "" X
 SG_ Demand : 62|7@0- (1,-125) [-125|2] "%" X
 SG_ Flag : 63|1@0+ (1,0) [0|1] "" X
BO_ 257 Mux: 8 X
 SG_ Page M : 0|2@1+ (1,0) [0|3] "" X
 SG_ A0 m0 : 8|16@1+ (0.1,0) [0|0] "V" X
 SG_ B0 m0 : 24|16@1- (1,0) [0|0] "" X
 SG_ C0 m0 : 40|12@1+ (1,0) [0|0] "" X
 SG_ D0 m0 : 52|12@1+ (1,0) [0|0] "" X
 SG_ A1 m1 : 8|16@1+ (0.1,0) [0|0] "V" X
 SG_ B1 m1 : 24|16@1- (1,0) [0|0] "" X
 SG_ C1 m1 : 40|12@1+ (1,0) [0|0] "" X
 SG_ D1 m1 : 52|12@1+ (1,0) [0|0] "" X
 SG_ A2 m2 : 8|16@1+ (0.1,0) [0|0] "V" X
 SG_ B2 m2 : 24|16@1- (1,0) [0|0] "" X
 SG_ C2 m2 : 40|12@1+ (1,0) [0|0] "" X
 SG_ D2 m2 : 52|12@1+ (1,0) [0|0] "" X
 SG_ A3 m3 : 8|16@1+ (0.1,0) [0|0] "V" X
 SG_ B3 m3 : 24|16@1- (1,0) [0|0] "" X
 SG_ C3 m3 : 40|12@1+ (1,0) [0|0] "" X
 SG_ D3 m3 : 52|12@1+ (1,0) [0|0] "" X
VAL_ 2364540158 StarterMode 0 "not requested" 1 "active" 2 "finished" ;
)";

dbc::Database g_db;
uint16_t g_device = 0;
const uint8_t kData[8] = {0x13, 0x7D, 0x80, 0x40, 0x1F, 0x00, 0x01, 0xFF};

void decodeMessage(benchmark::State& state, const dbc::Message* m) {
    std::vector<dbc::Decoded> out;
    out.reserve(32);
    uint8_t data[8];
    std::memcpy(data, kData, 8);
    for (auto _ : state) {
        out.clear();
        ++data[0];  // a new value each time, as on a bus
        benchmark::DoNotOptimize(dbc::decode(*m, data, 8, &out));
        benchmark::DoNotOptimize(out.data());
    }
}

void decodeIntel(benchmark::State& state) {
    decodeMessage(state, g_db.find(0x0CF004FE, true));
}
void decodeMotorola(benchmark::State& state) {
    decodeMessage(state, g_db.find(0x100, false));
}
void decodeMultiplexed(benchmark::State& state) {
    decodeMessage(state, g_db.find(0x101, false));
}

// talvo dump's whole path for a frame: the ID looked up among the file's messages, decoded,
// and its lines (or CSV rows) formatted.
std::string g_dbcPath;
void dumpFrame(benchmark::State& state, cli::SignalOptions::Rows rows) {
    cli::SignalDecoder d;
    std::string why;
    if (!d.load(cli::SignalOptions{{g_dbcPath}, rows}, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    cli::Frame f;
    f.extended = true;
    f.id = 0x0CF004FE;
    f.dlc = 8;
    std::memcpy(f.data, kData, 8);
    for (auto _ : state) {
        ++f.data[3];
        benchmark::DoNotOptimize(rows == cli::SignalOptions::Rows::None
                                     ? d.linesBelow(f)
                                     : d.rows(1700000000123456, "C0FFEE:2", f));
    }
}
void dumpLines(benchmark::State& state) {
    dumpFrame(state, cli::SignalOptions::Rows::None);
}
void dumpCsv(benchmark::State& state) {
    dumpFrame(state, cli::SignalOptions::Rows::Csv);
}

// Taking received frames as talvo dump does: TALVO_ExTakeRx in batches of 256, from a ring the
// reader has filled. Each iteration takes one batch.
void fillRing() {
    uint8_t payload[21 * 24] = {};
    for (int r = 0; r < 21; ++r) {
        wr32(payload + 24 * r, 0x100);
        wr32(payload + 24 * r + 4, 8);
    }
    uint32_t n = 0;
    TALVO_GetCANRxMsgCount(g_device, 1, &n);
    for (;;) {
        const uint32_t before = n;
        receiveStream(g_device, 1, payload, sizeof payload);
        TALVO_GetCANRxMsgCount(g_device, 1, &n);
        if (n == before) return;
    }
}
void takeBatch(benchmark::State& state) {
    TALVO_ExFrame frames[256];
    frames[0].size = sizeof(TALVO_ExFrame);
    fillRing();
    for (auto _ : state) {
        uint32_t taken = 0;
        TALVO_ExTakeRx(g_device, 1, frames, 256, &taken);
        if (taken < 256) {
            state.PauseTiming();
            fillRing();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(frames[0].canId);
    }
}

class Collector : public benchmark::BenchmarkReporter {
  public:
    std::map<std::string, double> ns;
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                ns[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
};

}  // namespace

void runDbcDecode(const Options& o, std::vector<Figure>& out) {
    std::fprintf(stderr, "  DBC decoding\n");
    dbc::Error e;
    if (!dbc::parse(kDbc, &g_db, &e)) {
        std::fprintf(stderr, "dbc bench: line %zu: %s\n", e.line, e.message.c_str());
        return;
    }
    char path[] = "/tmp/talvo_bench_XXXXXX.dbc";
    const int fd = mkstemps(path, 4);
    if (fd < 0 || write(fd, kDbc, sizeof kDbc - 1) != ssize_t(sizeof kDbc - 1)) return;
    close(fd);
    g_dbcPath = path;

    Rig rig(1);
    if (!rig.ok()) return;
    g_device = rig.device(0);

    int argc = 1;
    char name[] = "talvo_bench";
    char* argv[] = {name, nullptr};
    benchmark::Initialize(&argc, argv);
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } cases[] = {{"decode/intel8", decodeIntel},
                 {"decode/motorola8", decodeMotorola},
                 {"decode/mux4of16", decodeMultiplexed},
                 {"dump/lines", dumpLines},
                 {"dump/csv", dumpCsv},
                 {"take/batch256", takeBatch}};
    for (const auto& k : cases)
        benchmark::RegisterBenchmark(k.name, k.run)
            ->MinTime(o.perCallMinSeconds)
            ->Unit(benchmark::kNanosecond);
    Collector c;
    benchmark::RunSpecifiedBenchmarks(&c);
    benchmark::ClearRegisteredBenchmarks();
    std::remove(path);

    const double take = c.ns["take/batch256"] / 256;
    const char* vsTake = "receiving the frame (TALVO_ExTakeRx, batches of 256)";
    out.push_back({"dbc.receive_ns_per_frame", "receive, ExTakeRx batches of 256, per frame", 1,
                   take, "ns", 1e9 / kRxFramesPerSecond, LimitKind::Budget,
                   "a frame's time at 168,000 frames/s"});
    out.push_back({"dbc.decode_intel_ns_per_frame", "DBC decode, 8 Intel signals, per frame", 1,
                   c.ns["decode/intel8"], "ns", take, LimitKind::Budget, vsTake});
    out.push_back({"dbc.decode_intel_ns_per_signal", "DBC decode, Intel, per signal", 1,
                   c.ns["decode/intel8"] / 8, "ns", take, LimitKind::Budget, vsTake});
    out.push_back({"dbc.decode_motorola_ns_per_frame", "DBC decode, 8 Motorola signals, per frame",
                   1, c.ns["decode/motorola8"], "ns", take, LimitKind::Budget, vsTake});
    out.push_back({"dbc.decode_mux_ns_per_frame",
                   "DBC decode, multiplexor + 4 of 16 signals, per frame", 1,
                   c.ns["decode/mux4of16"], "ns", take, LimitKind::Budget, vsTake});
    out.push_back({"dbc.dump_lines_ns_per_frame", "dump --dbc: look up, decode, 8 lines", 1,
                   c.ns["dump/lines"], "ns", 1e9 / kRxFramesPerSecond, LimitKind::Budget,
                   "a frame's time at 168,000 frames/s"});
    out.push_back({"dbc.dump_csv_ns_per_frame", "dump --signals=csv: 8 rows", 1, c.ns["dump/csv"],
                   "ns", 1e9 / kRxFramesPerSecond, LimitKind::Budget,
                   "a frame's time at 168,000 frames/s"});
}

}  // namespace talvo::bench
