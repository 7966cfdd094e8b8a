/*
 * Turns the words after "monitor" into a MonitorCommand, stopping at the first word it cannot take
 * and putting the reason in *why. parseMonitorArgs walks the words once, hands a --listen value to
 * parseListen and reads any word that is no option as a module with an optional port. Both
 * functions write their results only after every check has passed, so a caller's values stay as
 * they were on failure.
 */
#include "tools/cli/monitor/args.h"

namespace talvo::cli::monitor {

// For "[::1]:8080" the closing bracket is at 4, so the host is "::1" and the port text "8080". The
// failure returns use the comma operator: they assign *why, then return false.
bool parseListen(const std::string& text, std::string* address, uint16_t* port, std::string* why) {
    std::string host;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return *why = "monitor --listen: expected [IPv6]:PORT", false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // Without brackets exactly one colon is allowed: in "::1:80" nothing tells where the
        // address ends.
        if (colon == std::string::npos || text.find(':') != colon)
            return *why = "monitor --listen: expected ADDR:PORT (an IPv6 address in brackets)",
                   false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.empty()) return *why = "monitor --listen: the address is missing", false;
    // Only the characters are checked here, not whether the text is a well-formed address.
    for (const char c : host) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '.' || c == ':' || c == '-';
        if (!ok) return *why = "monitor --listen: '" + host + "' is no address", false;
    }
    uint64_t v = 0;
    std::string reason;
    if (!parseUnsigned(portText, 65535, &v, &reason))
        return *why = "monitor --listen: port: " + reason, false;
    *address = host;
    *port = uint16_t(v);
    return true;
}

bool parseMonitorArgs(const std::vector<std::string>& words, MonitorCommand* out,
                      std::string* why) {
    MonitorCommand c;
    bool listenGiven = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--open") {
            c.open = true;
        } else if (w == "--listen" || w.rfind("--listen=", 0) == 0) {
            if (listenGiven) return *why = "monitor: --listen is given twice", false;
            listenGiven = true;
            std::string value;
            if (w == "--listen") {
                if (i + 1 == words.size()) return *why = "monitor: --listen needs ADDR:PORT", false;
                // The next word is the value whatever it looks like, even when it starts with '-'.
                value = words[++i];
            } else {
                // 9 is the length of "--listen=".
                value = w.substr(9);
            }
            if (!parseListen(value, &c.listenAddress, &c.listenPort, why)) return false;
        } else if (w == "--dbc" || w.rfind("--dbc=", 0) == 0) {
            std::string value;
            if (w == "--dbc") {
                if (i + 1 == words.size()) return *why = "monitor: --dbc needs a file", false;
                value = words[++i];
            } else {
                value = w.substr(6);
            }
            if (value.empty()) return *why = "monitor --dbc: a file name is missing", false;
            c.dbcFiles.push_back(value);
        } else if (w.size() > 1 && w[0] == '-') {
            // A lone "-" does not come here: it goes to parseModulePort like a module name.
            return *why = "monitor: unknown option " + w, false;
        } else {
            PortRef p;
            if (!parseModulePort(w, false, &p, why)) return false;
            c.ports.push_back(p);
        }
    }
    *out = std::move(c);
    return true;
}

}  // namespace talvo::cli::monitor
