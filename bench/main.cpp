// talvo_bench: the library against emulated modules on the simulated platform, in real time.
// Prints one table of figures, each beside the limit of the protocol or of the machine, and then
// the same figures as JSON.
//
//   talvo_bench [--quick] [--window=SECONDS] [--devices=1,2,4,8]
//               [--only=tx,rx,exchange,idle,calls,ext,dbc]
//               [--json=FILE]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bench.h"
#include "frame/slots.h"
#include "platform/sim/sim.h"

namespace talvo::bench {
namespace {

// Rounds the magnitude to a whole number and groups its digits in threes; the sign goes on at the
// end, so that only digits are counted. 1234567.8 becomes 1234568, with commas where six and three
// digits remain: 1,234,568.
std::string withSeparators(double v) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.0f", std::fabs(v));
    std::string s = digits, out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Without the test on i, a length divisible by three would begin with a comma: 168000
        // would give ,168,000.
        if (i && (s.size() - i) % 3 == 0) out += ',';
        out += s[i];
    }
    return (v < 0 ? "-" : "") + out;
}

// Three significant digits below 1,000; whole numbers with separators above.
std::string number(double v) {
    if (std::fabs(v) >= 1000) return withSeparators(v);
    if (v == 0) return "0";
    char s[32];
    // 125.4 prints as 125, 12.34 as 12.3, 1.234 as 1.23 and 0.1234 as 0.123. Below 0.01 three
    // decimals would lose the digits, so five are used.
    int decimals = std::fabs(v) >= 100 ? 0 : std::fabs(v) >= 10 ? 1 : std::fabs(v) >= 1 ? 2 : 3;
    if (std::fabs(v) < 0.01) decimals = 5;
    std::snprintf(s, sizeof s, "%.*f", decimals, v);
    return s;
}

// These words appear both in the table and as limit_kind in the JSON, so renaming one changes the
// output for whoever parses it.
const char* kindName(LimitKind k) {
    switch (k) {
        case LimitKind::Ceiling:
            return "ceiling";
        case LimitKind::Floor:
            return "floor";
        case LimitKind::Budget:
            return "budget";
        case LimitKind::Zero:
            return "zero";
    }
    return "";
}

// Guards each division by the limit, in the table and in the JSON. A limit can be 0 outside
// LimitKind::Zero too: runDbcDecode uses a measured time as a limit, and that is 0 if its
// microbenchmark gave no result.
bool hasRatio(const Figure& f) {
    return f.kind != LimitKind::Zero && f.limit != 0;
}

std::string ratioText(const Figure& f) {
    if (!hasRatio(f)) return f.value == 0 ? "ok" : "MISSED";
    char s[32];
    double r = f.value / f.limit;
    // A ratio of 12.34 prints as 12.3, 0.85 as 0.850 and 0.00123 as 0.00123, so small ratios don't
    // collapse to zero.
    std::snprintf(s, sizeof s, r >= 10 ? "%.1f" : r >= 0.01 ? "%.3f" : "%.5f", r);
    return s;
}

// Figures of one key stay together, in the order they first appeared, device counts rising.
std::vector<Figure> ordered(const std::vector<Figure>& figures) {
    std::map<std::string, size_t> firstSeen;
    // emplace leaves an existing key alone, so each key keeps the rank of its first appearance: a,
    // b, a gives a rank 0 and b rank 1.
    for (const Figure& f : figures)
        firstSeen.emplace(f.key, firstSeen.size());
    std::vector<Figure> v = figures;
    // Stable, so that figures with the same key and device count stay in the order they were
    // measured.
    std::stable_sort(v.begin(), v.end(), [&](const Figure& a, const Figure& b) {
        size_t ka = firstSeen[a.key], kb = firstSeen[b.key];
        return ka != kb ? ka < kb : a.devices < b.devices;
    });
    return v;
}

void printTable(const std::vector<Figure>& figures) {
    std::printf(
        "\nemulated modules on an unlimited bus: no bit rate, frames as fast as the USB link "
        "takes them\n");
    std::printf("\n%-52s %4s %12s %-9s %10s %-8s %8s\n", "figure", "dev", "value", "unit", "limit",
                "kind", "ratio");
    std::printf("%s\n", std::string(108, '-').c_str());
    std::string lastKey;
    for (const Figure& f : figures) {
        // The label is blanked only when the row directly above has the same key, which relies on
        // the figures coming from ordered().
        std::string label = f.key == lastKey ? "" : f.label;
        lastKey = f.key;
        std::printf("%-52s %4d %12s %-9s %10s %-8s %8s\n", label.c_str(), f.devices,
                    number(f.value).c_str(), f.unit.c_str(), number(f.limit).c_str(),
                    kindName(f.kind), ratioText(f).c_str());
    }
    std::printf(
        "\nratio = value / limit. ceiling and floor: 1 is the protocol's best; budget: "
        "below 1 fits; zero: none allowed.\n");
}

// Escapes quotes and backslashes only; keys, labels, units and notes must therefore hold no
// control characters.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string jsonNumber(double v) {
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(v)) return "null";
    char s[40];
    std::snprintf(s, sizeof s, "%.6g", v);
    return s;
}

