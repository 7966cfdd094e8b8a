// Placeholders that give the extension calls their exports before their implementations land.
#include "talvo_ex.h"

extern "C" {

// Reads no slot state, so it can be called before any scan or open.
TALVO_API uint32_t TALVO_ExVersion(void) {
    return TALVO_EX_VERSION;
}
// No argument is looked at, so a bad device number or port gets this same status, and the call
// returns without sleeping.
TALVO_API uint32_t TALVO_ExWaitRx(uint16_t, uint8_t, uint32_t, uint32_t*, uint8_t*) {
    return TALVO_ErrExNotSupported;
}
TALVO_API uint32_t TALVO_ExGetRxHandle(uint16_t, uint8_t, TALVO_ExHandle*) {
    return TALVO_ErrExNotSupported;
}
TALVO_API uint32_t TALVO_ExTakeRx(uint16_t, uint8_t, TALVO_ExFrame*, uint32_t, uint32_t*) {
    return TALVO_ErrExNotSupported;
}
TALVO_API uint32_t TALVO_ExGetClock(TALVO_ExClock*) {
    return TALVO_ErrExNotSupported;
}
TALVO_API uint32_t TALVO_ExGetCounters(uint16_t, uint8_t, TALVO_ExCounters*) {
    return TALVO_ErrExNotSupported;
}
TALVO_API uint32_t TALVO_ExGetDeviceState(uint16_t, TALVO_ExDeviceState*) {
    return TALVO_ErrExNotSupported;
}
// Returns at once, so frames may still be queued afterwards.
TALVO_API uint32_t TALVO_ExDrainTx(uint16_t, uint8_t, uint32_t) {
    return TALVO_ErrExNotSupported;
}
// Nothing is stored through either pointer; callers must test the status before reading their
// variables.
TALVO_API uint32_t TALVO_ExGetScanSkips(TALVO_ExSkip*, uint32_t, uint32_t*) {
    return TALVO_ErrExNotSupported;
}

}  // extern "C"
