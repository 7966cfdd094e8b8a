// The soak: every port of up to eight emulated modules streams both ways for a long time, in
// busy and idle phases, while faults are thrown at random times; and every frame is accounted
// for. A frame that was sent and neither received nor counted as dropped at a known stage fails
// the run, as do a duplicate or a reordered frame, a descriptor or thread left behind, and a
// call that took longer than its documented bound.
//
// Where each frame is counted:
//  - host to module (tx): the library's txFramesAccepted (what it stored), the module's side
//    (what arrived, with its sequence number checked there), the library's txFramesLost (split
//    into failed writes and writes after an unplug by when they were counted), and what was
//    still in the transmit ring when the device was closed (the library does not count that:
//    close throws it away by contract; the soak derives it and holds it to the ring's size).
//  - module to host (rx): what the module sent (its sink), what the simulated kernel lost
//    before the library could read it (its 64-report buffer full, no reader, thrown away at a
//    close or unplug: the platform's own count, since no library counter can see those), the
//    library's rxFramesDropped (ring full), what the application took, and what was still in
//    the receive ring at a close (derived, as for tx).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emulator/module.h"
#include "emulator/runner.h"
#include "frame/slots.h"
#include "platform/sim/sim.h"
#include "stream/records.h"
#include "talvo.h"
#include "talvo_config.h"
#include "talvo_ex.h"
#include "tests/process_health.h"
#include "transport/packet.h"

namespace talvo::soak {
namespace {

using Clock = std::chrono::steady_clock;
using test::countEntries;
using test::rssKb;
using u64 = uint64_t;

// The documented bounds: an exchange waits up to 1000 ms for its reply; close has none of its
// own, and is held to the same second (it must never wait for an exchange or a stuck write).
constexpr double kExchangeBoundMs = 1000;
constexpr double kCloseBoundMs = 1000;
// Exchanges of one device run one at a time: a call may wait for every other caller's.
constexpr double kSchedulingSlackMs = 500;
// What may be between the rings and the wire when a device closes: one report of frames
// taken out of the transmit ring; a packet's worth read but not stored.
constexpr u64 kTxRingFrames = 127, kTxFramesPerReport = 30;
constexpr u64 kRxRingFrames = 102399, kRxFramesPerReport = kMaxRxRecordsPerPacket;
// A CAN port's ceiling at 1 Mbit/s with 8-byte standard frames, roughly.
constexpr uint32_t kBusCeilingFps = 8000;

std::atomic<int> g_failures{0};
std::mutex g_printLock;

void say(const char* format, ...) {
    std::lock_guard lk(g_printLock);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stdout, format, ap);
    va_end(ap);
    std::fflush(stdout);
}

void fail(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (g_failures.fetch_add(1) < 50) say("FAIL: %s\n", buf);
}

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void sleepMs(double ms) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

// ---- Process health ---------------------------------------------------------------------------

struct Health {
    int fds, threads;
    long rss;
};

Health health() {
    return {countEntries("/proc/self/fd"), countEntries("/proc/self/task"), rssKb()};
}

// ---- Accounting ---------------------------------------------------------------------------------

struct PortBook {
    // tx, host to module on this port
    std::atomic<u64> putOk{0}, putMaybe{0};  // SetCANTxMsg: 0, or "write failed" (frame stored
                                             // or not: the call does not say)
    std::atomic<u64> arrived{0};             // at the module
    std::atomic<u64> txSeqErrors{0};
    u64 accepted = 0, lostWrite = 0, lostUnplug = 0, txLeftAtClose = 0;  // closed sessions
    // rx, module to host on this port
    std::atomic<u64> emitted{0};  // frames the module sent
    std::atomic<u64> lostKernelFull{0}, lostNoReader{0}, lostDiscarded{0};
    std::atomic<u64> malformedSent{0}, malformedLost{0};
    std::atomic<u64> received{0}, rxSeqErrors{0};
    u64 ringDropped = 0, malformedCounted = 0, rxLeftAtClose = 0;  // closed sessions
    u64 missedEstimate = 0;  // the library's rxFramesMissed, closed sessions
    // Host-to-module sequence numbers: next to put (producer), next expected (module side).
    uint32_t nextPut = 0;
    std::atomic<uint32_t> nextAtModule{0};
    // Received sequence numbers, per source (generator, the host through the other port).
    uint32_t nextGen = 0, nextHost = 0;
    bool seenGen = false, seenHost = false;
    u64 arrivedAtLastClose = 0;
};

struct Faults {
    std::atomic<u64> failedWrite{0}, malformed{0}, shortReport{0}, noReply{0}, kernelFlood{0},
        ringFull{0}, unplug{0}, closeReopen{0}, commandStorm{0};
};
Faults g_faults;

// Every call's duration against its bound.
struct Calls {
    std::mutex lock;
    std::vector<double> closeMs;
    std::atomic<u64> exchanges{0}, exchangeNoReply{0}, overBound{0};
    std::atomic<int64_t> maxExchangeUs{0};
};
Calls g_calls;

// Scan, list, open and close run one at a time.
std::mutex g_lifecycle;

// The most frames one close left in a ring, for the report.
std::atomic<u64> g_maxTxLeft{0}, g_maxRxLeft{0};
void raise(std::atomic<u64>& max, u64 v) {
    u64 prev = max.load();
    while (v > prev && !max.compare_exchange_weak(prev, v)) {
    }
}

struct Rng {
    std::mt19937_64 r;
    explicit Rng(u64 seed) : r(seed) {}
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(r); }
    int pick(int n) { return int(r() % uint64_t(n)); }
};

