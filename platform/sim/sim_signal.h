// The system objects behind the simulated platform's signals (see platform::Backend's
// createSignal). Kept apart from sim.cpp, which includes no system header.
#pragma once

#include <cstdint>

namespace talvo::sim {

struct SignalObject;

SignalObject* signalCreate();  // nullptr: the system could not make one
void signalRaise(SignalObject* s);
void signalLower(SignalObject* s);
void signalHangUp(SignalObject* s);
intptr_t signalHandleOf(SignalObject* s);
void signalDestroy(SignalObject* s);

}  // namespace talvo::sim
