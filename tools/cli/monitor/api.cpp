/*
 * Answers the HTTP requests of the monitor's page. handle first has refusal check the Host header,
 * the token and the body's size, then serves GET and HEAD itself and passes a POST to post, which
 * checks its Origin and picks the action. The actions parse the whole body with the helpers at the
 * top, which return false and a reason, before they touch anything through Actions. Problems come
 * back as a Response with an HTTP status, and Api's own members are only read here.
 */
#include "tools/cli/monitor/api.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <random>

#include "tools/cli/format.h"
#include "tools/cli/monitor/model.h"

namespace talvo::cli::monitor {
namespace {

using nlohmann::json;

// A filter in dump's syntax (the part after the port: "100:700,123:7FF,j"), parsed by dump's own
// parser; empty passes everything.
bool parseFilterText(const std::string& text, FilterSet* out, std::string* why) {
    // The comma form used throughout these helpers stores the reason and returns false in one
    // statement.
    if (text.size() > 4096) return *why = "the filter is too long", false;
    // The parser expects a port in front, so "0," is put before the text: "123:7FF,j" is parsed as
    // "0,123:7FF,j". Only the filters are kept, and the made-up port is dropped. On failure *out
    // stays as it was.
    DumpInput in;
    if (!text.empty() && !parseDumpInput("0," + text, &in, why)) return false;
    *out = std::move(in.filters);
    return true;
}

Response text(int status, std::string message) {
    Response r;
    r.status = status;
    r.body = std::move(message);
    r.body.push_back('\n');
    return r;
}

// The message goes through appendJsonString because it may quote user input. The closing brace
// must stay the last character: postDbc takes it off to add a field.
Response jsonError(int status, const std::string& message) {
    Response r;
    r.status = status;
    r.contentType = "application/json";
    r.body = "{\"error\":";
    appendJsonString(&r.body, message);
    r.body += "}";
    return r;
}

Response jsonOk(std::string body = "{\"ok\":true}") {
    Response r;
    r.contentType = "application/json";
    r.body = std::move(body);
    return r;
}

// The value of the cookie `name` in a Cookie header ("a=1; talvo_monitor=...").
std::string cookieValue(const std::string& header, const std::string& name) {
    // The character behind the name must be '=', so talvo_monitor_80 does not pick up the value of
    // talvo_monitor_8080. The first match wins; an absent cookie gives an empty string, which
    // tokenMatches refuses.
    size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';'))
            ++at;
        // The last pair has no semicolon behind it; find then returns npos, which is cut to the
        // header's end.
        const size_t end = std::min(header.find(';', at), header.size());
        const std::string_view pair(header.data() + at, end - at);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
            pair[name.size()] == '=')
            return std::string(pair.substr(name.size() + 1));
        at = end;
    }
    return {};
}

// A JSON body that must be an object; nullptr-like (discarded) otherwise, with *why.
bool parseObject(const std::string& body, json* out, std::string* why) {
    // The false turns exceptions off, so broken JSON comes back as a discarded value to test for.
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return *why = "the body is not valid JSON", false;
    if (!j.is_object()) return *why = "the body must be a JSON object", false;
    *out = std::move(j);
    return true;
}

bool stringField(const json& j, const char* name, std::string* out, std::string* why) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        return *why = std::string("\"") + name + "\" must be a string", false;
    *out = it->get<std::string>();
    return true;
}

// A number field in [min, max]; absent gives fallback when one is allowed (optional).
bool numberField(const json& j, const char* name, uint64_t min, uint64_t max, bool optional,
                 uint64_t fallback, uint64_t* out, std::string* why) {
    auto it = j.find(name);
    if (it == j.end()) {
        // The fallback is not held to the range. postTx uses this: with a minimum of 1 and a
        // fallback of 0, a missing period becomes 0 while a period of 0 written out is refused.
        if (!optional) return *why = std::string("\"") + name + "\" is missing", false;
        *out = fallback;
        return true;
    }
    // The sign is checked before the value is read as unsigned, so -1 cannot turn into a huge
    // number. A value with a decimal point, such as 5.0, is refused too.
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
        return *why = std::string("\"") + name + "\" must be a whole number", false;
    const uint64_t v = it->get<uint64_t>();
    if (v < min || v > max)
        return *why = std::string("\"") + name + "\" must be " + std::to_string(min) + " to " +
                      std::to_string(max),
               false;
    *out = v;
    return true;
}

