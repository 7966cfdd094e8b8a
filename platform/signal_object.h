// The system object behind a platform::Signal (see Backend::createSignal), one implementation
// per OS that the real backend and the simulated platform share, so that a test's poll(),
// select() or WaitForSingleObject() sees exactly what an application sees on a real device:
//  - Linux (platform/linux/signal_object.cpp): a pipe whose read end is the application's
//    descriptor, one byte in it while raised; closing the write end is the hang-up, which poll
//    reports as POLLHUP for as long as the read end lives.
//  - Windows (platform/win32/signal_object.cpp): a manual-reset event, set while raised and for
//    good once hung up.
// Each file defines platform::Signal. The operations but creation have the Backend's own
// signatures, so that a backend's table names them directly; creation leaves the recording of a
// failure to the backend, which keeps its own failure records. None of these block; none is
// safe to call on one signal from two threads at once (the core calls them under the port's
// lock). A null signal is ignored (and has the handle -1 on Linux, 0 on Windows).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace talvo::platform::os {

// nullptr when the system could not make one: errno (Linux) or GetLastError() (Windows) tells
// why, and *failedCall names the call that failed.
Signal* createSignal(const char** failedCall);
void raiseSignal(Signal* s);
void lowerSignal(Signal* s);
void hangUpSignal(Signal* s);
intptr_t signalHandle(Signal* s);  // the descriptor, or the HANDLE as an integer
void destroySignal(Signal* s);

}  // namespace talvo::platform::os
