// What the fuzz targets of the library's core share: the simulated platform with time running
// faster, one module opened through the library for the whole run, and a way to fail loudly.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "frame/slots.h"
#include "platform/sim/sim.h"
#include "talvo.h"
#include "talvo_config.h"

namespace talvo::fuzz {

// An input that breaks a rule: print why and abort, which libFuzzer reports as a crash and
// keeps the input for.
[[noreturn]] inline void fail(const char* what, int64_t a = 0, int64_t b = 0) {
    std::fprintf(stderr, "fuzz: %s (%lld, %lld)\n", what, static_cast<long long>(a),
                 static_cast<long long>(b));
    std::abort();
}
inline void check(bool ok, const char* what, int64_t a = 0, int64_t b = 0) {
    if (!ok) fail(what, a, b);
}

// The simulated platform with its clock ten times faster: the writer's 1 ms spacing takes
// 100 us and an exchange's 1000 ms time-out 100 ms, so an exchange costs the fuzzer a fraction of
// a millisecond while the library runs its timing rules unchanged.
constexpr int64_t kSpeedUp = 10;

inline int64_t fastCounter() {
    return sim::backend().perfCounter() * kSpeedUp;
}
inline uint32_t fastTick() {
    return uint32_t(fastCounter() / 1000000);
}
inline void fastSleep(uint32_t ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms) * 1000 / kSpeedUp));
}

inline void fastSleepUntil(int64_t counter) {
    while (fastCounter() < counter)
        std::this_thread::yield();
}

inline const platform::Backend& fastBackend() {
    static const platform::Backend b = [] {
        platform::Backend f = sim::backend();
        f.name = "sim, fast clock";
        f.perfCounter = fastCounter;
        f.tickCount = fastTick;
        f.sleepMs = fastSleep;
        f.sleepUntil = fastSleepUntil;
        return f;
    }();
    return b;
}

// Plugs in one virtual module and opens it through the library; `serve` attaches whatever
// answers its requests before the open. Returns the device number. The device is closed at
// exit, before the simulated platform's own state goes.
template <class Serve>
uint16_t openModule(Serve serve) {
    platform::install(&fastBackend());
    libraryLoad();
    sim::VirtualDevice& dev = sim::addModule(0xF022, "7&f022&0&0000");
    serve(dev);
    uint16_t d = 0;
    if (TALVO_ScanDevice() != 0 || TALVO_OpenDevice(&d, config::kUsbProductId, 0xF022) != 0)
        fail("cannot open the module");
    static uint16_t s_device = d;
    s_device = d;
    std::atexit([] { TALVO_CloseDevice(s_device); });
    return d;
}

// The library's ring counters and storage, read under the ring's own lock.
template <class Ring>
void checkRing(const Ring& r, const char* which) {
    check(r.used <= Ring::kMaxUsed, which, r.used, Ring::kMaxUsed);
    check(r.readOffset < Ring::kCapacity && r.writeOffset < Ring::kCapacity, which, r.readOffset,
          r.writeOffset);
    check(r.writeOffset == (r.readOffset + r.used) % Ring::kCapacity, which, r.writeOffset,
          r.readOffset);
}

// Byte i of what the ring holds, oldest first.
template <class Ring>
uint8_t ringByte(const Ring& r, uint32_t i) {
    return r.storage[(r.readOffset + i) % Ring::kCapacity];
}

}  // namespace talvo::fuzz