// The port and frame of a send or a new transmit-list entry.
struct Target {
    uint32_t serial = 0;
    uint8_t port = 0;
    Frame frame;
};

// Sets *status along with *why: 400 for text that does not parse, 404 for a well-formed port that
// findPort does not find. Callers may use *out only after true, since a failure can leave it
// partly filled.
bool parseTarget(const json& j, Actions& actions, Target* out, int* status, std::string* why) {
    std::string portText, frameText;
    *status = 400;
    if (!stringField(j, "port", &portText, why) || !stringField(j, "frame", &frameText, why))
        return false;
    PortRef ref;
    std::string reason;
    if (!parseModulePort(portText, true, &ref, &reason)) return *why = "port: " + reason, false;
    if (!parseFrame(frameText, &out->frame, &reason)) return *why = "frame: " + reason, false;
    if (!actions.findPort(ref, &out->serial, &reason)) {
        *status = 404;
        return *why = "port " + portText + ": " + reason, false;
    }
    out->port = ref.port;
    return true;
}

}  // namespace

HostRule hostRule(const std::string& listenAddress, int port) {
    HostRule rule;
    rule.port = port;
    const std::string p = ":" + std::to_string(port);
    // A Host header puts an IPv6 address in brackets, to tell its colons from the one before the
    // port.
    const bool v6 = listenAddress.find(':') != std::string::npos;
    rule.names.push_back((v6 ? "[" + listenAddress + "]" : listenAddress) + p);
    if (listenAddress == "127.0.0.1" || listenAddress == "::1" || listenAddress == "localhost") {
        for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
            if (rule.names[0] != name + p) rule.names.push_back(name + p);
    }
    // When listening on every address, the one the browser used cannot be listed beforehand, so
    // allows accepts any literal address with the right port.
    rule.anyAddress = listenAddress == "0.0.0.0" || listenAddress == "::";
    return rule;
}

bool HostRule::allows(const std::string& host) const {
    for (const std::string& n : names)
        if (n == host) return true;
    if (!anyAddress) return false;
    const std::string p = ":" + std::to_string(port);
    // Wants the port at the end and at least one character before it.
    if (host.size() <= p.size() || host.compare(host.size() - p.size(), p.size(), p) != 0)
        return false;
    const std::string name = host.substr(0, host.size() - p.size());
    // An IPv4 address of four numbers, or an IPv6 one in brackets: never a DNS name.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        // Hex digits and colons make up an IPv6 address; the dot admits one that ends in IPv4
        // notation.
        for (size_t i = 1; i + 1 < name.size(); ++i) {
            const char c = name[i];
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return false;
        }
        return true;
    }
    int dots = 0, digits = 0;
    for (const char c : name) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// Browsers share cookies among all ports of a host, so the port in the name keeps two monitors on
// one machine from overwriting each other's token.
std::string cookieName(int port) {
    return "talvo_monitor_" + std::to_string(port);
}

// Four 32-bit random values become 32 hex digits; the zero padding keeps the length the same for
// every token.
std::string makeToken() {
    std::random_device source;
    std::string token;
    char part[16];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(part, sizeof part, "%08x", unsigned(source()));
        token += part;
    }
    return token;
}

// An empty token_ matches nothing; otherwise a request without a token would pass on a server that
// has none set.
bool Api::tokenMatches(const std::string& given) const {
    // Compared in time that does not depend on where they differ.
    if (given.size() != token_.size() || token_.empty()) return false;
    // Any differing byte leaves a bit set that later bytes cannot clear, so 0 at the end means
    // that all are equal.
    unsigned char diff = 0;
    for (size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ token_[i]);
    return diff == 0;
}

