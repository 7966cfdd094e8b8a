// talvo monitor's command line: [MODULE[:PORT]...] [--listen ADDR:PORT] [--open] [--dbc FILE]...
#pragma once

#include <string>
#include <vector>

#include "tools/cli/args.h"

namespace talvo::cli::monitor {

// words: what follows "monitor" up to "then". false: *why says what is wrong.
bool parseMonitorArgs(const std::vector<std::string>& words, MonitorCommand* out, std::string* why);

// ADDR:PORT, with an IPv6 address in brackets ([::1]:8080); PORT 0 to 65535.
bool parseListen(const std::string& text, std::string* address, uint16_t* port, std::string* why);

}  // namespace talvo::cli::monitor
