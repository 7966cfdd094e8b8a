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
// Set on a stop request, so that a wait that has already begun ends as well.
HANDLE g_stopEvent = nullptr;

void stop() {
    if (g_onStop) g_onStop();
    if (g_stopEvent) SetEvent(g_stopEvent);
}

// Runs on a thread of its own that the console starts. The first Ctrl-C or Ctrl-Break asks the
// command to end; TRUE keeps the process alive meanwhile. A second one, or the console closing,
// takes the default way out.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            if (g_stops.fetch_add(1) == 0) {
                stop();
                return TRUE;
            }
            return FALSE;
        default:
            stop();
            return FALSE;
    }
}

}  // namespace

void installStopHandler(void (*onStop)()) {
    g_onStop = onStop;
    if (!g_stopEvent) g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void setUpOutput() {
    // Text mode would write \r\n; can-utils' files and pipes have \n. The messages on stderr
    // end the same way, so that both streams of one run (2>&1) have one kind of line end.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

std::string systemErrorText(int32_t code) {
    // The C runtime's strerror knows errno values only: 1167 would be "Unknown error".
    char text[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             DWORD(code), 0, text, sizeof text, nullptr);
    while (n > 0 &&
           (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.'))
        --n;
    if (n == 0) return "system error " + std::to_string(code);
    return std::string(text, n);
}

std::string localDateTime(std::time_t t, const char* format) {
    tm local{};
    localtime_s(&local, &t);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

Wake waitForHandles(const std::vector<intptr_t>& handles, int timeoutMs) {
    std::vector<HANDLE> all;
    for (intptr_t h : handles)
        all.push_back(reinterpret_cast<HANDLE>(h));
    if (g_stopEvent) all.push_back(g_stopEvent);
    if (all.size() > MAXIMUM_WAIT_OBJECTS) {  // more ports than a wait takes: look again soon
        Sleep(1);
        return Wake::Ready;
    }
    const DWORD r = WaitForMultipleObjects(DWORD(all.size()), all.data(), FALSE,
                                           timeoutMs < 0 ? INFINITE : DWORD(timeoutMs));
    if (r == WAIT_TIMEOUT) return Wake::Timeout;
    if (g_stopEvent && r == WAIT_OBJECT_0 + all.size() - 1) return Wake::Stop;
    return Wake::Ready;
}

std::string processName(uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    char path[MAX_PATH];
    DWORD size = sizeof path;
    std::string name;
    if (QueryFullProcessImageNameA(process, 0, path, &size)) {
        name.assign(path, size);
        const size_t slash = name.find_last_of("\\/");
        if (slash != std::string::npos) name.erase(0, slash + 1);
    }
    CloseHandle(process);
    return name;
}

}  // namespace talvo::cli::os