// Returns nothing when the request may go on. The length is a parameter of its own, so the check
// needs only the request's head and an announced size, not the body.
std::optional<Response> Api::refusal(const Request& req, uint64_t contentLength) const {
    // A page on another site that made its own name resolve to this address (DNS rebinding)
    // sends its own name as Host.
    if (!hosts_.allows(req.host))
        return text(403, "403: the Host header '" + req.host.substr(0, 100) +
                             "' does not name this server");
    // One of three carriers is enough: the query of the printed URL, the cookie set from it, or
    // the token header.
    const bool viaQuery = !req.token.empty() && tokenMatches(req.token);
    const bool viaCookie = tokenMatches(cookieValue(req.cookie, cookieName(hosts_.port)));
    const bool viaHeader = tokenMatches(req.tokenHeader);
    if (!viaQuery && !viaCookie && !viaHeader)
        return text(403, "403: this page needs the token of the URL that talvo monitor printed");
    // Only a DBC file may be large; every other body is one of the page's small JSON requests.
    if (contentLength > (req.path == "/api/dbc" ? kMaxDbcBytes : kMaxBody))
        return jsonError(413, "the body is too large");
    return std::nullopt;
}

Response Api::handle(const Request& req) const {
    if (std::optional<Response> no = refusal(req, req.body.size())) return *no;
    // Worked out again because refusal does not tell which carrier matched, and only a token in
    // the query calls for the redirect below.
    const bool viaQuery = !req.token.empty() && tokenMatches(req.token);

    if (req.method == "POST") return post(req);
    if (req.method != "GET" && req.method != "HEAD") return text(405, "405: GET or POST only");

    if (viaQuery && req.path == "/") {
        // The token moves from the address bar into a cookie, so that it does not stay in the
        // history, and the page's own requests carry it from then on.
        Response r = text(303, "see /");
        r.location = "/";
        // With no expiry given, the cookie lasts for the browser session. HttpOnly hides it from
        // scripts, and SameSite=Strict keeps it off requests started by other sites. Another port
        // of the same host counts as the same site, though, so post compares the Origin as well.
        r.setCookie =
            cookieName(hosts_.port) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
        return r;
    }
    // Only marks the response as a stream and names its type; no body is set here.
    if (req.path == "/events") {
        Response r;
        r.stream = true;
        r.contentType = "text/event-stream";
        return r;
    }
    if (req.path == "/api/state") return jsonOk(actions_.stateJson());
    if (req.path == "/api/stats") return jsonOk(actions_.statsJson());
    if (req.path == "/api/filter") {
        // dump's filter syntax, parsed by dump's own parser; the page applies the result.
        FilterSet filters;
        std::string why;
        // The whole query string is the filter text, not a name=value pair.
        if (!parseFilterText(req.query, &filters, &why)) return jsonError(400, why);
        std::string body = "{\"join\":";
        body += filters.join ? "true" : "false";
        body += ",\"filters\":[";
        for (size_t i = 0; i < filters.filters.size(); ++i) {
            const Filter& f = filters.filters[i];
            // Even with two ten-digit numbers an entry takes 53 characters, so 80 bytes are
            // enough. The numbers are decimal because JSON has no hex.
            char one[80];
            std::snprintf(one, sizeof one, "%s{\"id\":%u,\"mask\":%u,\"inverted\":%s}",
                          i ? "," : "", f.id, f.mask, f.inverted ? "true" : "false");
            body += one;
        }
        body += "]}";
        return jsonOk(std::move(body));
    }
    // Reached only by paths that none of the tests above took. "/" without a token in the query is
    // looked up here, which is where the redirect leads.
    for (size_t i = 0; i < kAssetCount; ++i) {
        if (req.path != kAssets[i].path) continue;
        Response r;
        r.contentType = kAssets[i].contentType;
        r.staticBody = kAssets[i].data;
        r.staticSize = kAssets[i].size;
        return r;
    }
    return text(404, "404: no such page");
}

