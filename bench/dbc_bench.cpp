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
#include "talvo.h"
#include "talvo_ex.h"
#include "tools/cli/signals.h"
#include "tools/dbc/dbc.h"

namespace talvo::bench {
namespace {

// Typical layouts: a J1939-style message of eight scaled signals in Intel order, the same in
// Motorola order (where Demand is signed, so that a sign extension is in the figure), and a
// multiplexed one whose multiplexor selects 4 of 16 signals.
struct EngineSignal {
    const char* name;
    int start;  // in Intel order: the least significant bit
    int bits;
    bool signedInMotorola;
    const char* scaling;  // factor, offset, range and unit
};
constexpr EngineSignal kEngineSignals[] = {
    {"TorqueMode", 0, 4, false, "(1,0) [0|15] \"\""},
    {"DemandTorque", 8, 8, false, "(1,-125) [-125|125] \"%\""},
    {"ActualTorque", 16, 8, false, "(1,-125) [-125|125] \"%\""},
    {"EngineSpeed", 24, 16, false, "(0.125,0) [0|8031.875] \"rpm\""},
    {"SourceAddress", 40, 8, false, "(1,0) [0|255] \"\""},
    {"StarterMode", 48, 4, false, "(1,0) [0|15] \"\""},
    {"Demand", 56, 7, true, "(1,-125) [-125|2] \"%\""},
    {"Flag", 63, 1, false, "(1,0) [0|1] \"\""},
};

std::string benchDbc() {
    std::string text;
    auto line = [&](const std::string& s) { text += s + "\n"; };
    line("BO_ 2364540158 EEC1: 8 Engine");
    for (const EngineSignal& g : kEngineSignals)
        line(" SG_ " + std::string(g.name) + " : " + std::to_string(g.start) + "|" +
             std::to_string(g.bits) + "@1+ " + g.scaling + " X");
    line("BO_ 256 Moto: 8 X");
    for (const EngineSignal& g : kEngineSignals) {
        // In Motorola order the start is the most significant bit: the same bits, within a
        // byte or from a byte's start.
        const int msb = g.start % 8 + g.bits <= 8 ? g.start + g.bits - 1 : g.start / 8 * 8 + 7;
        line(" SG_ " + std::string(g.name) + " : " + std::to_string(msb) + "|" +
             std::to_string(g.bits) + "@0" + (g.signedInMotorola ? "-" : "+") + " " + g.scaling +
             " X");
    }
    line("BO_ 257 Mux: 8 X");
    line(" SG_ Page M : 0|2@1+ (1,0) [0|3] \"\" X");
    for (int page = 0; page < 4; ++page) {
        const std::string p = std::to_string(page);
        line(" SG_ A" + p + " m" + p + " : 8|16@1+ (0.1,0) [0|0] \"V\" X");
        line(" SG_ B" + p + " m" + p + " : 24|16@1- (1,0) [0|0] \"\" X");
        line(" SG_ C" + p + " m" + p + " : 40|12@1+ (1,0) [0|0] \"\" X");
        line(" SG_ D" + p + " m" + p + " : 52|12@1+ (1,0) [0|0] \"\" X");
    }
    line("VAL_ 2364540158 StarterMode 0 \"not requested\" 1 \"active\" 2 \"finished\" ;");
    return text;
}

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
// Taking received frames as talvo dump does: TALVO_ExTakeRx in batches of 256, from a ring the
// reader has filled. Each iteration takes one batch.
void takeBatch(benchmark::State& state) {
    TALVO_ExFrame frames[256];
    frames[0].size = sizeof(TALVO_ExFrame);
    fillReceiveRing(g_device);
    for (auto _ : state) {
        uint32_t taken = 0;
        TALVO_ExTakeRx(g_device, 1, frames, 256, &taken);
        if (taken < 256) {
            state.PauseTiming();
            fillReceiveRing(g_device);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(frames[0].canId);
    }
}

}  // namespace

void runDbcDecode(const Options& o, std::vector<Figure>& out) {
    std::fprintf(stderr, "  DBC decoding\n");
    const std::string text = benchDbc();
    dbc::Error e;
    if (!dbc::parse(text, &g_db, &e)) {
        std::fprintf(stderr, "dbc bench: line %zu: %s\n", e.line, e.message.c_str());
        return;
    }
    char path[] = "/tmp/talvo_bench_XXXXXX.dbc";
    const int fd = mkstemps(path, 4);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) return;
    close(fd);
    g_dbcPath = path;

    Rig rig(1);
    if (!rig.ok()) return;
    g_device = rig.device(0);

    using Rows = cli::SignalOptions::Rows;
    std::map<std::string, double> ns = runMicrobenchmarks(
        {{"decode/intel8",
          [](benchmark::State& s) { decodeMessage(s, g_db.find(0x0CF004FE, true)); }},
         {"decode/motorola8",
          [](benchmark::State& s) { decodeMessage(s, g_db.find(0x100, false)); }},
         {"decode/mux4of16",
          [](benchmark::State& s) { decodeMessage(s, g_db.find(0x101, false)); }},
         {"dump/lines", [](benchmark::State& s) { dumpFrame(s, Rows::None); }},
         {"dump/csv", [](benchmark::State& s) { dumpFrame(s, Rows::Csv); }},
         {"take/batch256", takeBatch}},
        o.perCallMinSeconds);
    std::remove(path);

    const double take = ns["take/batch256"] / 256;
    const double frameNs = 1e9 / kRxFramesPerSecond;
    const char* vsTake = "receiving the frame (TALVO_ExTakeRx, batches of 256)";
    const char* vsFrame = "a frame's time at 168,000 frames/s";
    const struct {
        const char* key;
        const char* label;
        double value, limit;
        const char* note;
    } rows[] = {
        {"dbc.receive_ns_per_frame", "receive, ExTakeRx batches of 256, per frame", take, frameNs,
         vsFrame},
        {"dbc.decode_intel_ns_per_frame", "DBC decode, 8 Intel signals, per frame",
         ns["decode/intel8"], take, vsTake},
        {"dbc.decode_intel_ns_per_signal", "DBC decode, Intel, per signal", ns["decode/intel8"] / 8,
         take, vsTake},
        {"dbc.decode_motorola_ns_per_frame", "DBC decode, 8 Motorola signals, per frame",
         ns["decode/motorola8"], take, vsTake},
        {"dbc.decode_mux_ns_per_frame", "DBC decode, multiplexor + 4 of 16 signals, per frame",
         ns["decode/mux4of16"], take, vsTake},
        {"dbc.dump_lines_ns_per_frame", "dump --dbc: look up, decode, 8 lines", ns["dump/lines"],
         frameNs, vsFrame},
        {"dbc.dump_csv_ns_per_frame", "dump --signals=csv: 8 rows", ns["dump/csv"], frameNs,
         vsFrame},
    };
    for (const auto& r : rows)
        out.push_back({r.key, r.label, 1, r.value, "ns", r.limit, LimitKind::Budget, r.note});
}

}  // namespace talvo::bench
