// talvo monitor's request handlers without a socket: who may ask (token, Host, Origin), and
// what a request with bad input gets (a 4xx with a message, nothing done).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "talvo_ex.h"

#include "tools/cli/monitor/api.h"
#include "tools/cli/monitor/args.h"
#include "tools/cli/monitor/model.h"

namespace talvo::cli::monitor {
namespace {

// The port is part of the cookie's name as well as of the host rule, and kHost must spell the same
// number.
constexpr int kPort = 8123;
// Of the form that makeToken gives: 32 lower-case hex digits.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const std::string kHost = "127.0.0.1:8123";

// Records what the page asked for; one module, 00C0FFEE, with both ports.
class Recorder final : public Actions {
  public:
    // Knows a module by its serial number and not by index. The comma expression sets the message
    // and returns false in one statement; *serial is written on success alone.
    bool findPort(const PortRef& ref, uint32_t* serial, std::string* why) override {
        if (ref.module.byIndex || ref.module.value != 0xC0FFEE) return *why = "not shown", false;
        *serial = 0xC0FFEE;
        return true;
    }
    // Records the frame even when refuse makes it fail, so an entry in sent means that the handler
    // got this far, not that the send succeeded.
    uint32_t send(uint32_t serial, uint8_t port, const Frame& f) override {
        sent.push_back({serial, port, f});
        return refuse;
    }
    // The id is the list's length after the insertion, so ids run from 1 upwards without gaps. The
    // other tx methods rely on this: an id above added.size() is unknown.
    uint64_t txAdd(uint32_t, uint8_t, const Frame& f, uint32_t periodMs) override {
        added.push_back({f, periodMs});
        return added.size();
    }
    bool txOnce(uint64_t id, uint32_t* status) override {
        *status = refuse;
        return id <= added.size();
    }
    bool txStart(uint64_t id, uint32_t) override { return id <= added.size(); }
    bool txStop(uint64_t id) override { return id <= added.size(); }
    void txStopAll() override { ++stopAlls; }
    // Answers whether the id is known but leaves the entry in place, so the ids of the other
    // entries stay valid.
    bool txRemove(uint64_t id) override { return id <= added.size(); }
    size_t txCount() override { return added.size(); }
    // With full set, nothing is stored and the handler gets a reason to pass on.
    bool loadDbc(const std::string& name, dbc::Database&& db, std::string* why) override {
        if (full) return *why = "full", false;
        loaded.emplace_back(name, std::move(db));
        return true;
    }
    // Stream 1 is the one that exists. The rows and traces are recorded before that is checked, so
    // a call for another stream replaces them too.
    bool watch(uint64_t stream, const Watching& what) override {
        watched = what.rows;
        traces = what.traces;
        return stream == 1;
    }
    std::string stateJson() override { return "{\"state\":1}"; }
    std::string statsJson() override { return "{}"; }