Response Api::post(const Request& req) const {
    // A form or script of another site can make the browser POST here with the cookie; the
    // browser always names that site in Origin.
    // The Host header was checked already; the Origin must name the same server.
    if (!req.hasOrigin || req.origin != "http://" + req.host)
        return jsonError(403, "a POST needs an Origin header naming this server");
    // Branches off before the JSON test, because a DBC file comes with another content type and
    // has its own size limit.
    if (req.path == "/api/dbc") return postDbc(req);
    // Compares only the start, so "application/json; charset=utf-8" passes. A browser does not let
    // a page of another origin send this type without asking the server first.
    if (req.contentType.rfind("application/json", 0) != 0)
        return jsonError(415, "the body must be application/json");
    // refusal judges the length it is told; this measures the body that arrived.
    if (req.body.size() > kMaxBody) return jsonError(413, "the body is too large");
    if (req.path == "/api/send") return postSend(req.body);
    if (req.path == "/api/tx") return postTx(req.body);
    if (req.path == "/api/watch") return postWatch(req.body);
    return jsonError(404, "no such action");
}

Response Api::postDbc(const Request& req) const {
    // The file's text as the body, of any type but a form's: the HTTP library takes a form's
    // body apart itself, and holds it to a few kilobytes.
    if (req.contentType.rfind("application/x-www-form-urlencoded", 0) == 0 ||
        req.contentType.rfind("multipart/form-data", 0) == 0)
        return jsonError(415, "send the file itself as the body (application/octet-stream)");
    if (req.body.size() > kMaxDbcBytes)
        return jsonError(413, "the file is too large (at most " +
                                  std::to_string(kMaxDbcBytes / (1024 * 1024)) + " MB)");
    // The name only labels the file in messages and in loadDbc. It is cut to 200 bytes.
    std::string name = req.name.empty() ? std::string("upload.dbc") : req.name.substr(0, 200);
    dbc::Database db;
    dbc::Error e;
    if (!dbc::parse(req.body, &db, &e)) {
        Response r =
            jsonError(400, name + (e.line ? ":" + std::to_string(e.line) : "") + ": " + e.message);
        // Reopens the object to add the line: {"error":"a.dbc:12: ..."} becomes
        // {"error":"a.dbc:12: ...","line":12}. An error without a line has 0 there and no number
        // behind the name.
        r.body.pop_back();
        r.body += ",\"line\":" + std::to_string(e.line) + "}";
        return r;
    }
    // Counted now because db is moved into loadDbc below and must not be read afterwards.
    size_t signals = 0;
    for (const dbc::Message& m : db.messages)
        signals += m.signals.size();
    const size_t messages = db.messages.size();
    std::string why;
    if (!actions_.loadDbc(name, std::move(db), &why)) return jsonError(409, why);
    std::string body = "{\"ok\":true,\"name\":";
    appendJsonString(&body, name);
    body += ",\"messages\":" + std::to_string(messages) +
            ",\"signals\":" + std::to_string(signals) + "}";
    return jsonOk(std::move(body));
}

// Takes the full set of rows and traces for one event stream. Everything is checked before watch
// is called, so a request with one bad row or filter changes nothing.
Response Api::postWatch(const std::string& body) const {
    json j;
    std::string why;
    if (!parseObject(body, &j, &why)) return jsonError(400, why);
    uint64_t stream = 0;
    if (!numberField(j, "stream", 1, UINT64_MAX >> 1, false, 0, &stream, &why))
        return jsonError(400, why);
    auto it = j.find("rows");
    if (it == j.end() || !it->is_array()) return jsonError(400, "\"rows\" must be an array");
    if (it->size() > kMaxWatchedRows)
        return jsonError(400, "at most " + std::to_string(kMaxWatchedRows) + " rows");
    std::vector<std::pair<std::string, uint32_t>> rows;
    for (const json& r : *it) {
        if (!r.is_array() || r.size() != 2 || !r[0].is_string() || !r[1].is_number_unsigned() ||
            r[1].get<uint64_t>() > 0xFFFFFFFFu)
            return jsonError(400, "a row is [port, key]");
        // The value was held to 32 bits above, so this cast loses nothing.
        const uint32_t key = uint32_t(r[1].get<uint64_t>());
        const bool extended = key & kExtendedFlag;
        // The flag bit decides which limit applies: 0x80000123 is extended ID 0x123, while 0x800
        // without the flag is too large for a standard ID.
        if ((key & ~kExtendedFlag) > (extended ? kExtendedIdMax : kStandardIdMax))
            return jsonError(400, "a row's key is an ID (with 0x80000000 for an extended one)");
        rows.emplace_back(r[0].get<std::string>().substr(0, 64), key);
    }
    Actions::Watching what;
    what.rows = std::move(rows);
    // "trace": {port: filter in dump's syntax ("" passes all)}, the ports whose trace runs.
    if (auto t = j.find("trace"); t != j.end()) {
        // "trace" may be left out, which leaves the list of traces empty; when present it must be
        // an object, even if it has no entries.
        if (!t->is_object()) return jsonError(400, "\"trace\" must be an object");
        if (t->size() > kMaxTracedPorts)
            return jsonError(400, "at most " + std::to_string(kMaxTracedPorts) + " traces");
        for (const auto& [port, filter] : t->items()) {
            if (!filter.is_string()) return jsonError(400, "a trace's filter is a string");
            FilterSet filters;
            if (!parseFilterText(filter.get<std::string>(), &filters, &why))
                return jsonError(400, why);
            what.traces.emplace_back(port.substr(0, 64), std::move(filters));
        }
    }
    // A false from watch is taken to mean that no stream has this number.
    if (!actions_.watch(stream, what)) return jsonError(404, "no stream " + std::to_string(stream));
    return jsonOk();
}

