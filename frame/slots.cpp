#include "frame/slots.h"

#include "discovery/device_list.h"
#include "talvo.h"
#include "talvo_config.h"

namespace talvo {

HidChannel g_channels[kSlotCount];
CanPortBuffers g_buffers[kSlotCount];
std::atomic<int32_t> g_openDeviceCount{0};
std::atomic<double> g_perfFrequency{0.0};

void resetSlotBuffers(uint16_t d) {
    g_buffers[d].mailbox.replyReady.store(0, std::memory_order_relaxed);
    // No other thread reaches a slot that is being opened; the locks are taken all the same
    // so that a stray call racing the open cannot see half-cleared counters.
    for (int p = 0; p < 2; ++p) {
        {
            LockGuard rx(g_buffers[d].rxLock[p]);
            rxRing(d, p).clear();
        }
        LockGuard tx(g_buffers[d].txLock[p]);
        txRing(d, p).clear();
    }
}

// The locks are standard mutexes (frame/thread_safety.h) with constant initialisation, so they
// exist before the first call and need no step here; what load does is bring every slot's buffers
// to their empty state.
void libraryLoad() {
    for (uint16_t d = 0; d < kSlotCount; ++d)
        resetSlotBuffers(d);
}

// Open devices are not closed here: their threads run library code, so the application closes
// every device before it unloads the library. The device list goes with the library: a program
// that loads and unloads it again and again would otherwise lose a list's worth of memory each
// time. No thread of an open device reads the list.
void libraryUnload() {
    releaseList(g_deviceListHead);
}

}  // namespace talvo

extern "C" TALVO_API uint32_t TALVO_GetDllVersion(void) {
    return talvo::config::kVersion;
}
