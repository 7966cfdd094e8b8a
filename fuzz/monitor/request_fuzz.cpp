// talvo monitor's request handlers take whatever reaches the port. Whatever a request holds,
// the handler answers with a status from 200 to 599 without touching memory it does not own; it
// lets nothing through without the token and a matching Host, and nothing changes anything
// without a POST from the server's own Origin.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/monitor/api.h"
#include "tools/cli/monitor/model.h"

namespace talvo::cli::monitor {
const unsigned char kPage[] = "<html></html>";
const Asset kAssets[] = {{"/", "text/html", kPage, sizeof kPage - 1}};
const size_t kAssetCount = 1;
}  // namespace talvo::cli::monitor

using namespace talvo::cli;
using namespace talvo::cli::monitor;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

class Recorder final : public Actions {
  public:
    bool findPort(const PortRef& ref, uint32_t* serial, std::string* why) override {
        if (ref.port != 1 && ref.port != 2) std::abort();
        if (ref.module.byIndex || ref.module.value != 0xC0FFEE) return *why = "no", false;
        *serial = 0xC0FFEE;
        return true;
    }
    uint32_t send(uint32_t, uint8_t, const Frame& f) override {
        check(f);
        ++changes;
        return 0;
    }
    uint64_t txAdd(uint32_t, uint8_t, const Frame& f, uint32_t periodMs) override {
        check(f);
        if (periodMs > kMaxPeriodMs) std::abort();
        ++changes;
        return ++entries;
    }
    bool txOnce(uint64_t id, uint32_t* status) override {
        *status = 0;
        ++changes;
        return id <= entries;
    }
    bool txStart(uint64_t id, uint32_t periodMs) override {
        if (periodMs == 0 || periodMs > kMaxPeriodMs) std::abort();
        ++changes;
        return id <= entries;
    }
    bool txStop(uint64_t id) override { return ++changes, id <= entries; }
    void txStopAll() override { ++changes; }
    bool txRemove(uint64_t id) override { return ++changes, id <= entries; }
    size_t txCount() override { return entries; }
    bool loadDbc(const std::string& name, talvo::dbc::Database&& db, std::string*) override {
        // What the handler passes on is a whole file that the reader took.
        if (name.empty() || name.size() > 200) std::abort();
        for (const auto& m : db.messages)
            if (m.size > talvo::dbc::kMaxMessageBytes) std::abort();
        ++changes;
        return true;
    }
    bool watch(uint64_t stream, const Watching& what) override {
        if (what.rows.size() > kMaxWatchedRows || what.traces.size() > kMaxTracedPorts)
            std::abort();
        ++changes;
        return stream == 1;
    }
    std::string stateJson() override { return "{}"; }
    std::string statsJson() override { return "{}"; }

    static void check(const Frame& f) {
        if (f.dlc > 8 || f.id > (f.extended ? kExtendedIdMax : kStandardIdMax)) std::abort();
    }
    uint64_t entries = 0;
    int changes = 0;
};

// The input's lines are the request's fields, in this order; the rest is the body.
std::string field(std::string_view* in) {
    const size_t nl = in->find('\n');
    std::string out(in->substr(0, nl));
    in->remove_prefix(nl == std::string_view::npos ? in->size() : nl + 1);
    // A short code stands for the right value, so that the fuzzer reaches past the checks.
    if (out == "T") return kToken;
    if (out == "H") return "127.0.0.1:8123";
    if (out == "O") return "http://127.0.0.1:8123";
    if (out == "C") return "talvo_monitor_8123=" + kToken;
    if (out == "J") return "application/json";
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Request r;
    r.method = field(&in);
    r.path = field(&in);
    r.token = field(&in);
    r.host = field(&in);
    r.origin = field(&in);
    r.hasOrigin = !r.origin.empty();
    r.cookie = field(&in);
    r.tokenHeader = field(&in);
    r.contentType = field(&in);
    r.query = field(&in);
    r.name = "fuzz.dbc";
    r.body = std::string(in);
    Recorder actions;
    const Api api(kToken, hostRule("127.0.0.1", 8123), actions);
    const Response res = api.handle(r);
    if (res.status < 200 || res.status > 599) std::abort();
    const bool hostOk =
        r.host == "127.0.0.1:8123" || r.host == "localhost:8123" || r.host == "[::1]:8123";
    const bool tokenOk = r.token == kToken || r.tokenHeader == kToken ||
                         r.cookie.find("talvo_monitor_8123=" + kToken) != std::string::npos;
    if (res.status < 400 && (!hostOk || !tokenOk)) std::abort();
    if (actions.changes && (r.method != "POST" || r.origin != "http://" + r.host)) std::abort();
    if (res.status >= 400 && actions.changes && res.status != 409 && res.status != 404)
        std::abort();
    return 0;
}
