#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tools/cli/os.h"

namespace talvo::cli::os {
namespace {

void (*g_onStop)() = nullptr;
// Written to by the signal handler, so that a wait that has already begun ends as well.
int g_stopPipe[2] = {-1, -1};

void onSignal(int) {
    // The callback runs before the write, so a wait woken by the byte finds the stop already
    // noted.
    if (g_onStop) g_onStop();
    const int saved = errno;
    if (g_stopPipe[1] >= 0) (void)!write(g_stopPipe[1], "x", 1);
    errno = saved;
}

}  // namespace

void installStopHandler(void (*onStop)()) {
    g_onStop = onStop;
    if (g_stopPipe[0] < 0 && pipe(g_stopPipe) == 0) {
        // Non-blocking, so that the write in the handler cannot hang on a full pipe.
        for (int fd : g_stopPipe)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction stop = {};
    stop.sa_handler = onSignal;
    stop.sa_flags = SA_RESETHAND;  // the second one takes the default way out
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void setUpOutput() {}

std::string systemErrorText(int32_t code) {
    return std::strerror(code);
}

std::string localDateTime(std::time_t t, const char* format) {
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

Wake waitForHandles(const std::vector<intptr_t>& handles, int timeoutMs) {
    std::vector<pollfd> fds;
    for (intptr_t h : handles)
        fds.push_back({int(h), POLLIN, 0});
    if (g_stopPipe[0] >= 0) fds.push_back({g_stopPipe[0], POLLIN, 0});
    const int n = poll(fds.data(), nfds_t(fds.size()), timeoutMs);
    if (n == 0) return Wake::Timeout;
    if (n < 0) return errno == EINTR ? Wake::Stop : Wake::Ready;  // Ready: the caller looks again
    // The pipe went in last, so back() is its entry; a stop wins over handles that are ready as
    // well.
    if (g_stopPipe[0] >= 0 && fds.back().revents) return Wake::Stop;
    return Wake::Ready;
}

std::string processName(uint32_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace talvo::cli::os
