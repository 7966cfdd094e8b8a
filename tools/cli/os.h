// The few things the tool does differently on Linux and on Windows: how Ctrl-C reaches it, how
// standard output behaves, the words for a system error, and the local time. os_posix.cpp and os_win32.cpp hold them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace talvo::cli::os {

// Ctrl-C (and SIGTERM, or closing the console on Windows) calls onStop once; a second Ctrl-C
// ends the program at once. A reader that goes away (talvo dump | head) shows up as a failed
// write instead of killing the program.
void installStopHandler(void (*onStop)());

// Standard output and standard error write lines ending in \n alone, on Windows as well, so
// that logs and dumps are the same bytes everywhere.
void setUpOutput();

// The system's own words for one of its error numbers (errno values on Linux, Win32 error codes
// on Windows, as the library's osError fields hold them), without a final full stop.
std::string systemErrorText(int32_t code);

// The local time of t in strftime's format.
std::string localDateTime(std::time_t t, const char* format);

// Blocks until one of the library's waitable handles (file descriptors on Linux, event HANDLEs
// on Windows) is ready, timeoutMs passes (-1: no end), or a stop is requested.
enum class Wake { Ready, Timeout, Stop };
Wake waitForHandles(const std::vector<intptr_t>& handles, int timeoutMs);

// The name of a running process ("talvo"), or empty when the system does not say.
std::string processName(uint32_t pid);

}  // namespace talvo::cli::os