// ---- One module and its workers ---------------------------------------------------------------

class Soak;

struct Mod {
    int index = 0;
    uint32_t serial = 0;
    sim::VirtualDevice* dev = nullptr;
    std::shared_ptr<emu::Module> module;
    std::unique_ptr<emu::Runner> runner;
    PortBook port[2];

    std::atomic<uint16_t> d{0xFFFF};
    std::atomic<bool> open{false}, unplugged{false}, busy{false}, consumerPaused{false},
        stop{false};
    std::atomic<int> commandThreads{2};

    // Workers park here while the device is closed and reopened.
    std::mutex gateLock;
    std::condition_variable gateCv;
    bool paused = false;
    int parked = 0, workers = 0;

    // Held by the module's sink around each report, so that what it sent and what the platform
    // lost of it can be read together.
    std::mutex sinkLock;
    // What reached the library on a port: sent by the module and not lost by the platform.
    u64 delivered(int p) {
        std::lock_guard lk(sinkLock);
        PortBook& b = port[p - 1];
        return b.emitted - b.lostKernelFull - b.lostNoReader - b.lostDiscarded;
    }

    // Library counters at the unplug, to tell writes lost to it from failed writes.
    u64 txLostAtUnplug[2] = {0, 0};

    void gate() {
        std::unique_lock lk(gateLock);
        if (!paused) return;
        ++parked;
        gateCv.notify_all();
        gateCv.wait(lk, [&] { return !paused || stop.load(); });
        --parked;
    }
    void pause() {
        std::unique_lock lk(gateLock);
        paused = true;
        gateCv.wait(lk, [&] { return parked == workers; });
    }
    void resume() {
        std::lock_guard lk(gateLock);
        paused = false;
        gateCv.notify_all();
    }
};

// The frames of a module-to-host stream report: its port (0 if none) and count; malformed when
// its length field claims more than a report holds.
struct RxReport {
    int port = 0;
    u64 frames = 0;
    bool malformed = false;
};

RxReport parseRx(const uint8_t* data) {
    RxReport r;
    if (data[0] != kStream) return r;
    uint16_t code = rd16(data + 2);
    if (code != kStreamRxPort1 && code != kStreamRxPort1 + 1) return r;
    r.port = code - kStreamRxPort1 + 1;
    uint16_t len = rd16(data + 4);
    if (len > kMaxPayload)
        r.malformed = true;
    else
        r.frames = len / kRxRecordSize;
    return r;
}

TALVO_ExCounters counters(uint16_t d, int port) {
    TALVO_ExCounters c{};
    c.size = sizeof c;
    if (TALVO_ExGetCounters(d, uint8_t(port), &c) != 0) std::memset(&c, 0, sizeof c);
    c.size = sizeof c;
    return c;
}

class Soak {
  public:
    Soak(int modules, double minutes, u64 seed, bool quiet)
        : minutes_(minutes), seed_(seed), quiet_(quiet) {
        for (int i = 0; i < modules; ++i)
            mods_.push_back(std::make_unique<Mod>());
    }

    int run();

  private:
    void attach(Mod& m, int i);
    bool openModule(Mod& m);
    void closeModule(Mod& m, bool quiesce);
    void producer(Mod& m, int port);
    void consumer(Mod& m);
    void commander(Mod& m, int id, std::atomic<bool>* until);
    void faulter(Mod& m);
    void checkRx(Mod& m, int port, const TALVO_ExFrame& f);
    void table(bool perPort);
    void finalChecks();

    double minutes_;
    u64 seed_;
    bool quiet_;
    std::vector<std::unique_ptr<Mod>> mods_;
    std::atomic<bool> ending_{false};
};

