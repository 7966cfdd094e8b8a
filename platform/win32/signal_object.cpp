/*
 * Wraps a manual-reset Windows event as a signal that can be raised, lowered and finally hung up.
 * Its flags are plain and unguarded, so calls on one signal must not overlap.
 */
#include "platform/signal_object.h"

#include <windows.h>

#include <new>

namespace talvo::platform {

struct Signal {
    HANDLE event;
    bool raised;
    bool hungUp;
};

namespace os {

Signal* createSignal(const char** failedCall) {
    // Manual reset: a satisfied wait leaves the event set until lowerSignal resets it.
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!e) {
        *failedCall = "CreateEvent";
        return nullptr;
    }
    auto* s = new (std::nothrow) Signal{e, false, false};
    if (!s) {
        CloseHandle(e);
        // Comes after CloseHandle, which may change the last error that the backend's createSignal
        // records.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        *failedCall = "new";
    }
    return s;
}

void raiseSignal(Signal* s) {
    if (!s || s->raised || s->hungUp) return;
    SetEvent(s->event);
    s->raised = true;
}

void lowerSignal(Signal* s) {
    if (!s || !s->raised || s->hungUp) return;
    ResetEvent(s->event);
    s->raised = false;
}

void hangUpSignal(Signal* s) {
    if (!s) return;
    // Set for good: a waiter wakes and learns from the device state why.
    SetEvent(s->event);
    s->hungUp = true;
}

intptr_t signalHandle(Signal* s) {
    // The signal still owns this handle, which destroySignal closes.
    return s ? reinterpret_cast<intptr_t>(s->event) : 0;
}

void destroySignal(Signal* s) {
    if (!s) return;
    CloseHandle(s->event);
    delete s;
}

}  // namespace os
}  // namespace talvo::platform
