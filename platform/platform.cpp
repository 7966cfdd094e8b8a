#include "platform/platform.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace talvo::platform {
namespace {

// In place until a real backend is installed: time works, and there are no devices to find
// (enumeration cannot start), so no call ever reaches a device operation.
int64_t nullCounter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t nullFrequency() {
    // Must match the unit of nullCounter, which counts nanoseconds.
    return 1000000000;
}
uint32_t nullTick() {
    // The cast keeps the low 32 bits, which gives the wrap the contract asks for: 4294967297 ms
    // reads as 1.
    return uint32_t(nullCounter() / 1000000);
}
void nullSleep(uint32_t ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
void nullSleepUntil(int64_t counter) {
    // Polls the clock with no timed sleep, so it cannot return early; a target already passed
    // returns at once.
    while (nullCounter() < counter)
        std::this_thread::yield();
}
Enumeration* nullEnumBegin() {
    return nullptr;
}
EnumStep nullEnumInterface(Enumeration*, uint32_t, char**) {
    return EnumStep::End;
}
void nullEnumEnd(Enumeration*) {}
Probe* nullProbeOpen(const char*) {
    return nullptr;
}
bool nullProbeSerial(Probe*, char16_t*) {
    return false;
}
bool nullProbeCollection(Probe*, uint16_t*, uint16_t*) {
    return false;
}
void nullProbeClose(Probe*) {}
Device* nullOpen(const char*) {
    return nullptr;
}
void nullClose(Device*) {}
Event* nullCreateEvent() {
    return nullptr;
}
// Serves as both setEvent and destroyEvent, since nullCreateEvent hands out nothing to signal or
// free.
void nullEvent(Event*) {}
void nullStartRead(Device*, uint8_t*, uint32_t, Event*) {}
bool nullStartWrite(Device*, const uint8_t*, uint32_t, Event*) {
    return false;
}
int nullWait(Device*, Event* const*, int) {
    return -1;
}
Thread* nullStartThread(void (*)(void*), void*) {
    return nullptr;
}
void nullJoin(Thread*) {}

constexpr Backend kNullBackend = {
    .name = "none",
    .perfCounter = nullCounter,
    .perfFrequency = nullFrequency,
    .tickCount = nullTick,
    .sleepMs = nullSleep,
    .sleepUntil = nullSleepUntil,
    .enumBegin = nullEnumBegin,
    .enumInterface = nullEnumInterface,
    .enumEnd = nullEnumEnd,
    .probeOpen = nullProbeOpen,
    .probeSerial = nullProbeSerial,
    .probeCollection = nullProbeCollection,
    .probeClose = nullProbeClose,
    .openExclusive = nullOpen,
    .closeDevice = nullClose,
    .createEvent = nullCreateEvent,
    .setEvent = nullEvent,
    .destroyEvent = nullEvent,
    .startRead = nullStartRead,
    .startWrite = nullStartWrite,
    .writeBlocksUntilDelivered = false,
    .lastWriteDelivered = nullptr,
    .waitAny = nullWait,
    .startThread = nullStartThread,
    .joinThread = nullJoin,
    // No device is ever opened, so nothing fails with a reason and no signal is asked for.
    .lastFailure = nullptr,
    .readFailed = nullptr,
    .createSignal = nullptr,
    .raiseSignal = nullptr,
    .lowerSignal = nullptr,
    .hangUpSignal = nullptr,
    .signalHandle = nullptr,
    .destroySignal = nullptr,
    .deviceNode = nullptr,
};

// Constant-initialised, so the pointer is already valid when a load hook calls install() ahead of
// dynamic initialisers.
std::atomic<const Backend*> g_backend{&kNullBackend};

}  // namespace

void install(const Backend* b) {
    // Null puts the fallback back, so backend() has a table to dereference. The default
    // sequentially consistent store also releases, pairing with the acquire load in backend().
    g_backend.store(b ? b : &kNullBackend);
}

const Backend& backend() {
    return *g_backend.load(std::memory_order_acquire);
}

}  // namespace talvo::platform