// Writes the figures in the order given, one object a line. Numbers carry six significant digits,
// more than the table shows, and the ratio is null where hasRatio() denies one.
std::string toJson(const std::vector<Figure>& figures, const Options& o) {
    std::ostringstream j;
    j << "{\n  \"benchmark\": \"talvo\",\n  \"window_s\": " << jsonNumber(o.windowSeconds)
      << ",\n  \"cores\": " << std::thread::hardware_concurrency() << ",\n  \"figures\": [\n";
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figure& f = figures[i];
        j << "    {\"key\": " << jsonString(f.key) << ", \"label\": " << jsonString(f.label)
          << ", \"devices\": " << f.devices << ", \"value\": " << jsonNumber(f.value)
          << ", \"unit\": " << jsonString(f.unit) << ", \"limit\": " << jsonNumber(f.limit)
          << ", \"limit_kind\": " << jsonString(kindName(f.kind))
          << ", \"limit_note\": " << jsonString(f.note)
          << ", \"ratio\": " << (hasRatio(f) ? jsonNumber(f.value / f.limit) : "null") << "}"
          << (i + 1 < figures.size() ? "," : "") << "\n";
    }
    j << "  ]\n}\n";
    return j.str();
}

const char* kUsage =
    "usage: talvo_bench [--quick] [--window=SECONDS] [--devices=1,2,4,8]\n"
    "                   [--only=tx,rx,exchange,idle,calls,ext,dbc] [--json=FILE]\n";

}  // namespace
}  // namespace talvo::bench

// Returns 2 for bad arguments and 1 if the JSON file can't be written, otherwise 0, even when
// figures miss their limits. Progress goes to stderr; the table and then the JSON go to stdout.
int main(int argc, char** argv) {
    using namespace talvo;
    using namespace talvo::bench;
    Options o;
    std::set<std::string> only;
    std::string jsonPath;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Returns the text after the prefix, pointing into argv, or nullptr if the argument
        // doesn't start with it. An empty value is still a match.
        auto value = [&](const char* prefix) -> const char* {
            size_t n = std::strlen(prefix);
            return a.compare(0, n, prefix) == 0 ? argv[i] + n : nullptr;
        };
        // Options apply from left to right: a --window after --quick overrides its 0.5 s, one
        // before it is overwritten.
        if (a == "--quick") {
            o.windowSeconds = 0.5;
            o.warmupSeconds = 0.2;
            o.sequentialExchanges = 300;
            o.perCallMinSeconds = 0.1;
        } else if (const char* v = value("--window=")) {
            o.windowSeconds = std::atof(v);
        } else if (const char* v = value("--devices=")) {
            o.deviceCounts.clear();
            std::stringstream s(v);
            for (std::string item; std::getline(s, item, ',');) {
                int n = std::atoi(item.c_str());
                // Drops what is outside 1 to 8, including text, which atoi turns into 0: "0,2,9"
                // leaves just 2. If nothing is left, the check after the loop prints the usage.
                if (n >= 1 && n <= 8) o.deviceCounts.push_back(n);
            }
        } else if (const char* v = value("--only=")) {
            std::stringstream s(v);
            for (std::string item; std::getline(s, item, ',');)
                only.insert(item);
        } else if (const char* v = value("--json=")) {
            jsonPath = v;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (o.windowSeconds <= 0 || o.deviceCounts.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto wanted = [&](const char* part) { return only.empty() || only.count(part) != 0; };

    platform::install(&sim::backend());
    libraryLoad();
    std::vector<Figure> figures;
    std::fprintf(stderr, "talvo_bench: %.1f s windows, %u cores\n", o.windowSeconds,
                 std::thread::hardware_concurrency());
    // Every scenario appends to the same vector, one device count after another, so a key's
    // figures end up scattered until ordered() gathers them.
    for (int n : o.deviceCounts) {
        if (wanted("tx")) {
            for (int64_t w : kWriteTimesNs)
                runTxThroughput(o, n, false, w, figures);
            // Both ports are measured at the middle write time only, 125,000 ns.
            runTxThroughput(o, n, true, kWriteTimesNs[1], figures);
        }
        if (wanted("rx")) runRxAbsorption(o, n, figures);
        if (wanted("exchange")) runExchanges(o, n, figures);
        if (wanted("idle")) runIdle(o, n, figures);
    }
    // From here on the scenarios run once, whatever the device counts.
    if (wanted("calls")) runPerCallCosts(o, figures);
#if defined(TALVO_BENCH_EXTENSIONS)
    if (wanted("ext")) runExtensions(o, figures);
    if (wanted("dbc")) runDbcDecode(o, figures);
#endif
    libraryUnload();

    figures = ordered(figures);
    printTable(figures);
    std::string json = toJson(figures, o);
    std::printf("\n%s", json.c_str());
    if (!jsonPath.empty()) {
        FILE* f = std::fopen(jsonPath.c_str(), "w");
        if (!f || std::fputs(json.c_str(), f) < 0) {
            std::fprintf(stderr, "talvo_bench: cannot write %s\n", jsonPath.c_str());
            return 1;
        }
        std::fclose(f);
    }
    return 0;
}
