// talvo monitor: the command's run, from opening the modules to the end on Ctrl-C.
#pragma once

#include "tools/cli/args.h"
#include "tools/cli/session.h"

namespace talvo::cli::monitor {

// The exit status: 0 after Ctrl-C, 1 when a module or the server could not start.
int runMonitor(Session& session, const MonitorCommand& command);

}  // namespace talvo::cli::monitor
