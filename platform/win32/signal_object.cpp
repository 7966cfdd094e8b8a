#include "platform/signal_object.h"

#include <windows.h>

#include <new>

namespace talvo::platform::os {

struct SignalObject {
    HANDLE event;
    bool raised;
    bool hungUp;
};

SignalObject* signalCreate(const char** failedCall) {
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!e) {
        *failedCall = "CreateEvent";
        return nullptr;
    }
    auto* s = new (std::nothrow) SignalObject{e, false, false};
    if (!s) {
        CloseHandle(e);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        *failedCall = "new";
    }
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

}  // namespace talvo::platform::os