void Soak::attach(Mod& m, int i) {
    m.index = i;
    m.serial = 0x50A0 + uint32_t(i);
    char instance[32];
    std::snprintf(instance, sizeof instance, "7&50a&0&%04x", i);
    m.dev = &sim::addModule(m.serial, instance);
    m.dev->setInputLimit(sim::kKernelInputReports);
    sim::VirtualDevice* dev = m.dev;
    m.module = std::make_shared<emu::Module>([dev, &m](const uint8_t* data, size_t n) {
        std::lock_guard lk(m.sinkLock);
        // The report as the host will see it: what the module sends, zero-filled to 512 bytes.
        uint8_t report[kReportDataSize] = {};
        std::memcpy(report, data, std::min(n, sizeof report));
        RxReport r = parseRx(report);
        if (r.port) {
            PortBook& b = m.port[r.port - 1];
            if (r.malformed) b.malformedSent++;
            b.emitted += r.frames;
        }
        dev->feedInput(data, n);
    });
    m.module->setRecording(false);
    // The host's paths are what is soaked: the module passes frames as fast as they come, not at
    // a CAN bus's pace (which would hold the generators and the loop-back below the host's
    // ceilings, and lose host frames in the module's own queue).
    m.module->setBusTiming(emu::BusTiming::Unlimited);
    dev->setOnInputLost([&m](const uint8_t* data, sim::VirtualDevice::InputLoss why) {
        RxReport r = parseRx(data);
        if (!r.port) return;
        PortBook& b = m.port[r.port - 1];
        if (r.malformed) b.malformedLost++;
        switch (why) {
            case sim::VirtualDevice::InputLoss::QueueFull: b.lostKernelFull += r.frames; break;
            case sim::VirtualDevice::InputLoss::NoReader: b.lostNoReader += r.frames; break;
            case sim::VirtualDevice::InputLoss::Discarded: b.lostDiscarded += r.frames; break;
        }
    });
    // Every frame that reaches the module: in order, once, from this module's producer.
    dev->setOnWrite([&m, mod = m.module](const sim::WrittenReport& w) {
        if (uint8_t p = streamPortOf(w.bytes.data())) {
            PortBook& b = m.port[p - 1];
            const uint8_t* packet = w.packet();
            size_t n = std::min<size_t>(payloadLengthOf(w.bytes.data()), kMaxPayload) /
                       kTxRecordSize;
            for (size_t k = 0; k < n; ++k) {
                const uint8_t* rec = packet + kPacketHeaderSize + k * kTxRecordSize;
                uint32_t seq = rd32(rec + kRecordData);
                uint32_t next = b.nextAtModule.load(std::memory_order_relaxed);
                if (rec[kRecordData + 4] != m.index || rec[kRecordData + 5] != p || seq < next)
                    b.txSeqErrors++;
                else
                    b.nextAtModule.store(seq + 1, std::memory_order_relaxed);
                b.arrived++;
            }
        }
        mod->receiveReport(w.bytes.data() + 1, w.bytes.size() - 1);
    });
    m.runner = std::make_unique<emu::Runner>(*m.module);
}

bool Soak::openModule(Mod& m) {
    std::lock_guard lk(g_lifecycle);
    if (TALVO_ScanDevice() != 0) return false;
    uint16_t d = 0xFFFF;
    uint32_t st = TALVO_OpenDevice(&d, config::kUsbProductId, m.serial);
    if (st != 0) {
        fail("module %d: open gave 0x%x", m.index, st);
        return false;
    }
    m.d = d;
    m.unplugged = false;
    m.open = true;
    return true;
}

// Closes the device with every worker parked. quiesce: first stops the traffic and waits until
// everything sent has arrived, so that nothing may be left in either ring.
void Soak::closeModule(Mod& m, bool quiesce) {
    uint16_t d = m.d;
    if (quiesce) {
        m.pause();
        for (int p = 1; p <= 2; ++p)
            m.module->stopTraffic(p);
        uint32_t st = TALVO_ExDrainTx(d, 3, 3000);
        if (st != 0 && !m.unplugged) fail("module %d: drain gave 0x%x", m.index, st);
        // Take what is left; the module sends nothing more.
        std::vector<TALVO_ExFrame> frames(256);
        // Settled: everything that reached the library was taken, dropped on a full ring, or
        // was left at an earlier close.
        auto settled = [&] {
            for (int p = 1; p <= 2; ++p) {
                PortBook& b = m.port[p - 1];
                u64 delivered = m.delivered(p);
                u64 known = b.received + b.ringDropped + counters(d, p).rxFramesDropped +
                            b.rxLeftAtClose;
                if (delivered != known) return false;
            }
            return true;
        };
        auto start = Clock::now();
        for (;;) {
            for (int p = 1; p <= 2; ++p) {
                uint32_t taken = 0;
                frames[0].size = sizeof(TALVO_ExFrame);
                while (TALVO_ExTakeRx(d, uint8_t(p), frames.data(), 256, &taken) == 0 && taken) {
                    for (uint32_t k = 0; k < taken; ++k)
                        checkRx(m, p, frames[k]);
                    m.port[p - 1].received += taken;
                }
            }
            if (settled()) break;
            if (msSince(start) > 5000) {
                for (int p = 1; p <= 2; ++p) {
                    PortBook& b = m.port[p - 1];
                    TALVO_ExCounters c = counters(d, p);
                    uint32_t waiting = 0;
                    TALVO_GetCANRxMsgCount(d, uint8_t(p), &waiting);
                    say("module %d port %d did not settle: sent %llu, lost before the library "
                        "%llu+%llu+%llu, taken %llu, ring-full %llu+%llu, left earlier %llu; "
                        "this session stored %llu, %u waiting\n",
                        m.index, p, (unsigned long long)b.emitted.load(),
                        (unsigned long long)b.lostKernelFull.load(),
                        (unsigned long long)b.lostNoReader.load(),
                        (unsigned long long)b.lostDiscarded.load(),
                        (unsigned long long)b.received.load(), (unsigned long long)b.ringDropped,
                        (unsigned long long)c.rxFramesDropped,
                        (unsigned long long)b.rxLeftAtClose, (unsigned long long)c.rxFramesStored,
                        waiting);
                }
                break;
            }
            sleepMs(2);
        }
    } else {
        m.pause();
    }
    TALVO_ExCounters c[2] = {counters(d, 1), counters(d, 2)};
    double ms;
    {
        std::lock_guard lk(g_lifecycle);
        auto t = Clock::now();
        uint32_t st = TALVO_CloseDevice(d);
        ms = msSince(t);
        m.open = false;
        if (st != 0) fail("module %d: close gave 0x%x", m.index, st);
    }
    {
        std::lock_guard lk(g_calls.lock);
        g_calls.closeMs.push_back(ms);
    }
    if (ms > kCloseBoundMs) {
        g_calls.overBound++;
        fail("module %d: close took %.1f ms", m.index, ms);
    }
    // What the close left in a ring: at most the ring and one report, and nothing after a drain
    // of a module that is there.
    auto checkLeft = [&](int p, const char* direction, u64 left, u64 bound) {
        if (left > bound)
            fail("module %d port %d: %llu %s frames unaccounted at close", m.index, p,
                 (unsigned long long)left, direction);
        if (quiesce && !m.unplugged && left)
            fail("module %d port %d: %llu %s frames unaccounted after a drain", m.index, p,
                 (unsigned long long)left, direction);
    };
    for (int p = 1; p <= 2; ++p) {
        PortBook& b = m.port[p - 1];
        const TALVO_ExCounters& k = c[p - 1];
        // tx: what the library stored either arrived, was lost to a write, or was in the ring.
        u64 arrivedNow = b.arrived;  // the writer has stopped: final for the session
        u64 arrivedSession = arrivedNow - b.arrivedAtLastClose;
        b.arrivedAtLastClose = arrivedNow;
        u64 unplugLost = m.unplugged ? k.txFramesLost - std::min(k.txFramesLost,
                                                                 m.txLostAtUnplug[p - 1])
                                     : 0;
        if (arrivedSession < k.txFramesSent)
            fail("module %d port %d: %llu frames sent to the system, %llu arrived", m.index, p,
                 (unsigned long long)k.txFramesSent, (unsigned long long)arrivedSession);
        if (arrivedSession + k.txFramesLost > k.txFramesAccepted)
            fail("module %d port %d: %llu arrived + %llu lost > %llu accepted", m.index, p,
                 (unsigned long long)arrivedSession, (unsigned long long)k.txFramesLost,
                 (unsigned long long)k.txFramesAccepted);
        u64 left = k.txFramesAccepted - std::min(k.txFramesAccepted,
                                                 arrivedSession + k.txFramesLost);
        checkLeft(p, "tx", left, kTxRingFrames + kTxFramesPerReport);
        b.accepted += k.txFramesAccepted;
        b.lostWrite += k.txFramesLost - unplugLost;
        b.lostUnplug += unplugLost;
        b.txLeftAtClose += left;
        raise(g_maxTxLeft, left);

        // rx: what reached the library was taken, dropped on a full ring, or left in the ring.
        u64 delivered = m.delivered(p);
        b.ringDropped += k.rxFramesDropped;
        b.malformedCounted += k.rxPacketsMalformed;
        b.missedEstimate += k.rxFramesMissed;
        u64 accounted = b.received + b.ringDropped + b.rxLeftAtClose;
        if (accounted > delivered)
            fail("module %d port %d: %llu frames taken or dropped, only %llu reached the library",
                 m.index, p, (unsigned long long)accounted, (unsigned long long)delivered);
        u64 leftRx = delivered - std::min(delivered, accounted);
        checkLeft(p, "rx", leftRx, kRxRingFrames + kRxFramesPerReport);
        b.rxLeftAtClose += leftRx;
        raise(g_maxRxLeft, leftRx);
    }
    m.txLostAtUnplug[0] = m.txLostAtUnplug[1] = 0;
}

