#include "platform/sim/sim.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "emulator/module.h"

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

    SimDevice* handle = nullptr;  // the open exclusive handle, if any
    bool writesFail = false;
    bool writesHeld = false;
    bool endNextReadWithoutData = false;
    std::deque<Report> input;
    bool flood = false;
    Report floodReport{};
    std::function<void(const WrittenReport&)> onWrite;
    std::vector<WrittenReport> writes;
    int overlappedStarts = 0;
};

namespace {

using State = VirtualDevice::State;

struct SimDevice {
    std::shared_ptr<State> state;
    bool dead = false;  // unplugged while open; stays dead
    bool readPending = false;
    uint8_t* readBuffer = nullptr;
    uint32_t readLength = 0;
    SimEvent* readDone = nullptr;
    bool writeOutstanding = false;
    SimEvent* writeDone = nullptr;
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

std::vector<std::shared_ptr<State>> g_devices;
std::deque<VirtualDevice> g_deviceRefs;  // deque: references stay valid as devices are added
bool g_enumerationFails = false;
int g_failEventAt = 0;
int g_failThreadAt = 0;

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
    } else if (!st.input.empty()) {
        d->readBuffer[0] = 0;
        std::memcpy(d->readBuffer + 1, st.input.front().data(),
                    std::min<size_t>(512, d->readLength - 1));
        st.input.pop_front();
    } else if (st.flood) {
        d->readBuffer[0] = 0;
        std::memcpy(d->readBuffer + 1, st.floodReport.data(),
                    std::min<size_t>(512, d->readLength - 1));
    } else {
        return;
    }
    d->readPending = false;
    signalLocked(d->readDone);
}

std::shared_ptr<State> findAvailableLocked(const char* path) {
    for (auto& st : g_devices)
        if (st->present && !st->held && st->handle == nullptr && st->path == path) return st;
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
// overshoots by the timer slack and the wake-up (some 60-80 us on Linux).
constexpr int64_t kSleepMarginNs = 100000;

void sleepUntil(int64_t counter) {
    int64_t ahead = counter - perfCounter();
    if (ahead > kSleepMarginNs)
        std::this_thread::sleep_for(std::chrono::nanoseconds(ahead - kSleepMarginNs));
    while (perfCounter() < counter)
        std::this_thread::yield();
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
    if (st.pathUnavailable) return platform::EnumStep::Skip;
    char* copy = static_cast<char*>(std::malloc(st.path.size() + 1));
    if (!copy) return platform::EnumStep::Skip;
    std::memcpy(copy, st.path.c_str(), st.path.size() + 1);
    *path = copy;
    return platform::EnumStep::Interface;
}

void enumEnd(platform::Enumeration* e) {
    delete reinterpret_cast<SimEnumeration*>(e);
}

platform::Probe* probeOpen(const char* path) {
    std::lock_guard lk(g_mutex);
    auto st = findAvailableLocked(path);
    if (!st) return nullptr;
    return reinterpret_cast<platform::Probe*>(new SimProbe{st});
}

bool probeSerial(platform::Probe* p, char16_t serial[256]) {
    std::lock_guard lk(g_mutex);
    const State& st = *reinterpret_cast<SimProbe*>(p)->state;
    if (!st.serialReadable) return false;
    size_t n = std::min<size_t>(st.serial.size(), 255);
    std::memcpy(serial, st.serial.data(), n * sizeof(char16_t));
    serial[n] = 0;
    return true;
}

bool probeCollection(platform::Probe* p, uint16_t* usagePage, uint16_t* usage) {
    std::lock_guard lk(g_mutex);
    const State& st = *reinterpret_cast<SimProbe*>(p)->state;
    if (!st.collectionReadable) return false;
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
    if (!st) return nullptr;
    auto* d = new SimDevice{st};
    st->handle = d;
    st->input.clear();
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
            d->state->input.clear();
        }
    }
    delete d;
}

platform::Event* createEvent() {
    std::lock_guard lk(g_mutex);
    if (countdown(g_failEventAt)) return nullptr;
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
    if (d->dead || d->state->handle != d || length < 1) return;  // cannot start: never ends
    if (d->readPending) d->state->overlappedStarts++;
    d->readPending = true;
    d->readBuffer = buffer;
    d->readLength = length;
    d->readDone = reinterpret_cast<SimEvent*>(done);
    deliverLocked(d);
}

bool startWrite(platform::Device* dp, const uint8_t* buffer, uint32_t length,
                platform::Event* done) {
    auto* d = reinterpret_cast<SimDevice*>(dp);
    auto* ev = reinterpret_cast<SimEvent*>(done);
    std::function<void(const WrittenReport&)> observer;
    WrittenReport report{};
    report.time = perfCounter();  // the moment the write reaches the device's side
    bool held;
    {
        std::lock_guard lk(g_mutex);
        State& st = *d->state;
        if (d->dead || st.handle != d || st.writesFail) return false;
        if (d->writeOutstanding) st.overlappedStarts++;
        std::memcpy(report.bytes.data(), buffer, std::min<size_t>(length, 513));
        st.writes.push_back(report);
        observer = st.onWrite;
        held = st.writesHeld;
        d->writeOutstanding = true;
        d->writeDone = ev;
    }
    g_writesCv.notify_all();
    if (observer) observer(report);
    if (!held) {
        std::lock_guard lk(g_mutex);
        if (d->state->handle == d && d->writeOutstanding && d->writeDone == ev) {
            d->writeOutstanding = false;
            signalLocked(ev);
        }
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
        if (countdown(g_failThreadAt)) return nullptr;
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
    .waitAny = waitAny,
    .startThread = startThread,
    .joinThread = joinThread,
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
        signalLocked(d->readDone);
    }
    if (d->writeOutstanding) {
        d->writeOutstanding = false;
        signalLocked(d->writeDone);
    }
    // The dead handle lingers until the library closes it; the device itself is free for a
    // new attachment.
    state_->handle = nullptr;
}

void VirtualDevice::setHeldElsewhere(bool held) {
    std::lock_guard lk(g_mutex);
    state_->held = held;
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
    SimDevice* d = state_->handle;
    if (!d || d->dead) return;  // nobody reads a closed device: the report is lost
    Report r{};
    std::memcpy(r.data(), reportData, std::min<size_t>(length, r.size()));
    state_->input.push_back(r);
    deliverLocked(d);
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

void reset() {
    std::lock_guard lk(g_mutex);
    g_devices.clear();
    g_deviceRefs.clear();
    g_enumerationFails = false;
    g_failEventAt = 0;
    g_failThreadAt = 0;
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

const platform::Backend& backend() {
    return kBackend;
}

int runningThreads() {
    return g_runningThreads.load();
}

AttachedModule::AttachedModule(VirtualDevice& device) : device_(device) {
    module_ = std::make_shared<emu::Module>(
        [&device](const uint8_t* data, size_t n) { device.feedInput(data, n); });
    // The observer holds the module too: a write in progress on the writer thread may still be
    // delivering to it while the attachment goes away.
    device.setOnWrite([m = module_](const WrittenReport& r) {
        m->receiveReport(r.bytes.data() + 1, r.bytes.size() - 1);
    });
}

AttachedModule::~AttachedModule() {
    device_.setOnWrite(nullptr);
}

}  // namespace talvo::sim
