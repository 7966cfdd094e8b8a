// The monitor's HTTP requests, after the HTTP library has parsed them: who may ask (token,
// Host, Origin) and what the page asks for (the page's files, the state, sends and the transmit
// list). Plain functions of a request, so that the tests and the fuzz target call them without
// a socket; the server in monitor.cpp only copies fields in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli/parse.h"
#include "tools/dbc/dbc.h"

namespace talvo::cli::monitor {

struct Request {
    std::string method;  // GET, POST, ...
    std::string path;    // without the query
    std::string token;   // the query's token=, if any
    std::string host;    // the Host header
    std::string origin;  // the Origin header, empty if none
    bool hasOrigin = false;
    std::string cookie;       // the Cookie header
    std::string tokenHeader;  // X-Talvo-Token, if any
    std::string contentType;
    std::string query;  // the query's q= (the filter text of /api/filter)
    std::string name;   // the query's name= (the file name of /api/dbc)
    std::string body;
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::string location;   // for a redirect
    std::string setCookie;  // a Set-Cookie header's value
    bool stream = false;    // /events: the server streams the snapshots instead of body
    // The body is embedded in the binary (not copied): the page's files.
    const unsigned char* staticBody = nullptr;
    size_t staticSize = 0;
};

// What the page may make happen. The monitor implements it on the modules; the tests and the
// fuzz target on a recorder.
class Actions {
  public:
    virtual ~Actions() = default;
    // Resolves a port as the page names it (C0FFEE:1, #0:2, tvc0ffee.1) to the serial number
    // of a module the monitor shows; false with a reason when it shows none such.
    virtual bool findPort(const PortRef& ref, uint32_t* serial, std::string* why) = 0;
    // 0, or the library's status for a frame the port refused.
    virtual uint32_t send(uint32_t serial, uint8_t port, const Frame& frame) = 0;
    // Transmit list. add: a new entry, sending every periodMs (0: not periodically yet).
    virtual uint64_t txAdd(uint32_t serial, uint8_t port, const Frame& frame,
                           uint32_t periodMs) = 0;
    // false: no such entry. *status as for send.
    virtual bool txOnce(uint64_t id, uint32_t* status) = 0;
    virtual bool txStart(uint64_t id, uint32_t periodMs) = 0;
    virtual bool txStop(uint64_t id) = 0;
    virtual void txStopAll() = 0;
    virtual bool txRemove(uint64_t id) = 0;
    virtual size_t txCount() = 0;
    // A DBC file the page loaded. false with a reason when no more files are taken.
    virtual bool loadDbc(const std::string& name, dbc::Database&& db, std::string* why) = 0;
    // What event stream `stream` sends from now on, in place of what it sent: the signals of
    // rows (port name, row key), and the traces of ports (port name, the filters of the
    // frames it shows). false: no such stream.
    struct Watching {
        std::vector<std::pair<std::string, uint32_t>> rows;
        std::vector<std::pair<std::string, FilterSet>> traces;
    };
    virtual bool watch(uint64_t stream, const Watching& what) = 0;
    // The full state, as the first event of a stream carries it.
    virtual std::string stateJson() = 0;
    // The monitor's own costs, for the benchmark.
    virtual std::string statsJson() = 0;
};

// Which Host headers name this server: the address it listens on with its port, and the
// loopback names for it when that is a loopback address. On a wildcard address (0.0.0.0, ::)
// any IP address with the port is taken as well: a rebinding attack needs a DNS name, which is
// then still refused.
struct HostRule {
    std::vector<std::string> names;
    bool anyAddress = false;
    int port = 0;
    bool allows(const std::string& host) const;
};
HostRule hostRule(const std::string& listenAddress, int port);

constexpr size_t kMaxBody = 64 * 1024;  // no JSON request of the page comes near it
// A DBC file loaded from the page: J1939's full file is half a megabyte.
constexpr size_t kMaxDbcBytes = 8 * 1024 * 1024;
constexpr size_t kMaxTxEntries = 64;
constexpr uint32_t kMaxPeriodMs = 3'600'000;
// The cookie is named after the port: browsers send a host's cookies to all of its ports, and
// two monitors on one machine must not log each other out.
std::string cookieName(int port);

// One of the page's files, embedded at build time (monitor_assets.cpp, generated).
struct Asset {
    const char* path;  // "/", "/assets/app.js", ...
    const char* contentType;
    const unsigned char* data;
    size_t size;
};
extern const Asset kAssets[];
extern const size_t kAssetCount;

class Api {
  public:
    Api(std::string token, HostRule hosts, Actions& actions)
        : token_(std::move(token)), hosts_(std::move(hosts)), actions_(actions) {}

    // The answer to a request; Response::stream for an accepted /events.
    Response handle(const Request& request) const;
    // Whether a request may be answered at all, from its headers alone (Host, token, and the
    // body's declared length for its path): a refusal, or nullopt. The server asks before it
    // reads a body, so that a request without the token cannot make it read megabytes.
    std::optional<Response> refusal(const Request& request, uint64_t contentLength) const;

  private:
    bool tokenMatches(const std::string& given) const;
    Response post(const Request& request) const;
    Response postSend(const std::string& body) const;
    Response postTx(const std::string& body) const;
    Response postDbc(const Request& request) const;
    Response postWatch(const std::string& body) const;

    std::string token_;
    HostRule hosts_;
    Actions& actions_;
};

// A random token of 32 hex digits from the system's random source.
std::string makeToken();

}  // namespace talvo::cli::monitor