void Soak::producer(Mod& m, int port) {
    PortBook& b = m.port[port - 1];
    for (;;) {
        m.gate();
        if (m.stop) return;
        if (!m.busy || !m.open) {
            sleepMs(5);
            continue;
        }
        uint8_t data[8];
        wr32(data, b.nextPut);
        data[4] = uint8_t(m.index);
        data[5] = uint8_t(port);
        data[6] = data[7] = 0xA5;
        uint32_t st = TALVO_SetCANTxMsg(m.d, uint8_t(port), 0, 0x200 + uint32_t(port), 0, 8, data);
        if (st == 0) {
            b.putOk++;
            b.nextPut++;
        } else if (st == TALVO_ErrWriteFailed) {
            // Stored or not, the call cannot say: the next frame takes the next number, so
            // that a stored one is never sent twice.
            b.putMaybe++;
            b.nextPut++;
            sleepMs(1);
        } else {
            sleepMs(1);  // the ring is full: the path is at its ceiling
        }
    }
}

void Soak::checkRx(Mod& m, int port, const TALVO_ExFrame& f) {
    PortBook& b = m.port[port - 1];
    uint32_t seq = rd32(f.data);
    if (f.dlcWordHighByte == emu::kFromGenerator) {
        if (rd32(f.data + 4) != ~seq || (b.seenGen && seq < b.nextGen)) {
            if (b.rxSeqErrors++ < 5)
                fail("module %d port %d: generator frame %u after %u", m.index, port, seq,
                     b.nextGen);
        }
        b.nextGen = seq + 1;
        b.seenGen = true;
    } else if (f.dlcWordHighByte == emu::kFromHost) {
        if (f.data[4] != m.index || f.data[5] != 3 - port || (b.seenHost && seq < b.nextHost)) {
            if (b.rxSeqErrors++ < 5)
                fail("module %d port %d: looped frame %u after %u", m.index, port, seq,
                     b.nextHost);
        }
        b.nextHost = seq + 1;
        b.seenHost = true;
    } else if (b.rxSeqErrors++ < 5) {
        fail("module %d port %d: a frame of unknown source %u", m.index, port, f.dlcWordHighByte);
    }
}

