// The system object behind a platform::Signal (see Backend::createSignal), one implementation
// per OS that the real backend and the simulated platform share, so that a test's poll(),
// select() or WaitForSingleObject() sees exactly what an application sees on a real device:
//  - Linux (platform/linux/signal_object.cpp): a pipe whose read end is the application's
//    descriptor, one byte in it while raised; closing the write end is the hang-up, which poll
//    reports as POLLHUP for as long as the read end lives.
//  - Windows (platform/win32/signal_object.cpp): a manual-reset event, set while raised and for
//    good once hung up.
// None of these block. Each takes the object that signalCreate made; none is safe to call on one
// object from two threads at once (the core calls them under the port's lock).
#pragma once

#include <cstdint>

namespace talvo::platform::os {

struct SignalObject;

// nullptr when the system could not make one: errno (Linux) or GetLastError() (Windows) tells
// why, and names the call in *failedCall.
SignalObject* signalCreate(const char** failedCall);
void signalRaise(SignalObject* s);
void signalLower(SignalObject* s);
void signalHangUp(SignalObject* s);
intptr_t signalHandleOf(SignalObject* s);  // the descriptor, or the HANDLE as an integer
void signalDestroy(SignalObject* s);

}  // namespace talvo::platform::os
