// The simulated platform's signals are real system objects, so that a test's poll(),
// select() or WaitForSingleObject() sees exactly what an application would: a pipe on POSIX
// systems (readable while raised, POLLHUP once hung up), a manual-reset event on Windows.
#include "platform/sim/sim_signal.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <new>

namespace talvo::sim {

#if defined(_WIN32)

struct SignalObject {
    HANDLE event;
    bool raised;
    bool hungUp;
};

SignalObject* signalCreate() {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!e) return nullptr;
    auto* s = new (std::nothrow) SignalObject{e, false, false};
    if (!s) CloseHandle(e);
    return s;
}
void signalRaise(SignalObject* s) {
    if (s->raised || s->hungUp) return;
    SetEvent(s->event);
    s->raised = true;
}
void signalLower(SignalObject* s) {
    if (!s->raised || s->hungUp) return;
    ResetEvent(s->event);
    s->raised = false;
}
void signalHangUp(SignalObject* s) {
    // Set for good: a waiter wakes and learns from the device state why.
    SetEvent(s->event);
    s->hungUp = true;
}
intptr_t signalHandleOf(SignalObject* s) {
    return reinterpret_cast<intptr_t>(s->event);
}
void signalDestroy(SignalObject* s) {
    CloseHandle(s->event);
    delete s;
}

#else

struct SignalObject {
    int readFd;
    int writeFd;
    bool raised;
};

SignalObject* signalCreate() {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    for (int fd : fds) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    auto* s = new (std::nothrow) SignalObject{fds[0], fds[1], false};
    if (!s) {
        close(fds[0]);
        close(fds[1]);
    }
    return s;
}
void signalRaise(SignalObject* s) {
    if (s->raised || s->writeFd < 0) return;
    const char one = 1;
    ssize_t n;
    do
        n = write(s->writeFd, &one, 1);
    while (n < 0 && errno == EINTR);
    s->raised = n == 1;
}
void signalLower(SignalObject* s) {
    if (!s->raised) return;
    char byte;
    ssize_t n;
    do
        n = read(s->readFd, &byte, 1);
    while (n < 0 && errno == EINTR);
    s->raised = false;
}
void signalHangUp(SignalObject* s) {
    if (s->writeFd < 0) return;
    close(s->writeFd);
    s->writeFd = -1;
}
intptr_t signalHandleOf(SignalObject* s) {
    return s->readFd;
}
void signalDestroy(SignalObject* s) {
    if (s->writeFd >= 0) close(s->writeFd);
    close(s->readFd);
    delete s;
}

#endif

}  // namespace talvo::sim