void Soak::consumer(Mod& m) {
    std::vector<TALVO_ExFrame> frames(256);
    for (;;) {
        m.gate();
        if (m.stop) return;
        if (!m.open || m.consumerPaused) {
            sleepMs(5);
            continue;
        }
        uint32_t why = 0;
        uint8_t ready = 0;
        if (TALVO_ExWaitRx(m.d, 3, 50, &why, &ready) != 0 || why == TALVO_ExWakeUnplugged) {
            sleepMs(5);
            continue;
        }
        for (int p = 1; p <= 2; ++p) {
            if (!(ready & (1 << (p - 1)))) continue;
            uint32_t taken = 0;
            frames[0].size = sizeof(TALVO_ExFrame);
            if (TALVO_ExTakeRx(m.d, uint8_t(p), frames.data(), 256, &taken) != 0) continue;
            for (uint32_t k = 0; k < taken; ++k)
                checkRx(m, p, frames[k]);
            m.port[p - 1].received += taken;
        }
    }
}

// Queries and settings that leave the traffic alone, each timed against its bound.
void Soak::commander(Mod& m, int id, std::atomic<bool>* until) {
    Rng rng(seed_ ^ (u64(m.index) << 32) ^ u64(id) * 0x9E3779B97F4A7C15ull);
    for (;;) {
        if (!until) m.gate();
        if (m.stop || (until && !until->load())) return;
        if (!m.open) {
            sleepMs(5);
            continue;
        }
        uint16_t d = m.d;
        auto t = Clock::now();
        uint32_t st = 0;
        switch (rng.pick(5)) {
            case 4: {
                // Also what the library's estimate of frames lost before it is made from.
                uint16_t fps;
                st = TALVO_GetCANRxFramePerSec(d, uint8_t(1 + rng.pick(2)), &fps);
                break;
            }
            case 0: {
                uint16_t v;
                st = TALVO_GetFwVer(d, &v);
                break;
            }
            case 1: {
                uint32_t a, b, c;
                st = TALVO_GetCANStatus(d, uint8_t(1 + rng.pick(2)), &a, &b, &c);
                break;
            }
            case 2: st = TALVO_SetLED(d, uint8_t(rng.pick(2))); break;
            default: {
                uint32_t a, b;
                st = TALVO_GetCANBaudSP(d, uint8_t(1 + rng.pick(2)), &a, &b);
                break;
            }
        }
        double ms = msSince(t);
        g_calls.exchanges++;
        if (st == TALVO_ErrNoReply) g_calls.exchangeNoReply++;
        int64_t us = int64_t(ms * 1000);
        int64_t prev = g_calls.maxExchangeUs.load();
        while (us > prev && !g_calls.maxExchangeUs.compare_exchange_weak(prev, us)) {
        }
        double bound = kExchangeBoundMs * m.commandThreads.load() + kSchedulingSlackMs;
        if (ms > bound) {
            g_calls.overBound++;
            fail("module %d: an exchange took %.0f ms (bound %.0f)", m.index, ms, bound);
        }
        if (!until) sleepMs(rng.uniform(2, 20));
    }
}

void Soak::faulter(Mod& m) {
    Rng rng(seed_ * 31 + u64(m.index));
    auto idle = [&](double ms) {
        auto end = Clock::now() + std::chrono::duration<double, std::milli>(ms);
        while (!ending_ && Clock::now() < end)
            sleepMs(std::min(20.0, ms));
    };
    auto setBusy = [&](bool on) {
        m.busy = on;
        for (int p = 1; p <= 2; ++p) {
            if (on)
                m.module->startTraffic(p, kBusCeilingFps);
            else
                m.module->stopTraffic(p);
        }
    };
    setBusy(true);
    while (!ending_) {
        idle(rng.uniform(300, 2500));
        if (ending_) break;
        if (rng.pick(3) == 0) setBusy(!m.busy);
        int port = 1 + rng.pick(2);
        switch (rng.pick(9)) {
            case 0:
                m.dev->setWritesFail(true);
                idle(rng.uniform(2, 40));
                m.dev->setWritesFail(false);
                g_faults.failedWrite++;
                break;
            case 1: {
                uint8_t bad[kReportDataSize] = {};
                putHeader(bad, kStream, uint16_t(kStreamRxPort1 + port - 1), 0xFFFF);
                m.module->injectPacket(bad, sizeof bad);
                g_faults.malformed++;
                uint8_t shortOne[3] = {kStream, 0, uint8_t(kStreamRxPort1 + port - 1)};
                m.module->injectPacket(shortOne, sizeof shortOne);
                g_faults.shortReport++;
                break;
            }
            case 2:
                m.module->setAnswering(false);
                idle(rng.uniform(1100, 1600));
                m.module->setAnswering(true);
                g_faults.noReply++;
                break;
            case 3:
                // Far more than the kernel holds for a reader, at once.
                m.module->streamFrames(port, uint32_t(rng.uniform(2000, 6000)));
                g_faults.kernelFlood++;
                break;
            case 4: {
                // The application stops taking until the ring overflows.
                m.consumerPaused = true;
                m.module->startTraffic(port, 400000);
                auto t = Clock::now();
                while (!ending_ && m.open && msSince(t) < 10000 &&
                       counters(m.d, port).rxFramesDropped == 0)
                    sleepMs(10);
                m.module->startTraffic(port, m.busy ? kBusCeilingFps : 0);
                m.consumerPaused = false;
                g_faults.ringFull++;
                break;
            }
            case 5: {
                if (m.open) {
                    m.txLostAtUnplug[0] = counters(m.d, 1).txFramesLost;
                    m.txLostAtUnplug[1] = counters(m.d, 2).txFramesLost;
                }
                m.unplugged = true;
                m.dev->setPresent(false);
                idle(rng.uniform(20, 300));
                closeModule(m, false);
                m.dev->setPresent(true);
                idle(rng.uniform(5, 100));
                openModule(m);
                m.resume();
                g_faults.unplug++;
                break;
            }
            case 6:
                if (!m.open) break;
                closeModule(m, false);
                openModule(m);
                m.resume();
                g_faults.closeReopen++;
                break;
            case 7: {
                std::atomic<bool> on{true};
                std::vector<std::thread> storm;
                m.commandThreads += 6;
                for (int i = 0; i < 6; ++i)
                    storm.emplace_back([&, i] { commander(m, 100 + i, &on); });
                idle(rng.uniform(500, 2000));
                on = false;
                for (auto& t : storm)
                    t.join();
                m.commandThreads -= 6;
                g_faults.commandStorm++;
                break;
            }
            default: break;  // a quiet spell
        }
    }
    setBusy(false);
}