    struct Sent {
        uint32_t serial;
        uint8_t port;
        Frame frame;
    };
    std::vector<Sent> sent;
    std::vector<std::pair<Frame, uint32_t>> added;
    int stopAlls = 0;
    // The status that send and txOnce give back; 0 means success, and a test that sets it resets
    // it before it expects successes again.
    uint32_t refuse = 0;
    std::vector<std::pair<std::string, dbc::Database>> loaded;
    std::vector<std::pair<std::string, uint32_t>> watched;
    std::vector<std::pair<std::string, FilterSet>> traces;
    bool full = false;
};

class ApiTest : public ::testing::Test {
  protected:
    // A request that passes every check. The tests start from it and spoil one thing at a time, so
    // that a refusal can be put down to that one change.
    Request get(const std::string& path) {
        Request r;
        r.method = "GET";
        r.path = path;
        r.host = kHost;
        r.cookie = cookieName(kPort) + "=" + kToken;
        return r;
    }
    // Adds to get what a POST must have besides the token: an Origin that matches the Host, and a
    // JSON content type.
    Request post(const std::string& path, const std::string& body) {
        Request r = get(path);
        r.method = "POST";
        r.origin = "http://" + kHost;
        r.hasOrigin = true;
        r.contentType = "application/json";
        r.body = body;
        return r;
    }
    Recorder actions;
    // Declared after actions, which it is constructed with: members are built in this order and
    // destroyed in reverse, so the recorder is there for as long as the Api is.
    Api api{kToken, hostRule("127.0.0.1", kPort), actions};
};

TEST_F(ApiTest, WhoMayAsk) {
    struct Case {
        const char* what;
        std::function<void(Request&)> change;
        int status;
    };
    // Browsers do not separate cookies by port, so two monitors on one machine would overwrite
    // each other's cookie if the name did not contain the port. A cookie under another port's name
    // therefore does not count, even with the right token in it.
    const std::vector<Case> cases = {
        {"with the cookie", [](Request&) {}, 200},
        {"no token at all", [](Request& r) { r.cookie.clear(); }, 403},
        {"a wrong token",
         [](Request& r) { r.cookie = cookieName(kPort) + "=" + std::string(32, 'f'); }, 403},
        {"a token one digit short", [](Request& r) { r.cookie.pop_back(); }, 403},
        {"another port's cookie",
         [](Request& r) { r.cookie = cookieName(kPort + 1) + "=" + kToken; }, 403},
        {"the cookie among others", [](Request& r) { r.cookie = "a=1; " + r.cookie + "; b=2"; },
         200},
        {"the token header",
         [](Request& r) {
             // The cookie goes, so that the header has to carry the token by itself.
             r.cookie.clear();
             r.tokenHeader = kToken;
         },
         200},
        {"localhost", [](Request& r) { r.host = "localhost:8123"; }, 200},
        {"[::1]", [](Request& r) { r.host = "[::1]:8123"; }, 200},
        {"a rebound name", [](Request& r) { r.host = "attacker.example:8123"; }, 403},
        {"another port", [](Request& r) { r.host = "127.0.0.1:8124"; }, 403},
        {"no Host", [](Request& r) { r.host.clear(); }, 403},
    };
    for (const Case& c : cases) {
        Request r = get("/api/state");
        c.change(r);
        const Response res = api.handle(r);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        // Refusals must have a body as well, so that the user sees a reason and not an empty page.
        EXPECT_FALSE(res.body.empty()) << c.what;
    }
}

TEST_F(ApiTest, TheUrlsTokenBecomesACookie) {
    // The first visit: the token comes in the URL and there is no cookie yet. The answer stores it
    // as a cookie and redirects to the bare path, which takes the token out of the browser's
    // address bar.
    Request r = get("/");
    r.cookie.clear();
    r.token = kToken;
    const Response res = api.handle(r);
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(res.location, "/");
    EXPECT_EQ(res.setCookie,
              cookieName(kPort) + "=" + kToken + "; Path=/; HttpOnly; SameSite=Strict");
    const Response page = api.handle(get("/"));
    EXPECT_EQ(page.status, 200);
    // The page is served from a pointer and a size, with no copy in body. The string below is
    // built from both, as nothing promises a terminating null.
    ASSERT_NE(page.staticBody, nullptr);
    EXPECT_NE(
        std::string(reinterpret_cast<const char*>(page.staticBody), page.staticSize).find("<html"),
        std::string::npos);
    EXPECT_EQ(api.handle(get("/assets/uPlot.iife.min.js")).status, 200);
    EXPECT_EQ(api.handle(get("/nothing")).status, 404);
    // The handler just marks the response as a stream; no events are produced here.
    EXPECT_TRUE(api.handle(get("/events")).stream);
}

TEST_F(ApiTest, ADbcFileFromThePage) {
    const std::string good = "BU_: A\nBO_ 256 Ramp: 8 A\n SG_ Count : 0|32@1+ (1,0) [0|0] \"\" A\n";
    // The same message id, 256, defined twice. The second definition stands on the fourth line,
    // after BU_, BO_ and SG_, which is where the 4 in the expected "ramp.dbc:4: " comes from.
    const std::string bad =
        "BU_: A\nBO_ 256 Ramp: 8 A\n SG_ Count : 0|32@1+ (1,0) [0|0] \"\" A\n"
        "BO_ 256 Again: 8 A\n";
    struct Case {
        const char* what;
        std::function<void(Request&)> change;
        int status;
        const char* says;
    };
    // The text in the last column has to appear in the body, so a case fails when the right status
    // is given for the wrong reason.
    const std::vector<Case> cases = {
        {"a good file", [](Request&) {}, 200, "\"messages\":1,\"signals\":1"},
        {"a bad file", [&](Request& r) { r.body = bad; }, 400, "ramp.dbc:4: "},
        {"too large", [](Request& r) { r.body.assign(kMaxDbcBytes + 1, ' '); }, 413, "too large"},
        {"no token", [](Request& r) { r.cookie.clear(); }, 403, "token"},
        {"a foreign Origin", [](Request& r) { r.origin = "http://attacker.example"; }, 403,
         "Origin"},
        {"no Origin",
         [](Request& r) {
             r.hasOrigin = false;
             r.origin.clear();
         },
         403, "Origin"},
        {"as a form", [](Request& r) { r.contentType = "application/x-www-form-urlencoded"; }, 415,
         "octet-stream"},
        {"a GET", [](Request& r) { r.method = "GET"; }, 404, "no such page"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that the count after the call is 1 or 0 for this request
        // alone.
        actions.loaded.clear();
        Request r = post("/api/dbc", good);
        // Replaces the JSON type that post sets. Type and name are set before change runs, so that
        // a case can still override them.
        r.contentType = "application/octet-stream";
        r.name = "ramp.dbc";
        c.change(r);
        const Response res = api.handle(r);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        EXPECT_NE(res.body.find(c.says), std::string::npos) << c.what << ": " << res.body;
        EXPECT_EQ(actions.loaded.size(), c.status == 200 ? 1u : 0u) << c.what;
    }
    // The bad file's answer names its line as a number, for the page.
    Request r = post("/api/dbc", bad);
    // This request has no name, so the message falls back to "upload.dbc" in place of the file's
    // name.
    const Response res = api.handle(r);
    const auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body["line"], 4);
    EXPECT_NE(body["error"].get<std::string>().find("upload.dbc:4: "), std::string::npos)
        << res.body;
    // A good file that the monitor has no room for.
    actions.full = true;
    // The file parses; it is loadDbc that says no. That gives 409, a conflict with the monitor's
    // state, and not the 400 of a bad file.
    EXPECT_EQ(api.handle(post("/api/dbc", good)).status, 409);
}

TEST_F(ApiTest, WatchingRows) {
    struct Case {
        const char* body;
        int status;
    };
    // Ids are numbers with the extended flag in bit 31: 2147483649 is 0x80000001, the extended id
    // 1. Without that bit the limit is 0x7FF, so 2048 is one too high, and 4294967296 no longer
    // fits in 32 bits. Two cases are used again by position further down, 0 and 9, so a new case
    // belongs at the end.
    const std::vector<Case> cases = {
        {R"({"stream":1,"rows":[["C0FFEE:2",256],["C0FFEE:1",2147483649]]})", 200},
        {R"({"stream":1,"rows":[]})", 200},
        {R"({"stream":2,"rows":[]})", 404},
        {R"({"rows":[]})", 400},
        {R"({"stream":1,"rows":{}})", 400},
        {R"({"stream":1,"rows":[["C0FFEE:2"]]})", 400},
        {R"({"stream":1,"rows":[["C0FFEE:2",-1]]})", 400},
        {R"({"stream":1,"rows":[["C0FFEE:2",2048]]})", 400},
        {R"({"stream":1,"rows":[["C0FFEE:2",4294967296]]})", 400},
        {R"({"stream":1,"rows":[],"trace":{"C0FFEE:2":"","C0FFEE:1":"123:7FF,j"}})", 200},
        {R"({"stream":1,"rows":[],"trace":[]})", 400},
        {R"({"stream":1,"rows":[],"trace":{"C0FFEE:2":5}})", 400},
        {R"({"stream":1,"rows":[],"trace":{"C0FFEE:2":"123:7FF,zz"}})", 400},
    };
    for (const Case& c : cases)
        EXPECT_EQ(api.handle(post("/api/watch", c.body)).status, c.status) << c.body;
    std::string many = R"({"stream":1,"rows":[)";
    // The <= makes one row more than the limit. The rows are all the same, so repeated rows count
    // towards it too.
    for (size_t i = 0; i <= kMaxWatchedRows; ++i)
        many += (i ? "," : "") + std::string(R"(["C0FFEE:2",1])");
    EXPECT_EQ(api.handle(post("/api/watch", many + "]}")).status, 400);
    // Sent again, because the cases after the first have overwritten what the recorder holds.
    api.handle(post("/api/watch", cases[0].body));
    ASSERT_EQ(actions.watched.size(), 2u);
    EXPECT_EQ(actions.watched[1], std::make_pair(std::string("C0FFEE:1"), 0x80000001u));
    // A request without "trace" leaves no trace from an earlier request behind.
    EXPECT_TRUE(actions.traces.empty());
    api.handle(post("/api/watch", cases[9].body));
    // A port with an empty filter text is still traced; it just has no filters.
    ASSERT_EQ(actions.traces.size(), 2u);
    // The order of the two ports is left open, so the one with the filter is looked up.
    const auto& one = actions.traces[0].first == "C0FFEE:1" ? actions.traces[0] : actions.traces[1];
    // The "j" in "123:7FF,j" sets join and is not a filter, which leaves one entry in the list.
    EXPECT_TRUE(one.second.join);
    ASSERT_EQ(one.second.filters.size(), 1u);
    EXPECT_EQ(one.second.filters[0], (Filter{0x123, 0x7FF, false}));
    std::string ports = R"({"stream":1,"rows":[],"trace":{)";
    // Each key has its own number, since members of the same name would collapse into one when the
    // object is parsed and the count would stay below the limit.
    for (size_t i = 0; i <= kMaxTracedPorts; ++i)
        ports += (i ? "," : "") + std::string(R"("P)") + std::to_string(i) + R"(":"")";
    EXPECT_EQ(api.handle(post("/api/watch", ports + "}}")).status, 400);
}

TEST_F(ApiTest, APostNeedsItsOwnOrigin) {
    const std::string body = R"({"port":"C0FFEE:1","frame":"123#11"})";
    struct Case {
        const char* what;
        std::function<void(Request&)> change;
        int status;
    };
    const std::vector<Case> cases = {
        {"same origin", [](Request&) {}, 200},
        {"a foreign origin", [](Request& r) { r.origin = "http://evil.example"; }, 403},
        {"no origin",
         [](Request& r) {
             r.hasOrigin = false;
             r.origin.clear();
         },
         403},
        {"origin null", [](Request& r) { r.origin = "null"; }, 403},
        {"https origin", [](Request& r) { r.origin = "https://" + kHost; }, 403},
        {"another loopback name", [](Request& r) { r.origin = "http://localhost:8123"; }, 403},
        {"no token", [](Request& r) { r.cookie.clear(); }, 403},
        {"a form's type", [](Request& r) { r.contentType = "application/x-www-form-urlencoded"; },
         415},
        {"PUT", [](Request& r) { r.method = "PUT"; }, 405},
    };
    for (const Case& c : cases) {
        Request r = post("/api/send", body);
        c.change(r);
        actions.sent.clear();
        const Response res = api.handle(r);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        // The status alone would not show a frame that was sent before the refusal; the recorder
        // does.
        EXPECT_EQ(actions.sent.size(), c.status == 200 ? 1u : 0u) << c.what;
    }
}

TEST_F(ApiTest, BadInputGetsA4xxWithAMessageAndDoesNothing) {
    struct Case {
        const char* path;
        std::string body;
        int status;
        const char* word;  // the message names what is wrong
    };
    // A port that cannot be one, such as C0FFEE:3 or a module without a port, is a 400. BEEF:1 is
    // well formed and gets as far as findPort, which does not know it, hence 404. In the same way
    // id 99 is a valid number that the empty transmit list does not have. "800#11" fails because
    // three digits mean a standard id, which ends at 7FF.
    const std::vector<Case> cases = {
        {"/api/send", R"({"port":"C0FFEE:1","frame":)", 400, "JSON"},
        {"/api/send", "", 400, "JSON"},
        {"/api/send", R"(["C0FFEE:1"])", 400, "object"},
        {"/api/send", R"({"port":"C0FFEE:1"})", 400, "frame"},
        {"/api/send", R"({"port":"C0FFEE:1","frame":"123#XYZ"})", 400, "frame"},
        {"/api/send", R"({"port":"C0FFEE:1","frame":"800#11"})", 400, "frame"},
        {"/api/send", R"({"port":"C0FFEE:1","frame":123})", 400, "frame"},
        {"/api/send", R"({"port":"C0FFEE:3","frame":"123#11"})", 400, "port"},
        {"/api/send", R"({"port":"C0FFEE","frame":"123#11"})", 400, "port"},
        {"/api/send", R"({"port":"BEEF:1","frame":"123#11"})", 404, "BEEF"},
        {"/api/tx", R"({"op":"add","port":"C0FFEE:1","frame":"123#11","period":0})", 400, "period"},
        {"/api/tx", R"({"op":"add","port":"C0FFEE:1","frame":"123#11","period":1000000000})", 400,
         "period"},
        {"/api/tx", R"({"op":"add","port":"C0FFEE:1","frame":"123#11","period":-5})", 400,
         "period"},
        {"/api/tx", R"({"op":"add","port":"C0FFEE:1","frame":"123#11","period":2.5})", 400,
         "period"},
        {"/api/tx", R"({"op":"add","port":"C0FFEE:1","frame":"123#11","period":1e30})", 400,
         "period"},
        {"/api/tx", R"({"op":"start","id":1})", 400, "period"},
        {"/api/tx", R"({"op":"stop"})", 400, "id"},
        {"/api/tx", R"({"op":"stop","id":"1"})", 400, "id"},
        {"/api/tx", R"({"op":"stop","id":99})", 404, "99"},
        {"/api/tx", R"({"op":"launch","id":1})", 400, "op"},
        {"/api/tx", R"({"frame":"123#11"})", 400, "op"},
        {"/api/send", std::string(kMaxBody + 1, ' '), 413, "large"},
        {"/api/other", "{}", 404, "action"},
    };
    for (const Case& c : cases) {
        const Response res = api.handle(post(c.path, c.body));
        EXPECT_EQ(res.status, c.status)
            << c.path << " " << c.body.substr(0, 80) << ": " << res.body;
        EXPECT_NE(res.body.find(c.word), std::string::npos)
            << c.body.substr(0, 80) << ": " << res.body;
    }
    // Checked once after the loop: nothing empties these lists in between, so a single frame from
    // any of the cases would show.
    EXPECT_TRUE(actions.sent.empty());
    EXPECT_TRUE(actions.added.empty());
}

TEST_F(ApiTest, SendsAndTheTransmitList) {
    // Eight digits make the id an extended one, and DEAD is two bytes, so dlc is 2.
    Response res = api.handle(post("/api/send", R"({"port":"C0FFEE:2","frame":"12345678#DEAD"})"));
    ASSERT_EQ(res.status, 200) << res.body;
    ASSERT_EQ(actions.sent.size(), 1u);
    EXPECT_EQ(actions.sent[0].port, 2);
    EXPECT_TRUE(actions.sent[0].frame.extended);
    EXPECT_EQ(actions.sent[0].frame.id, 0x12345678u);
    EXPECT_EQ(actions.sent[0].frame.dlc, 2);

    // The library's refusal comes back as 409 with its reason.
    actions.refuse = TALVO_ErrExUnplugged;
    res = api.handle(post("/api/send", R"({"port":"C0FFEE:1","frame":"123#11"})"));
    EXPECT_EQ(res.status, 409);
    EXPECT_NE(res.body.find("unplugged"), std::string::npos) << res.body;
    actions.refuse = 0;

    // "7FF#" has the highest standard id and no data, both of which are allowed. The period is one
    // hour in milliseconds, and the id 1 in the answer is the recorder's list length after the
    // insertion.
    res = api.handle(
        post("/api/tx", R"({"op":"add","port":"C0FFEE:1","frame":"7FF#","period":3600000})"));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true,"id":1})");
    ASSERT_EQ(actions.added.size(), 1u);
    EXPECT_EQ(actions.added[0].second, 3600000u);
    // All on entry 1. Remove can come before the end of the list because the recorder keeps the
    // entry.
    for (const char* op :
         {R"({"op":"once","id":1})", R"({"op":"start","id":1,"period":1})",
          R"({"op":"stop","id":1})", R"({"op":"remove","id":1})", R"({"op":"stopall"})"})
        EXPECT_EQ(api.handle(post("/api/tx", op)).status, 200) << op;
    EXPECT_EQ(actions.stopAlls, 1);

    // The list is bounded.
    while (actions.added.size() < kMaxTxEntries)
        actions.added.push_back({Frame{}, 0});
    // The list was filled in the recorder directly, not through requests. As txAdd would append
    // without a check of its own, the unchanged size below proves that the handler refuses before
    // it calls it.
    res = api.handle(post("/api/tx", R"({"op":"add","port":"C0FFEE:1","frame":"001#"})"));
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(actions.added.size(), kMaxTxEntries);
}

TEST_F(ApiTest, FiltersInDumpsSyntax) {
    Request r = get("/api/filter");
    // A colon keeps what matches, a tilde inverts the filter, and "j" joins them. The numbers come
    // back in decimal: 0x123 is 291 and 0x7FF is 2047. An eight-digit id gets bit 31 set, so
    // 0x12345678 becomes 0x92345678, which is 2452903544; the mask 1FFFFFFF stays as written,
    // 536870911.
    r.query = "123:7FF,12345678~1FFFFFFF,j";
    Response res = api.handle(r);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"join":true,"filters":[{"id":291,"mask":2047,"inverted":false},)"
                        R"({"id":2452903544,"mask":536870911,"inverted":true}]})");
    // In turn: an id without a mask, an id that is not hex, an empty item after the last comma,
    // and a text that is no filter at all.
    for (const char* bad : {"123", "zz:7FF", "123:7FF,", "#1"}) {
        r.query = bad;
        res = api.handle(r);
        EXPECT_EQ(res.status, 400) << bad;
        EXPECT_NE(res.body.find("error"), std::string::npos);
    }
}

TEST(HostRule, WildcardAddressesTakeAddressesButNoNames) {
    // Listening on every interface means that the monitor cannot know which of its addresses a
    // browser will use, so any literal address with the right port passes. Names do not, since a
    // name can be made to resolve to any address.
    const HostRule any = hostRule("0.0.0.0", 80);
    for (const char* ok : {"0.0.0.0:80", "192.168.1.20:80", "[fe80::1]:80"})
        EXPECT_TRUE(any.allows(ok)) << ok;
    // Besides the name and the wrong port, these look like addresses but are not: three parts,
    // five parts, a part above 255, an empty host, a stray letter in IPv6. The last one has no
    // port.
    for (const char* bad : {"evil.example:80", "192.168.1.20:81", "1.2.3:80", "1.2.3.4.5:80",
                            "1234.2.3.4:80", ":80", "[::1x]:80", "192.168.1.20"})
        EXPECT_FALSE(any.allows(bad)) << bad;
    // With a specific address the rule is that address: neither loopback nor the next address in
    // the network will do.
    const HostRule one = hostRule("192.168.1.20", 80);
    EXPECT_TRUE(one.allows("192.168.1.20:80"));
    EXPECT_FALSE(one.allows("127.0.0.1:80"));
    EXPECT_FALSE(one.allows("192.168.1.21:80"));
}

TEST(Token, IsRandomAndLongEnough) {
    const std::string a = makeToken(), b = makeToken();
    // 32 hex digits are 128 bits.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // Searches for the first character that is not a lower-case hex digit; npos means there is
    // none. Such a token goes into a URL or a cookie without escaping.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace talvo::cli::monitor

namespace talvo::cli::monitor {
namespace {

TEST(MonitorArgs, TheCommandLine) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::string address;
        uint16_t port;
        size_t ports;
        bool open;
    };
    // Without --listen the address is loopback and the port 0. IPv6 needs brackets, which are
    // stripped from the address; "::1:80" is refused as its port cannot be told from the address.
    // 65535 is the highest port, so 65536 fails. A second --listen is an error, while --dbc may be
    // repeated, and both take their value as the next word or after "=".
    const std::vector<Case> cases = {
        {{}, true, "127.0.0.1", 0, 0, false},
        {{"--open", "C0FFEE:2", "BEEF"}, true, "127.0.0.1", 0, 2, true},
        {{"--listen", "0.0.0.0:8080"}, true, "0.0.0.0", 8080, 0, false},
        {{"--listen=[::1]:65535"}, true, "::1", 65535, 0, false},
        {{"--listen", "localhost:0", "#0:1"}, true, "localhost", 0, 1, false},
        {{"--listen"}, false, "", 0, 0, false},
        {{"--listen", "127.0.0.1"}, false, "", 0, 0, false},
        {{"--listen", "127.0.0.1:65536"}, false, "", 0, 0, false},
        {{"--listen", ":80"}, false, "", 0, 0, false},
        {{"--listen", "a b:80"}, false, "", 0, 0, false},
        {{"--listen", "::1:80"}, false, "", 0, 0, false},
        {{"--listen", "1.2.3.4:1", "--listen", "1.2.3.4:2"}, false, "", 0, 0, false},
        {{"C0FFEE:3"}, false, "", 0, 0, false},
        {{"-x"}, false, "", 0, 0, false},
        {{"--dbc", "a.dbc", "C0FFEE", "--dbc=b.dbc"}, true, "127.0.0.1", 0, 1, false},
        {{"--dbc"}, false, "", 0, 0, false},
        {{"--dbc="}, false, "", 0, 0, false},
    };
    for (const Case& c : cases) {
        // A new one for each case, so that the defaults are checked and not what an earlier case
        // left.
        MonitorCommand m;
        std::string why;
        const bool ok = parseMonitorArgs(c.words, &m, &why);
        // The words joined again, so that a failure message shows which command line it was.
        std::string line;
        for (const std::string& w : c.words)
            line += w + " ";
        ASSERT_EQ(ok, c.ok) << line << why;
        if (!ok) {
            // A refusal must say why. The other fields are not looked at then, so the refused
            // cases carry placeholders for them.
            EXPECT_FALSE(why.empty()) << line;
            continue;
        }
        EXPECT_EQ(m.listenAddress, c.address) << line;
        EXPECT_EQ(m.listenPort, c.port) << line;
        EXPECT_EQ(m.ports.size(), c.ports) << line;
        EXPECT_EQ(m.open, c.open) << line;
        // Picks out the --dbc case by its number of words: it is the one accepted case with four,
        // and the refused one with four has already been left by the continue. Another accepted
        // case of four words would be checked against these files too. The files keep the order in
        // which they were given, with a port between them.
        if (c.words.size() == 4) {
            EXPECT_EQ(m.dbcFiles, (std::vector<std::string>{"a.dbc", "b.dbc"})) << line;
        }
    }
}

}  // namespace
}  // namespace talvo::cli::monitor