Response Api::postSend(const std::string& body) const {
    json j;
    std::string why;
    if (!parseObject(body, &j, &why)) return jsonError(400, why);
    Target t;
    int status = 400;
    if (!parseTarget(j, actions_, &t, &status, &why)) return jsonError(status, why);
    // A status other than 0 means the frame was not accepted. It is answered with 409, to tell it
    // from a malformed request (400) and an unknown port (404).
    if (uint32_t refused = actions_.send(t.serial, t.port, t.frame))
        return jsonError(409, "refused: " + describeStatus(refused));
    return jsonOk();
}

// add and stopall return early, as neither names an entry. The other operations share the id check
// and the 404 at the end.
Response Api::postTx(const std::string& body) const {
    json j;
    std::string why, op;
    if (!parseObject(body, &j, &why)) return jsonError(400, why);
    if (!stringField(j, "op", &op, &why)) return jsonError(400, why);
    uint64_t id = 0, period = 0;
    if (op == "add") {
        Target t;
        int status = 400;
        if (!parseTarget(j, actions_, &t, &status, &why)) return jsonError(status, why);
        // The period is optional here: an entry added without one is passed on with 0. start below
        // insists on one.
        if (!numberField(j, "period", 1, kMaxPeriodMs, true, 0, &period, &why))
            return jsonError(400, why);
        if (actions_.txCount() >= kMaxTxEntries)
            return jsonError(
                409, "the transmit list is full (" + std::to_string(kMaxTxEntries) + " entries)");
        id = actions_.txAdd(t.serial, t.port, t.frame, uint32_t(period));
        return jsonOk("{\"ok\":true,\"id\":" + std::to_string(id) + "}");
    }
    if (op == "stopall") {
        actions_.txStopAll();
        return jsonOk();
    }
    // Checked before the id is read, so a misspelt op is reported as such. It also means that the
    // last else below can only be remove.
    if (op != "once" && op != "start" && op != "stop" && op != "remove")
        return jsonError(400, "op must be add, once, start, stop, stopall or remove");
    if (!numberField(j, "id", 1, UINT64_MAX >> 1, false, 0, &id, &why)) return jsonError(400, why);
    bool found = false;
    if (op == "once") {
        uint32_t status = 0;
        found = actions_.txOnce(id, &status);
        // The status counts only if the entry exists; an unknown id falls through to the 404.
        if (found && status) return jsonError(409, "refused: " + describeStatus(status));
    } else if (op == "start") {
        if (!numberField(j, "period", 1, kMaxPeriodMs, false, 0, &period, &why))
            return jsonError(400, why);
        found = actions_.txStart(id, uint32_t(period));
    } else if (op == "stop") {
        found = actions_.txStop(id);
    } else {
        found = actions_.txRemove(id);
    }
    if (!found) return jsonError(404, "no transmit-list entry " + std::to_string(id));
    return jsonOk();
}

}  // namespace talvo::cli::monitor
