#include "platform/signal_object.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace talvo::platform {

struct Signal {
    int readFd = -1;
    int writeFd = -1;
    bool raised = false;
};

namespace os {

Signal* createSignal(const char** failedCall) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *failedCall = "pipe2";
        return nullptr;
    }
    auto* s = new (std::nothrow) Signal{fds[0], fds[1], false};
    if (!s) {
        close(fds[0]);
        close(fds[1]);
        errno = ENOMEM;
        *failedCall = "new";
    }
    return s;
}

void raiseSignal(Signal* s) {
    if (!s || s->raised || s->writeFd < 0) return;
    const char one = 1;
    ssize_t n;
    do
        n = write(s->writeFd, &one, 1);
    while (n < 0 && errno == EINTR);
    s->raised = n == 1;
}

void lowerSignal(Signal* s) {
    if (!s || !s->raised) return;
    char byte;
    ssize_t n;
    do
        n = read(s->readFd, &byte, 1);
    while (n < 0 && errno == EINTR);
    s->raised = false;
}

void hangUpSignal(Signal* s) {
    if (!s || s->writeFd < 0) return;
    close(s->writeFd);
    s->writeFd = -1;
}

intptr_t signalHandle(Signal* s) {
    return s ? s->readFd : -1;
}

void destroySignal(Signal* s) {
    if (!s) return;
    if (s->writeFd >= 0) close(s->writeFd);
    close(s->readFd);
    delete s;
}

}  // namespace os
}  // namespace talvo::platform
