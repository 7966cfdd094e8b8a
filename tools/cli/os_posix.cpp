#include <signal.h>

#include "tools/cli/os.h"

namespace talvo::cli::os {
namespace {

void (*g_onStop)() = nullptr;

void onSignal(int) {
    if (g_onStop) g_onStop();
}

}  // namespace

void installStopHandler(void (*onStop)()) {
    g_onStop = onStop;
    struct sigaction stop = {};
    stop.sa_handler = onSignal;
    stop.sa_flags = SA_RESETHAND;  // the second one takes the default way out
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void setUpOutput() {}

std::string localDateTime(std::time_t t, const char* format) {
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

}  // namespace talvo::cli::os