void Soak::table(bool perPort) {
    struct Row {
        u64 put = 0, maybe = 0, accepted = 0, arrived = 0, lostWrite = 0, lostUnplug = 0,
            txLeft = 0, txOpen = 0;
        u64 emitted = 0, received = 0, kernel = 0, noReader = 0, discarded = 0, ring = 0,
            rxLeft = 0, rxOpen = 0, malformedSent = 0, malformedCounted = 0, seqErrors = 0;
    };
    auto rowOf = [&](Mod& m, int p) {
        PortBook& b = m.port[p - 1];
        Row r;
        r.put = b.putOk;
        r.maybe = b.putMaybe;
        r.accepted = b.accepted;
        r.arrived = b.arrived;
        r.lostWrite = b.lostWrite;
        r.lostUnplug = b.lostUnplug;
        r.txLeft = b.txLeftAtClose;
        r.ring = b.ringDropped;
        r.malformedCounted = b.malformedCounted;
        if (m.open) {  // the session still running, as its counters stand
            TALVO_ExCounters c = counters(m.d, p);
            r.accepted += c.txFramesAccepted;
            (m.unplugged ? r.lostUnplug : r.lostWrite) += c.txFramesLost;
            r.ring += c.rxFramesDropped;
            r.malformedCounted += c.rxPacketsMalformed;
        }
        r.emitted = b.emitted;
        r.received = b.received;
        r.kernel = b.lostKernelFull;
        r.noReader = b.lostNoReader;
        r.discarded = b.lostDiscarded;
        r.rxLeft = b.rxLeftAtClose;
        r.malformedSent = b.malformedSent - b.malformedLost;
        r.seqErrors = b.txSeqErrors + b.rxSeqErrors;
        u64 txKnown = r.arrived + r.lostWrite + r.lostUnplug + r.txLeft;
        r.txOpen = r.accepted > txKnown ? r.accepted - txKnown : 0;
        u64 rxKnown = r.received + r.kernel + r.noReader + r.discarded + r.ring + r.rxLeft;
        r.rxOpen = r.emitted > rxKnown ? r.emitted - rxKnown : 0;
        return r;
    };
    // The counters of an open device are read with the lifecycle lock held, so that no close
    // runs meanwhile.
    std::vector<Row> rows;
    {
        std::lock_guard lk(g_lifecycle);
        for (auto& mp : mods_)
            for (int p = 1; p <= 2; ++p)
                rows.push_back(rowOf(*mp, p));
    }
    // The columns as printed, in the header's order: the transmit side, then the receive side.
    constexpr size_t kColumns = 14, kTxColumns = 6;
    using Columns = std::array<u64, kColumns>;
    auto columnsOf = [](const Row& r) {
        return Columns{r.accepted,  r.arrived, r.lostWrite, r.lostUnplug, r.txLeft,
                       r.txOpen,    r.emitted, r.received,  r.kernel,     r.noReader,
                       r.discarded, r.ring,    r.rxLeft,    r.rxOpen};
    };
    static constexpr int kWidth[kColumns] = {12, 12, 9, 9, 8, 9, 12, 12, 9, 9, 9, 9, 8, 9};
    static const char* const kHeader[kColumns] = {
        "tx stored", "tx arrived", "failwrite", "unplug",  "at-close",  "in-flight", "rx sent",
        "rx taken",  "kernelbuf",  "no-reader", "discard", "ring-full", "at-close",  "in-flight"};
    auto printLabel = [](const char* label) { std::printf("  %-8s %-3s", label, ""); };
    auto separator = [](size_t column) { return column == kTxColumns ? " |" : ""; };
    auto printRow = [&](const char* label, const Columns& c) {
        printLabel(label);
        for (size_t i = 0; i < kColumns; ++i)
            std::printf("%s %*llu", separator(i), kWidth[i], (unsigned long long)c[i]);
        std::printf("\n");
    };
    std::lock_guard lk(g_printLock);
    printLabel("port");
    for (size_t i = 0; i < kColumns; ++i)
        std::printf("%s %*s", separator(i), kWidth[i], kHeader[i]);
    std::printf("\n");
    Columns total{};
    size_t at = 0;
    for (auto& mp : mods_)
        for (int p = 1; p <= 2; ++p) {
            const Columns c = columnsOf(rows[at++]);
            if (perPort) {
                char label[16];
                std::snprintf(label, sizeof label, "%06X:%d", mp->serial, p);
                printRow(label, c);
            }
            for (size_t i = 0; i < kColumns; ++i)
                total[i] += c[i];
        }
    printRow("all", total);
    std::fflush(stdout);
}

