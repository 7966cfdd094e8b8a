#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "tools/cli/os.h"

namespace talvo::cli::os {
namespace {

void (*g_onStop)() = nullptr;
std::atomic<int> g_stops{0};

// Runs on a thread of its own that the console starts. The first Ctrl-C or Ctrl-Break asks the
// command to end; TRUE keeps the process alive meanwhile. A second one, or the console closing,
// takes the default way out.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (g_stops.fetch_add(1) == 0 && g_onStop) {
                g_onStop();
                return TRUE;
            }
            return FALSE;
        default:
            if (g_onStop) g_onStop();
            return FALSE;
    }
}

}  // namespace

void installStopHandler(void (*onStop)()) {
    g_onStop = onStop;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void setUpOutput() {
    // Text mode would write \r\n; can-utils' files and pipes have \n.
    _setmode(_fileno(stdout), _O_BINARY);
}

std::string localDateTime(std::time_t t, const char* format) {
    tm local{};
    localtime_s(&local, &t);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

}  // namespace talvo::cli::os
