// Carrying out the tool's commands on the library.
#pragma once

#include "tools/cli/args.h"
#include "tools/cli/session.h"

#include <vector>

namespace talvo::cli {

// Exit status of the command: 0 success, 1 failure (reported on stderr).
int runCommand(Session& session, const Command& command);

// Before any command runs: a port that one dump or stat names twice under names of both kinds
// (C0FFEE and #0:2), which only the device list tells apart; the parser found the others. 0,
// or 2 after saying which. Opens no module.
int checkPortsNamedOnce(Session& session, const std::vector<Command>& commands);

}  // namespace talvo::cli