void Soak::finalChecks() {
    for (auto& mp : mods_) {
        Mod& m = *mp;
        for (int p = 1; p <= 2; ++p) {
            PortBook& b = m.port[p - 1];
            // tx: stored = arrived + lost to writes + left at a close; nothing else.
            u64 txKnown = b.arrived + b.lostWrite + b.lostUnplug + b.txLeftAtClose;
            if (txKnown != b.accepted)
                fail("%06X:%d tx: %llu stored, %llu accounted for", m.serial, p,
                     (unsigned long long)b.accepted, (unsigned long long)txKnown);
            if (b.accepted < b.putOk || b.accepted > b.putOk + b.putMaybe)
                fail("%06X:%d tx: the library stored %llu, the calls said %llu (+%llu maybe)",
                     m.serial, p, (unsigned long long)b.accepted, (unsigned long long)b.putOk,
                     (unsigned long long)b.putMaybe);
            u64 rxKnown = b.received + b.lostKernelFull + b.lostNoReader + b.lostDiscarded +
                          b.ringDropped + b.rxLeftAtClose;
            if (rxKnown != b.emitted)
                fail("%06X:%d rx: %llu sent by the module, %llu accounted for", m.serial, p,
                     (unsigned long long)b.emitted, (unsigned long long)rxKnown);
            if (b.malformedCounted > b.malformedSent - b.malformedLost)
                fail("%06X:%d: %llu malformed packets counted, %llu reached the library",
                     m.serial, p, (unsigned long long)b.malformedCounted,
                     (unsigned long long)(b.malformedSent - b.malformedLost));
            if (b.txSeqErrors || b.rxSeqErrors)
                fail("%06X:%d: %llu frames out of order or twice", m.serial, p,
                     (unsigned long long)(b.txSeqErrors + b.rxSeqErrors));
        }
    }
}

