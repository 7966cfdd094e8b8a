// Carrying out the tool's commands on the library.
#pragma once

#include "tools/cli/args.h"
#include "tools/cli/session.h"

namespace talvo::cli {

// Exit status of the command: 0 success, 1 failure (reported on stderr).
int runCommand(Session& session, const Command& command);

}  // namespace talvo::cli
