// The two things the monitor does differently on Linux and Windows: handing a URL to the
// system's browser, and reading the CPU time of the calling thread (for the figures that
// /api/stats gives the benchmark).
#pragma once

#include <cstdint>
#include <string>

namespace talvo::cli::monitor {

// Starts xdg-open (Linux) or the shell's "open" (Windows) on the URL; false if it could not.
bool openInBrowser(const std::string& url);

// CPU time the calling thread has used, in ns; 0 where the system does not say.
int64_t threadCpuNs();

}  // namespace talvo::cli::monitor