int Soak::run() {
    platform::install(&sim::backend());
    libraryLoad();
    for (size_t i = 0; i < mods_.size(); ++i)
        attach(*mods_[i], int(i));
    Health before = health();
    say("soak: %zu modules, %.1f minutes, seed %llu; before: %d descriptors, %d threads, "
        "%ld kB resident\n",
        mods_.size(), minutes_, (unsigned long long)seed_, before.fds, before.threads,
        before.rss);
    for (auto& mp : mods_)
        if (!openModule(*mp)) return 1;

    std::vector<std::thread> threads;
    for (auto& mp : mods_) {
        Mod& m = *mp;
        m.workers = 5;
        threads.emplace_back([&] { producer(m, 1); });
        threads.emplace_back([&] { producer(m, 2); });
        threads.emplace_back([&] { consumer(m); });
        threads.emplace_back([&] { commander(m, 0, nullptr); });
        threads.emplace_back([&] { commander(m, 1, nullptr); });
    }
    // Warm-up: every receive ring overflows once, so that its pages (static storage, 2.4 MB a
    // port) are resident before the memory baseline is taken.
    for (auto& mp : mods_) {
        mp->consumerPaused = true;
        for (int p = 1; p <= 2; ++p)
            mp->module->startTraffic(p, 400000);
    }
    for (auto& mp : mods_) {
        auto t = Clock::now();
        while (msSince(t) < 20000 && (counters(mp->d, 1).rxFramesDropped == 0 ||
                                      counters(mp->d, 2).rxFramesDropped == 0))
            sleepMs(10);
        for (int p = 1; p <= 2; ++p)
            mp->module->stopTraffic(p);
        mp->consumerPaused = false;
    }
    for (auto& mp : mods_) {
        auto t = Clock::now();
        auto waiting = [&](int p) {
            uint32_t n = 0;
            return TALVO_GetCANRxMsgCount(mp->d, uint8_t(p), &n) == 0 && n != 0;
        };
        while (msSince(t) < 20000 && (waiting(1) || waiting(2)))
            sleepMs(10);
        mp->dev->clearWrites();
    }
    Health warm = health();
    say("warm: %d descriptors, %d threads, %ld kB resident (receive rings filled once)\n",
        warm.fds, warm.threads, warm.rss);

    std::vector<std::thread> faulters;
    for (auto& mp : mods_)
        faulters.emplace_back([&, m = mp.get()] { faulter(*m); });

    auto start = Clock::now();
    auto end = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(minutes_ * 60));
    int minute = 0;
    while (Clock::now() < end) {
        auto next = start + std::chrono::minutes(minute + 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The platform keeps every written report for tests that look at them; this one does
        // not, and would otherwise hold a growing list.
        for (auto& mp : mods_)
            mp->dev->clearWrites();
        if (Clock::now() >= next && Clock::now() < end) {
            ++minute;
            say("-- minute %d: %d failures so far\n", minute, g_failures.load());
            table(!quiet_);
        }
    }
    ending_ = true;
    for (auto& t : faulters)
        t.join();
    // Every module ends with a quiet close: nothing may be left in a ring.
    for (auto& mp : mods_) {
        Mod& m = *mp;
        if (m.open) closeModule(m, true);
        {
            std::lock_guard lk(m.gateLock);
            m.stop = true;
        }
        m.resume();
    }
    for (auto& t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    finalChecks();
    Health after = health();

    say("\nsoak: accounting after %.0f s (frames; tx = host to module, rx = module to host)\n",
        seconds);
    table(!quiet_ || g_failures.load() != 0);
    say("faults: failed write %llu, malformed report %llu, short report %llu, reply never came "
        "%llu, kernel-buffer flood %llu, receive ring overrun %llu, unplug+replug %llu, "
        "close+reopen while streaming %llu, command storm %llu\n",
        (unsigned long long)g_faults.failedWrite.load(),
        (unsigned long long)g_faults.malformed.load(),
        (unsigned long long)g_faults.shortReport.load(),
        (unsigned long long)g_faults.noReply.load(),
        (unsigned long long)g_faults.kernelFlood.load(),
        (unsigned long long)g_faults.ringFull.load(), (unsigned long long)g_faults.unplug.load(),
        (unsigned long long)g_faults.closeReopen.load(),
        (unsigned long long)g_faults.commandStorm.load());
    u64 malformedSent = 0, malformedCounted = 0;
    for (auto& mp : mods_)
        for (auto& b : mp->port) {
            malformedSent += b.malformedSent - b.malformedLost;
            malformedCounted += b.malformedCounted;
        }
    u64 kernelLost = 0, missed = 0;
    for (auto& mp : mods_)
        for (auto& b : mp->port) {
            kernelLost += b.lostKernelFull;
            missed += b.missedEstimate;
        }
    say("lost in the kernel's buffer of an open device: %llu frames (the platform's count); the "
        "library's estimate (rxFramesMissed, from the module's frames per second): %llu\n",
        (unsigned long long)kernelLost, (unsigned long long)missed);
    say("malformed packets: %llu reached the library, %llu counted by it\n",
        (unsigned long long)malformedSent, (unsigned long long)malformedCounted);
    say("most frames one close left in a ring: transmit %llu (bound %llu), receive %llu (bound "
        "%llu)\n",
        (unsigned long long)g_maxTxLeft.load(),
        (unsigned long long)(kTxRingFrames + kTxFramesPerReport),
        (unsigned long long)g_maxRxLeft.load(),
        (unsigned long long)(kRxRingFrames + kRxFramesPerReport));
    std::vector<double> closes = g_calls.closeMs;
    std::sort(closes.begin(), closes.end());
    if (!closes.empty())
        say("close: %zu calls, median %.2f ms, p99 %.2f ms, max %.2f ms (bound %.0f ms)\n",
            closes.size(), closes[closes.size() / 2], closes[closes.size() * 99 / 100],
            closes.back(), kCloseBoundMs);
    say("exchanges: %llu calls, %llu without reply, longest %.0f ms; calls over their bound: "
        "%llu\n",
        (unsigned long long)g_calls.exchanges.load(),
        (unsigned long long)g_calls.exchangeNoReply.load(),
        double(g_calls.maxExchangeUs.load()) / 1000, (unsigned long long)g_calls.overBound.load());
    say("health (before / warm / after): descriptors %d / %d / %d, threads %d / %d / %d, "
        "resident %ld / %ld / %ld kB\n",
        before.fds, warm.fds, after.fds, before.threads, warm.threads, after.threads, before.rss,
        warm.rss, after.rss);
    if (after.fds != before.fds) fail("descriptors: %d before, %d after", before.fds, after.fds);
    if (after.threads != before.threads)
        fail("threads: %d before, %d after", before.threads, after.threads);
    // From the warm baseline on, nothing may grow but the allocator's arenas of the fault
    // threads that come and go.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Under a sanitizer its own records and quarantine grow; LeakSanitizer looks for leaks.)
    if (after.rss - warm.rss > 8 * 1024)
        fail("resident memory grew by %ld kB after the warm-up", after.rss - warm.rss);
#endif

    for (auto& mp : mods_)
        mp->runner.reset();
    for (auto& mp : mods_)
        mp->dev->setOnWrite(nullptr);
    libraryUnload();
    int f = g_failures.load();
    say("soak: %s (%d failures)\n", f ? "FAILED" : "passed", f);
    return f ? 1 : 0;
}

}  // namespace
}  // namespace talvo::soak

int main(int argc, char** argv) {
    double minutes = 60;
    int modules = 8;
    unsigned long long seed = 0;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc)
            minutes = std::atof(argv[++i]);
        else if (a == "--modules" && i + 1 < argc)
            modules = std::atoi(argv[++i]);
        else if (a == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--quiet")
            quiet = true;
        else {
            std::fprintf(stderr,
                         "usage: talvo_soak [--minutes N] [--modules 1-8] [--seed S] [--quiet]\n");
            return 2;
        }
    }
    if (modules < 1 || modules > 8 || !(minutes > 0)) {
        std::fprintf(stderr, "talvo_soak: --modules is 1 to 8, --minutes above 0\n");
        return 2;
    }
    if (!seed) seed = static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count());
    talvo::soak::Soak soak(modules, minutes, seed, quiet);
    return soak.run();
}
