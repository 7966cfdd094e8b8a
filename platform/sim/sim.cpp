#include "platform/sim/sim.h"
#include "platform/signal_object.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "emulator/module.h"
#include "platform/failure.h"
#include "talvo_config.h"

namespace talvo::sim {

using Report = std::array<uint8_t, 512>;

// One lock for the whole simulated system keeps every control and every transfer ordered the
// way a test expects; nothing slow runs under it (write observers run outside).
namespace {
std::mutex g_mutex;
std::condition_variable g_writesCv;

struct SimEvent {
    bool signalled = false;
    std::condition_variable* waiter = nullptr;  // the waitAny blocked on this event, if any
};

struct SimDevice;
}  // namespace

struct VirtualDevice::State {
    std::string path;
    std::u16string serial = u"1";
    bool serialReadable = true;
    uint16_t usagePage = 0xFF00;
    uint16_t usage = 1;
    bool collectionReadable = true;
    bool pathUnavailable = false;
    bool present = true;
    bool held = false;
    uint32_t holderPid = 0;
    bool accessDenied = false;
    std::string node;

    SimDevice* handle = nullptr;  // the open exclusive handle, if any
    bool writesFail = false;
    bool writesHeld = false;
    bool endNextReadWithoutData = false;
    std::deque<Report> input;
    size_t inputLimit = 0;  // 0: unbounded
    uint64_t inputDropped = 0;
    uint64_t inputRead = 0;
    int64_t writeTimeNs = 0;
    double writeJitter = 0;
    std::minstd_rand writeRandom{0x7a1u};
    bool flood = false;
    Report floodReport{};
    std::function<void(const WrittenReport&)> onWrite;
    std::function<void(const uint8_t*, VirtualDevice::InputLoss)> onInputLost;
    std::vector<WrittenReport> writes;
    int overlappedStarts = 0;
};

namespace {

using State = VirtualDevice::State;

void loseLocked(State& st, const uint8_t* report, VirtualDevice::InputLoss why) {
    if (st.onInputLost) st.onInputLost(report, why);
}

// Throws away the reports still queued: nobody will ever read them.
void discardInputLocked(State& st) {
    for (const auto& r : st.input)
        loseLocked(st, r.data(), VirtualDevice::InputLoss::Discarded);
    st.input.clear();
}

struct SimDevice {
    std::shared_ptr<State> state;
    bool dead = false;  // unplugged while open; stays dead
    bool readPending = false;
    uint8_t* readBuffer = nullptr;
    uint32_t readLength = 0;
    SimEvent* readDone = nullptr;
    bool writeOutstanding = false;
    SimEvent* writeDone = nullptr;
    // The read that ended last ended with an error; readFailed reports and clears it.
    bool readEndedInError = false;
    platform::Failure readWhy = {};
    bool goneReported = false;  // a read has ended because the device went
};

struct SimProbe {
    std::shared_ptr<State> state;
};

struct SimEnumeration {
    std::vector<std::shared_ptr<State>> devices;
};

struct SimThread {
    std::thread thread;
};

std::atomic<int> g_runningThreads{0};
std::atomic<int64_t> g_modelledWriteCpuNs{0};

std::vector<std::shared_ptr<State>> g_devices;
std::deque<VirtualDevice> g_deviceRefs;  // deque: references stay valid as devices are added
bool g_enumerationFails = false;
int g_failEventAt = 0;
int g_failThreadAt = 0;
int g_failSignalAt = 0;
thread_local platform::Failure t_failure = {};
thread_local int64_t t_lastWriteDelivered = 0;
// The target of the thread's latest timed sleep since its latest write; 0 where it has not slept.
thread_local int64_t t_sleptUntil = 0;

// The numbers the host's own system gives for the failures the simulated one makes, so that a
// message about an emulated device reads as it would about a real one there: errno values on
// POSIX systems, Win32 error codes on Windows (where 13 would be ERROR_INVALID_DATA).
struct SystemErrors {
    int32_t noAccess, busy, notFound, io, gone, tooManyHandles, noThread;
};
#ifdef _WIN32
// ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_FILE_NOT_FOUND, ERROR_GEN_FAILURE,
// ERROR_DEVICE_NOT_CONNECTED, ERROR_TOO_MANY_OPEN_FILES, ERROR_NOT_ENOUGH_MEMORY
constexpr SystemErrors kError{5, 32, 2, 31, 1167, 4, 8};
#else
// EACCES, EAGAIN, ENOENT, EIO, ENODEV, EMFILE, EAGAIN
constexpr SystemErrors kError{13, 11, 2, 5, 19, 24, 11};
#endif

void recordFailure(platform::FailReason reason, int32_t osError, const char* call,
                   const std::string& node = {}, uint32_t pid = 0) {
    t_failure = platform::makeFailure(reason, osError, call, node.c_str(), pid);
}

void endReadInErrorLocked(SimDevice* d, platform::FailReason reason, const char* call) {
    d->readEndedInError = true;
    d->readWhy = platform::makeFailure(
        reason, reason == platform::FailReason::Gone ? kError.gone : kError.io, call);
}

void signalLocked(SimEvent* e) {
    e->signalled = true;
    if (e->waiter) e->waiter->notify_one();
}

// Ends the outstanding read if there is something to end it with.
void deliverLocked(SimDevice* d) {
    if (!d->readPending) return;
    State& st = *d->state;
    if (st.endNextReadWithoutData) {
        st.endNextReadWithoutData = false;
        endReadInErrorLocked(d, platform::FailReason::Io, "read");
    } else if (!st.input.empty()) {
        d->readBuffer[0] = 0;
        std::memcpy(d->readBuffer + 1, st.input.front().data(),
                    std::min<size_t>(512, d->readLength - 1));
        st.input.pop_front();
        st.inputRead++;
    } else if (st.flood) {
        d->readBuffer[0] = 0;
        std::memcpy(d->readBuffer + 1, st.floodReport.data(),
                    std::min<size_t>(512, d->readLength - 1));
        st.inputRead++;
    } else {
        return;
    }
    d->readPending = false;
    signalLocked(d->readDone);
}

std::shared_ptr<State> findAvailableLocked(const char* path) {
    for (auto& st : g_devices)
        if (st->present && !st->held && !st->accessDenied && st->handle == nullptr &&
            st->path == path)
            return st;
    return nullptr;
}

bool countdown(int& at) {
    return at > 0 && --at == 0;
}

// ---- Backend operations ---------------------------------------------------------------------

int64_t perfCounter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t perfFrequency() {
    return 1000000000;
}
uint32_t tickCount() {
    return uint32_t(perfCounter() / 1000000);
}
void sleepMs(uint32_t ms) {
    if (ms == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The sleep ends this far ahead of the target, and the rest is yielded away: a timed sleep
// overshoots by the timer slack (cut to 1 us below) and the wake-up (some 5-20 us here).
constexpr int64_t kSleepMarginNs = 50000;
// The last stretch is spun without yielding: a yield there hands the processor to whatever
// else is ready on it (the module's thread, a sender), and the target passes meanwhile.
constexpr int64_t kSpinNs = 20000;

void sleepUntil(int64_t counter) {
    t_sleptUntil = counter;
#ifdef __linux__
    // A time-shared thread's timed sleeps may end up to its timer slack late (50 us by
    // default); the writer's are meant to end on time.
    thread_local const bool tightSlack = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    (void)tightSlack;
#endif
    int64_t ahead = counter - perfCounter();
    if (ahead > kSleepMarginNs)
        std::this_thread::sleep_for(std::chrono::nanoseconds(ahead - kSleepMarginNs));
    for (int64_t now; (now = perfCounter()) < counter;)
        if (counter - now > kSpinNs) std::this_thread::yield();
}

platform::Enumeration* enumBegin() {
    std::lock_guard lk(g_mutex);
    if (g_enumerationFails) return nullptr;
    auto* e = new SimEnumeration;
    for (auto& st : g_devices)
        if (st->present) e->devices.push_back(st);
    return reinterpret_cast<platform::Enumeration*>(e);
}

platform::EnumStep enumInterface(platform::Enumeration* ep, uint32_t index, char** path) {
    auto* e = reinterpret_cast<SimEnumeration*>(ep);
    if (index >= e->devices.size()) return platform::EnumStep::End;
    std::lock_guard lk(g_mutex);
    const State& st = *e->devices[index];
    if (st.pathUnavailable) {
        recordFailure(platform::FailReason::Other, 0, "path", st.node);
        return platform::EnumStep::Skip;
    }
    char* copy = static_cast<char*>(std::malloc(st.path.size() + 1));
    if (!copy) return platform::EnumStep::Skip;
    std::memcpy(copy, st.path.c_str(), st.path.size() + 1);
    *path = copy;
    return platform::EnumStep::Interface;
}

void enumEnd(platform::Enumeration* e) {
    delete reinterpret_cast<SimEnumeration*>(e);
}

// Records why no handle on `path` can be had now.
void recordOpenFailureLocked(const char* path, const char* call) {
    for (auto& st : g_devices) {
        if (st->path != path || !st->present) continue;
        if (st->accessDenied)
            recordFailure(platform::FailReason::NoAccess, kError.noAccess, call, st->node);
        else
            recordFailure(platform::FailReason::Busy, kError.busy, call, st->node,
                          st->held ? st->holderPid : 0);
        return;
    }
    recordFailure(platform::FailReason::Gone, kError.notFound, call);
}

platform::Probe* probeOpen(const char* path) {
    std::lock_guard lk(g_mutex);
    auto st = findAvailableLocked(path);
    if (!st) {
        recordOpenFailureLocked(path, "open");
        return nullptr;
    }
    return reinterpret_cast<platform::Probe*>(new SimProbe{st});
}

bool probeSerial(platform::Probe* p, char16_t serial[256]) {
    std::lock_guard lk(g_mutex);
    const State& st = *reinterpret_cast<SimProbe*>(p)->state;
    if (!st.serialReadable) {
        recordFailure(platform::FailReason::Io, kError.io, "serial", st.node);
        return false;
    }
    size_t n = std::min<size_t>(st.serial.size(), 255);
    std::memcpy(serial, st.serial.data(), n * sizeof(char16_t));
    serial[n] = 0;
    return true;
}

bool probeCollection(platform::Probe* p, uint16_t* usagePage, uint16_t* usage) {
    std::lock_guard lk(g_mutex);
    const State& st = *reinterpret_cast<SimProbe*>(p)->state;
    if (!st.collectionReadable) {
        recordFailure(platform::FailReason::Io, kError.io, "descriptor", st.node);
        return false;
    }
    *usagePage = st.usagePage;
    *usage = st.usage;
    return true;
}

void probeClose(platform::Probe* p) {
    delete reinterpret_cast<SimProbe*>(p);
}

platform::Device* openExclusive(const char* path) {
    std::lock_guard lk(g_mutex);
    auto st = findAvailableLocked(path);
    if (!st) {
        recordOpenFailureLocked(path, "open");
        return nullptr;
    }
    auto* d = new SimDevice{st};
    st->handle = d;
    discardInputLocked(*st);
    st->endNextReadWithoutData = false;
    return reinterpret_cast<platform::Device*>(d);
}

void closeDevice(platform::Device* dp) {
    auto* d = reinterpret_cast<SimDevice*>(dp);
    {
        std::lock_guard lk(g_mutex);
        // Cancelling: the outstanding read and write end here and never signal afterwards.
        if (d->state->handle == d) {
            d->state->handle = nullptr;
            discardInputLocked(*d->state);
        }
    }
    delete d;
}

platform::Event* createEvent() {
    std::lock_guard lk(g_mutex);
    if (countdown(g_failEventAt)) {
        recordFailure(platform::FailReason::Resource, kError.tooManyHandles, "event");
        return nullptr;
    }
    return reinterpret_cast<platform::Event*>(new SimEvent);
}

void setEvent(platform::Event* e) {
    std::lock_guard lk(g_mutex);
    signalLocked(reinterpret_cast<SimEvent*>(e));
}

void destroyEvent(platform::Event* e) {
    delete reinterpret_cast<SimEvent*>(e);
}

void startRead(platform::Device* dp, uint8_t* buffer, uint32_t length, platform::Event* done) {
    auto* d = reinterpret_cast<SimDevice*>(dp);
    std::lock_guard lk(g_mutex);
    if (d->dead && !d->goneReported && length >= 1) {
        // Unplugged between two reads: this one ends at once with the error, the next never.
        d->goneReported = true;
        endReadInErrorLocked(d, platform::FailReason::Gone, "read");
        signalLocked(reinterpret_cast<SimEvent*>(done));
        return;
    }
    if (d->dead || d->state->handle != d || length < 1) return;  // cannot start: never ends
    if (d->readPending) d->state->overlappedStarts++;
    d->readPending = true;
    d->readBuffer = buffer;
    d->readLength = length;
    d->readDone = reinterpret_cast<SimEvent*>(done);
    deliverLocked(d);
}

int64_t threadCpuNs() {
#ifdef CLOCK_THREAD_CPUTIME_ID
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
#endif
    return 0;
}

// The write's transfer time: the writer thread is held until `until`, as a hidraw write is.
// It spins rather than sleeps: a sleep overshoots by a varying amount (tens of microseconds
// under Wine), which would make the measured write times longer than the transfers they model
// by a varying amount, so that the shortest one seen no longer bounds the next.
void modelWriteTime(int64_t until) {
    int64_t cpu0 = threadCpuNs();
    while (perfCounter() < until) {
    }
    g_modelledWriteCpuNs.fetch_add(threadCpuNs() - cpu0, std::memory_order_relaxed);
}

bool startWrite(platform::Device* dp, const uint8_t* buffer, uint32_t length,
                platform::Event* done) {
    auto* d = reinterpret_cast<SimDevice*>(dp);
    auto* ev = reinterpret_cast<SimEvent*>(done);
    std::function<void(const WrittenReport&)> observer;
    WrittenReport report{};
    report.started = perfCounter();
    report.sleptUntil = t_sleptUntil;
    t_sleptUntil = 0;
    int64_t writeTime = 0;
    {
        std::lock_guard lk(g_mutex);
        State& st = *d->state;
        if (d->dead || st.handle != d || st.writesFail) return false;
        if (st.writeTimeNs > 0) {
            std::uniform_real_distribution<double> factor(1 - st.writeJitter, 1 + st.writeJitter);
            writeTime = int64_t(double(st.writeTimeNs) * factor(st.writeRandom));
        }
    }
    if (writeTime > 0) modelWriteTime(report.started + writeTime);
    report.time = writeTime > 0 ? perfCounter() : report.started;  // the report arrives
    bool held;
    size_t index;
    {
        std::lock_guard lk(g_mutex);
        State& st = *d->state;
        // Unplugged during the transfer: the write fails as it would have at its start.
        if (d->dead || st.handle != d) return false;
        if (d->writeOutstanding) st.overlappedStarts++;
        std::memcpy(report.bytes.data(), buffer, std::min<size_t>(length, 513));
        index = st.writes.size();
        st.writes.push_back(report);
        observer = st.onWrite;
        held = st.writesHeld;
        d->writeOutstanding = true;
        d->writeDone = ev;
    }
    g_writesCv.notify_all();
    if (observer) observer(report);
    std::lock_guard lk(g_mutex);
    State& st = *d->state;
    t_lastWriteDelivered = report.started;
    if (writeTime > 0) {
        // A write that blocks until delivery returns as its report arrives: that is what the
        // writer paces by. The bookkeeping above (the log, the observer) belongs to the
        // transfer, so the arrival is stamped as the call is about to return, never before;
        // stamped earlier, the time the bookkeeping took would look like transfer time that
        // the next write could save.
        t_lastWriteDelivered = perfCounter();
        if (index < st.writes.size()) st.writes[index].time = t_lastWriteDelivered;
    }
    if (!held && st.handle == d && d->writeOutstanding && d->writeDone == ev) {
        d->writeOutstanding = false;
        signalLocked(ev);
    }
    return true;
}

int waitAny(platform::Device*, platform::Event* const* events, int count) {
    if (count <= 0) return -1;
    std::condition_variable cv;
    std::unique_lock lk(g_mutex);
    for (;;) {
        for (int i = 0; i < count; ++i) {
            auto* e = reinterpret_cast<SimEvent*>(events[i]);
            if (e->signalled) {
                e->signalled = false;
                for (int j = 0; j < count; ++j)
                    reinterpret_cast<SimEvent*>(events[j])->waiter = nullptr;
                return i;
            }
        }
        for (int i = 0; i < count; ++i)
            reinterpret_cast<SimEvent*>(events[i])->waiter = &cv;
        cv.wait(lk);
    }
}

platform::Thread* startThread(void (*entry)(void*), void* arg) {
    {
        std::lock_guard lk(g_mutex);
        if (countdown(g_failThreadAt)) {
            recordFailure(platform::FailReason::Resource, kError.noThread, "thread");
            return nullptr;
        }
    }
    auto* t = new SimThread;
    try {
        g_runningThreads.fetch_add(1);
        t->thread = std::thread([entry, arg] {
            entry(arg);
            g_runningThreads.fetch_sub(1);
        });
    } catch (...) {
        g_runningThreads.fetch_sub(1);
        delete t;
        return nullptr;
    }
    return reinterpret_cast<platform::Thread*>(t);
}

void joinThread(platform::Thread* tp) {
    auto* t = reinterpret_cast<SimThread*>(tp);
    if (t->thread.joinable()) t->thread.join();
    delete t;
}

int64_t lastWriteDelivered() {
    return t_lastWriteDelivered;
}

// startWrite, with the reason of a failure recorded: the device went, or its writes fail.
bool startWriteRecorded(platform::Device* dp, const uint8_t* buffer, uint32_t length,
                        platform::Event* done) {
    if (startWrite(dp, buffer, length, done)) return true;
    auto* d = reinterpret_cast<SimDevice*>(dp);
    std::lock_guard lk(g_mutex);
    const State& st = *d->state;
    if (!d->dead && st.handle == d && st.writesFail)
        recordFailure(platform::FailReason::Io, kError.io, "write", st.node);
    else
        recordFailure(platform::FailReason::Gone, kError.gone, "write", st.node);
    return false;
}

void lastFailure(platform::Failure* out) {
    if (out) *out = t_failure;
}

bool readFailed(platform::Device* dp, platform::Failure* out) {
    auto* d = reinterpret_cast<SimDevice*>(dp);
    if (!d) return false;
    std::lock_guard lk(g_mutex);
    if (!d->readEndedInError) return false;
    d->readEndedInError = false;
    if (out) *out = d->readWhy;
    return true;
}

platform::Signal* createSignal() {
    {
        std::lock_guard lk(g_mutex);
        if (countdown(g_failSignalAt)) {
            recordFailure(platform::FailReason::Resource, kError.tooManyHandles, "signal");
            return nullptr;
        }
    }
    const char* call = "signal";
    platform::Signal* s = platform::os::createSignal(&call);
    if (!s) recordFailure(platform::FailReason::Resource, kError.tooManyHandles, call);
    return s;
}

bool deviceNode(const char* path, char node[64]) {
    std::lock_guard lk(g_mutex);
    for (const auto& st : g_devices) {
        if (!path || st->path != path || st->node.empty()) continue;
        std::snprintf(node, 64, "%s", st->node.c_str());
        return true;
    }
    return false;
}

constexpr platform::Backend kBackend = {
    .name = "sim",
    .perfCounter = perfCounter,
    .perfFrequency = perfFrequency,
    .tickCount = tickCount,
    .sleepMs = sleepMs,
    .sleepUntil = sleepUntil,
    .enumBegin = enumBegin,
    .enumInterface = enumInterface,
    .enumEnd = enumEnd,
    .probeOpen = probeOpen,
    .probeSerial = probeSerial,
    .probeCollection = probeCollection,
    .probeClose = probeClose,
    .openExclusive = openExclusive,
    .closeDevice = closeDevice,
    .createEvent = createEvent,
    .setEvent = setEvent,
    .destroyEvent = destroyEvent,
    .startRead = startRead,
    .startWrite = startWrite,
    .writeBlocksUntilDelivered = true,
    .lastWriteDelivered = lastWriteDelivered,
    .waitAny = waitAny,
    .startThread = startThread,
    .joinThread = joinThread,
    .lastFailure = lastFailure,
    .readFailed = readFailed,
    .createSignal = createSignal,
    .raiseSignal = platform::os::raiseSignal,
    .lowerSignal = platform::os::lowerSignal,
    .hangUpSignal = platform::os::hangUpSignal,
    .signalHandle = platform::os::signalHandle,
    .destroySignal = platform::os::destroySignal,
    .deviceNode = deviceNode,
};

}  // namespace

// ---- Controls -----------------------------------------------------------------------------------

std::string hidPath(uint16_t vendorId, uint16_t productId, const std::string& instance) {
    char head[40];
    std::snprintf(head, sizeof head, "\\\\?\\hid#vid_%04x&pid_%04x#", vendorId, productId);
    return head + instance + "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

VirtualDevice::VirtualDevice(std::shared_ptr<State> state) : state_(std::move(state)) {}

const std::string& VirtualDevice::path() const {
    return state_->path;
}

void VirtualDevice::setSerial(std::u16string serial) {
    std::lock_guard lk(g_mutex);
    state_->serial = std::move(serial);
    state_->serialReadable = true;
}

void VirtualDevice::setSerialUnreadable() {
    std::lock_guard lk(g_mutex);
    state_->serialReadable = false;
}

void VirtualDevice::setCollection(uint16_t usagePage, uint16_t usage) {
    std::lock_guard lk(g_mutex);
    state_->usagePage = usagePage;
    state_->usage = usage;
    state_->collectionReadable = true;
}

void VirtualDevice::setCollectionUnreadable() {
    std::lock_guard lk(g_mutex);
    state_->collectionReadable = false;
}

void VirtualDevice::setPathUnavailable(bool on) {
    std::lock_guard lk(g_mutex);
    state_->pathUnavailable = on;
}

void VirtualDevice::setPresent(bool present) {
    std::lock_guard lk(g_mutex);
    state_->present = present;
    SimDevice* d = state_->handle;
    if (present || !d || d->dead) return;
    // The system ends whatever was in flight on a device that went away, with an error.
    d->dead = true;
    if (d->readPending) {
        d->readPending = false;
        d->goneReported = true;
        endReadInErrorLocked(d, platform::FailReason::Gone, "read");
        signalLocked(d->readDone);
    }
    if (d->writeOutstanding) {
        d->writeOutstanding = false;
        signalLocked(d->writeDone);
    }
    // The dead handle lingers until the library closes it, and never reads what was queued; the
    // device itself is free for a new attachment.
    discardInputLocked(*state_);
    state_->handle = nullptr;
}

void VirtualDevice::setHeldElsewhere(bool held, uint32_t holderPid) {
    std::lock_guard lk(g_mutex);
    state_->held = held;
    state_->holderPid = holderPid;
}

void VirtualDevice::setAccessDenied(bool denied) {
    std::lock_guard lk(g_mutex);
    state_->accessDenied = denied;
}

void VirtualDevice::setNode(std::string node) {
    std::lock_guard lk(g_mutex);
    state_->node = std::move(node);
}

bool VirtualDevice::isOpen() const {
    std::lock_guard lk(g_mutex);
    return state_->handle != nullptr;
}

void VirtualDevice::setWritesFail(bool on) {
    std::lock_guard lk(g_mutex);
    state_->writesFail = on;
}

void VirtualDevice::setWritesHeld(bool on) {
    std::lock_guard lk(g_mutex);
    state_->writesHeld = on;
}

bool VirtualDevice::completeHeldWrite() {
    std::lock_guard lk(g_mutex);
    SimDevice* d = state_->handle;
    if (!d || !d->writeOutstanding) return false;
    d->writeOutstanding = false;
    signalLocked(d->writeDone);
    return true;
}

void VirtualDevice::endReadWithoutData() {
    std::lock_guard lk(g_mutex);
    state_->endNextReadWithoutData = true;
    if (state_->handle) deliverLocked(state_->handle);
}

void VirtualDevice::feedInput(const uint8_t* reportData, size_t length) {
    std::lock_guard lk(g_mutex);
    Report r{};
    std::memcpy(r.data(), reportData, std::min<size_t>(length, r.size()));
    SimDevice* d = state_->handle;
    if (!d || d->dead) {  // nobody reads a closed device: the report is lost
        loseLocked(*state_, r.data(), InputLoss::NoReader);
        return;
    }
    // The outstanding read takes the report first, so the bound counts only reports waiting.
    if (!d->readPending && state_->inputLimit && state_->input.size() >= state_->inputLimit) {
        state_->inputDropped++;
        loseLocked(*state_, r.data(), InputLoss::QueueFull);
        return;
    }
    state_->input.push_back(r);
    deliverLocked(d);
}

uint64_t VirtualDevice::inputRead() const {
    std::lock_guard lk(g_mutex);
    return state_->inputRead;
}

void VirtualDevice::setOnInputLost(
    std::function<void(const uint8_t* reportData, InputLoss why)> onLost) {
    std::lock_guard lk(g_mutex);
    state_->onInputLost = std::move(onLost);
}

void VirtualDevice::setInputLimit(size_t reports) {
    std::lock_guard lk(g_mutex);
    state_->inputLimit = reports;
}

uint64_t VirtualDevice::inputDropped() const {
    std::lock_guard lk(g_mutex);
    return state_->inputDropped;
}

void VirtualDevice::setWriteTime(int64_t nanoseconds, double jitter) {
    std::lock_guard lk(g_mutex);
    state_->writeTimeNs = nanoseconds;
    state_->writeJitter = std::clamp(jitter, 0.0, 1.0);
}

void VirtualDevice::setInputFlood(bool on, const uint8_t* reportData, size_t length) {
    std::lock_guard lk(g_mutex);
    state_->flood = on;
    state_->floodReport.fill(0);
    if (reportData)
        std::memcpy(state_->floodReport.data(), reportData, std::min<size_t>(length, 512));
    if (on && state_->handle && !state_->handle->dead) deliverLocked(state_->handle);
}

void VirtualDevice::setOnWrite(std::function<void(const WrittenReport&)> onWrite) {
    std::lock_guard lk(g_mutex);
    state_->onWrite = std::move(onWrite);
}

std::vector<WrittenReport> VirtualDevice::writes() const {
    std::lock_guard lk(g_mutex);
    return state_->writes;
}

size_t VirtualDevice::writeCount() const {
    std::lock_guard lk(g_mutex);
    return state_->writes.size();
}

void VirtualDevice::clearWrites() {
    std::lock_guard lk(g_mutex);
    state_->writes.clear();
}

bool VirtualDevice::waitForWrites(size_t n, int timeoutMs) const {
    std::unique_lock lk(g_mutex);
    return g_writesCv.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                               [&] { return state_->writes.size() >= n; });
}

int VirtualDevice::overlappedStarts() const {
    std::lock_guard lk(g_mutex);
    return state_->overlappedStarts;
}

VirtualDevice& addDevice(const std::string& path) {
    std::lock_guard lk(g_mutex);
    auto st = std::make_shared<State>();
    st->path = path;
    g_devices.push_back(st);
    return g_deviceRefs.emplace_back(st);
}

VirtualDevice& addModule(uint32_t serial, const std::string& instance, int digits,
                         uint16_t productId) {
    if (productId == 0xFFFF) productId = config::kUsbProductId;
    VirtualDevice& dev = addDevice(hidPath(config::kUsbVendorId, productId, instance));
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", std::clamp(digits, 1, 8), serial);
    dev.setSerial(std::u16string(text, text + std::strlen(text)));
    return dev;
}

void reset() {
    std::lock_guard lk(g_mutex);
    g_devices.clear();
    g_deviceRefs.clear();
    g_enumerationFails = false;
    g_failEventAt = 0;
    g_failThreadAt = 0;
    g_failSignalAt = 0;
}

void setEnumerationFails(bool on) {
    std::lock_guard lk(g_mutex);
    g_enumerationFails = on;
}

void failCreateEventAt(int n) {
    std::lock_guard lk(g_mutex);
    g_failEventAt = n;
}

void failStartThreadAt(int n) {
    std::lock_guard lk(g_mutex);
    g_failThreadAt = n;
}

void failCreateSignalAt(int n) {
    std::lock_guard lk(g_mutex);
    g_failSignalAt = n;
}

const platform::Backend& backend() {
    // The table with the write that records why it failed.
    static const platform::Backend b = [] {
        platform::Backend r = kBackend;
        r.startWrite = startWriteRecorded;
        return r;
    }();
    return b;
}

int runningThreads() {
    return g_runningThreads.load();
}

double modelledWriteCpuSeconds() {
    return double(g_modelledWriteCpuNs.load(std::memory_order_relaxed)) * 1e-9;
}

struct AttachedModule::Mailbox {
    std::mutex lock;
    std::condition_variable posted;
    std::deque<std::array<uint8_t, 513>> reports;  // guarded by lock
    bool stop = false;                             // guarded by lock
};

AttachedModule::AttachedModule(VirtualDevice& device, Delivery delivery) : device_(device) {
    module_ = std::make_shared<emu::Module>(
        [&device](const uint8_t* data, size_t n) { device.feedInput(data, n); });
    if (delivery == Delivery::InWrite) {
        // The observer holds the module too: a write in progress on the writer thread may
        // still be delivering to it while the attachment goes away.
        device.setOnWrite([m = module_](const WrittenReport& r) {
            m->receiveReport(r.bytes.data() + 1, r.bytes.size() - 1);
        });
        return;
    }
    mailbox_ = std::make_shared<Mailbox>();
    thread_ = std::thread([m = module_, box = mailbox_] {
#ifdef SCHED_BATCH
        // A real module is other hardware: the work a report gives it never takes the
        // processor from the host's writer. As a normal thread, woken by the writer's post,
        // it would often do so in the middle of the write (the scheduler's wake-up
        // preemption), and the write would look that much longer.
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
#endif
        std::deque<std::array<uint8_t, 513>> batch;
        std::unique_lock lk(box->lock);
        for (;;) {
            box->posted.wait(lk, [&] { return box->stop || !box->reports.empty(); });
            if (box->reports.empty()) return;  // stopped, and everything posted was handled
            batch.swap(box->reports);
            lk.unlock();
            for (const auto& r : batch)
                m->receiveReport(r.data() + 1, r.size() - 1);
            batch.clear();
            lk.lock();
        }
    });
    // As above, the observer holds the mailbox: a report posted after the thread has ended is
    // simply never handled.
    device.setOnWrite([box = mailbox_](const WrittenReport& r) {
        {
            std::lock_guard lk(box->lock);
            box->reports.push_back(r.bytes);
        }
        box->posted.notify_one();
    });
}

double AttachedModule::threadCpuSeconds() const {
#ifdef __linux__
    clockid_t clock;
    timespec ts{};
    if (!mailbox_ ||
        pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
#else
    return 0;
#endif
}

AttachedModule::~AttachedModule() {
    device_.setOnWrite(nullptr);
    if (!mailbox_) return;
    {
        std::lock_guard lk(mailbox_->lock);
        mailbox_->stop = true;
    }
    mailbox_->posted.notify_one();
    thread_.join();
}

}  // namespace talvo::sim
