#include "platform/win32/win32.h"

#include <windows.h>

#include <setupapi.h>

// The HID headers carry no C linkage guard of their own. hidsdi.h brings in hidusage.h and
// hidpi.h, in the order they need, so all three get C linkage here.
extern "C" {
#include <hidsdi.h>
}

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/failure.h"
#include "platform/signal_object.h"

namespace talvo::platform {
namespace {

struct WinEnumeration {
    HDEVINFO set;
    GUID hidClass;
};

struct WinProbe {
    HANDLE handle;
};

// One overlapped transfer slot of an open device. `started` tells whether the latest transfer on
// it was started. Close cancels and awaits such a transfer whether or not it has ended
// meanwhile: the backend is not told when it ends, and awaiting one that has ended returns at
// once.
struct Transfer {
    OVERLAPPED overlapped;
    bool started;
};

// The reader thread alone touches `read` and the writer thread alone touches `write`; close
// runs after both have been joined.
// Input reports the HID class driver queues per handle: the most it allows.
constexpr ULONG kInputBuffers = 512;

struct WinDevice {
    HANDLE handle;
    Transfer read;
    Transfer write;
    // A read that could not start because the device went, ended by hand (see startRead).
    bool readStartFailed;
    Failure readStartWhy;
    bool goneReported;  // a read has ended because the device went
};

struct WinThread {
    HANDLE handle;
    void (*entry)(void*);
    void* arg;
};

HANDLE eventHandle(Event* e) {
    return reinterpret_cast<HANDLE>(e);
}

// ---- Failure reasons ------------------------------------------------------------------------

thread_local Failure t_failure = {};

FailReason reasonOf(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return FailReason::NoAccess;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return FailReason::Busy;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_BAD_COMMAND:
            return FailReason::Gone;
        case ERROR_GEN_FAILURE:
        case ERROR_CRC:
        case ERROR_IO_DEVICE:
            return FailReason::Io;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
        case ERROR_NO_SYSTEM_RESOURCES:
        case ERROR_TOO_MANY_OPEN_FILES:
            return FailReason::Resource;
        default:
            return FailReason::Other;
    }
}

// Records GetLastError() as why the calling thread's latest call failed.
void recordLastError(const char* call) {
    DWORD error = GetLastError();
    t_failure = makeFailure(reasonOf(error), int32_t(error), call);
}

// ---- Timing ---------------------------------------------------------------------------------

int64_t perfCounter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t perfFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

uint32_t tickCount() {
    return GetTickCount();
}

void sleepMs(uint32_t ms) {
    Sleep(ms);
}

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// A high-resolution waitable timer (Windows 10 1803 and later) sleeps through all but the last
// 200 us, which are yielded away; where there is no such timer, the whole wait is.
void sleepUntil(int64_t counter) {
    const int64_t frequency = perfFrequency();
    const int64_t margin = frequency / 5000;
    const int64_t ahead = counter - perfCounter();
    if (ahead > margin) {
        HANDLE timer = CreateWaitableTimerExW(
            nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        if (timer) {
            LARGE_INTEGER due;
            due.QuadPart = -((ahead - margin) * 10000000 / frequency);  // relative, in 100 ns
            if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
                WaitForSingleObject(timer, INFINITE);
            CloseHandle(timer);
        }
    }
    while (perfCounter() < counter)
        Sleep(0);
}

// ---- Enumeration ----------------------------------------------------------------------------

Enumeration* enumBegin() {
    GUID hidClass;
    HidD_GetHidGuid(&hidClass);
    HDEVINFO set =
        SetupDiGetClassDevsA(&hidClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        recordLastError("SetupDiGetClassDevs");
        return nullptr;
    }
    auto* e = new (std::nothrow) WinEnumeration{set, hidClass};
    if (!e) {
        SetupDiDestroyDeviceInfoList(set);
        return nullptr;
    }
    return reinterpret_cast<Enumeration*>(e);
}

EnumStep enumInterface(Enumeration* ep, uint32_t index, char** path) {
    auto* e = reinterpret_cast<WinEnumeration*>(ep);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    // ERROR_NO_MORE_ITEMS is the normal end. Any other failure ends the pass too: an index that
    // cannot be enumerated gives no reason to expect the next one can.
    if (!SetupDiEnumDeviceInterfaces(e->set, nullptr, &e->hidClass, index, &iface))
        return EnumStep::End;

    // The first call only asks for the size and is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER.
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(e->set, &iface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return EnumStep::Skip;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(std::malloc(size));
    if (!detail) return EnumStep::Skip;
    // The size field holds the size of the fixed part alone, not of the block; SetupAPI refuses
    // any other value.
    static_assert(sizeof(void*) != 8 || sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(e->set, &iface, detail, size, nullptr, nullptr)) {
        recordLastError("SetupDiGetDeviceInterfaceDetail");
        std::free(detail);
        return EnumStep::Skip;
    }
    // The path leaves the block on its own, and only if it is terminated within the block.
    size_t capacity = size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    size_t length = strnlen(detail->DevicePath, capacity);
    char* copy = length < capacity ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
    if (copy) std::memcpy(copy, detail->DevicePath, length + 1);
    std::free(detail);
    if (!copy) return EnumStep::Skip;
    *path = copy;
    return EnumStep::Interface;
}

void enumEnd(Enumeration* ep) {
    auto* e = reinterpret_cast<WinEnumeration*>(ep);
    SetupDiDestroyDeviceInfoList(e->set);
    delete e;
}

// ---- Probe ----------------------------------------------------------------------------------

Probe* probeOpen(const char* path) {
    // Shared and synchronous: the identity calls below need no overlapped handle, and sharing
    // lets the scan look at a device that another program has open with sharing.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        recordLastError("CreateFile");
        return nullptr;
    }
    auto* p = new (std::nothrow) WinProbe{h};
    if (!p) {
        CloseHandle(h);
        return nullptr;
    }
    return reinterpret_cast<Probe*>(p);
}

bool probeSerial(Probe* pp, char16_t serial[256]) {
    auto* p = reinterpret_cast<WinProbe*>(pp);
    // wchar_t is 16 bits on Windows, so the driver writes UTF-16 code units straight into the
    // caller's buffer; the length is in bytes.
    if (!HidD_GetSerialNumberString(p->handle, serial, 256 * sizeof(char16_t))) {
        recordLastError("HidD_GetSerialNumberString");
        return false;
    }
    // Nothing promises a terminator when the string fills the whole buffer.
    serial[255] = 0;
    return true;
}

bool probeCollection(Probe* pp, uint16_t* usagePage, uint16_t* usage) {
    auto* p = reinterpret_cast<WinProbe*>(pp);
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!HidD_GetPreparsedData(p->handle, &preparsed)) {
        recordLastError("HidD_GetPreparsedData");
        return false;
    }
    HIDP_CAPS caps;
    bool ok = HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
    HidD_FreePreparsedData(preparsed);
    if (!ok) return false;
    *usagePage = caps.UsagePage;
    *usage = caps.Usage;
    return true;
}

void probeClose(Probe* pp) {
    auto* p = reinterpret_cast<WinProbe*>(pp);
    CloseHandle(p->handle);
    delete p;
}

// ---- The open device ------------------------------------------------------------------------

Device* openExclusive(const char* path) {
    // Share mode 0 keeps every other opener out, our own probes included, for as long as the
    // handle lives.
    HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        recordLastError("CreateFile");
        return nullptr;
    }
    auto* d = new (std::nothrow) WinDevice{};
    if (!d) {
        CloseHandle(h);
        return nullptr;
    }
    d->handle = h;
    // The HID class driver keeps 32 input reports per handle unless told otherwise, 32 ms of the
    // module's stream: a reader held up for longer (a loaded machine, a debugger) loses the
    // oldest, and nothing counts them. 512 is the most the driver takes. Should it refuse, the
    // device still works, with its default queue.
    HidD_SetNumInputBuffers(h, kInputBuffers);
    return reinterpret_cast<Device*>(d);
}

// Makes sure the system is done with the transfer's buffer and OVERLAPPED record: a transfer
// still pending is cancelled, and either way its end is awaited. The wait returns at once for a
// transfer that ended before.
void retire(HANDLE h, Transfer& t) {
    if (!t.started) return;
    CancelIoEx(h, &t.overlapped);
    DWORD transferred;
    // The wait is on the transfer's event. Should that be gone already, the wait fails at once,
    // and the record itself still shows when the system has let go of it.
    if (!GetOverlappedResult(h, &t.overlapped, &transferred, TRUE)) {
        while (!HasOverlappedIoCompleted(&t.overlapped))
            Sleep(1);
    }
    t.started = false;
}

void closeDevice(Device* dp) {
    auto* d = reinterpret_cast<WinDevice*>(dp);
    retire(d->handle, d->read);
    retire(d->handle, d->write);
    CloseHandle(d->handle);
    delete d;
}

Event* createEvent() {
    // Auto-reset and unsignalled: a wait that returns an event has consumed its signal.
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!e) recordLastError("CreateEvent");
    return reinterpret_cast<Event*>(e);
}

void setEvent(Event* e) {
    SetEvent(eventHandle(e));
}

void destroyEvent(Event* e) {
    if (e) CloseHandle(eventHandle(e));
}

// Prepares the transfer's record for a new start; the system sets the event to unsignalled
// itself when the transfer begins.
OVERLAPPED* arm(Transfer& t, Event* done) {
    std::memset(&t.overlapped, 0, sizeof t.overlapped);
    t.overlapped.hEvent = eventHandle(done);
    return &t.overlapped;
}

void startRead(Device* dp, uint8_t* buffer, uint32_t length, Event* done) {
    auto* d = reinterpret_cast<WinDevice*>(dp);
    // Completed at once or pending, the system signals the record's event when the read ends.
    // The previous read has ended by now, so a read that fails to start leaves none to retire.
    d->read.started = ReadFile(d->handle, buffer, length, nullptr, arm(d->read, done)) ||
                      GetLastError() == ERROR_IO_PENDING;
    if (d->read.started) return;
    recordLastError("ReadFile");
    // Unplugged while no read was outstanding: this read ends at once with the error, so that
    // the core learns of it; later reads that cannot start are never signalled.
    if (t_failure.reason == FailReason::Gone && !d->goneReported) {
        d->goneReported = true;
        d->readStartFailed = true;
        d->readStartWhy = t_failure;
        SetEvent(eventHandle(done));
    }
}

bool startWrite(Device* dp, const uint8_t* buffer, uint32_t length, Event* done) {
    auto* d = reinterpret_cast<WinDevice*>(dp);
    d->write.started = WriteFile(d->handle, buffer, length, nullptr, arm(d->write, done)) ||
                       GetLastError() == ERROR_IO_PENDING;
    if (!d->write.started) recordLastError("WriteFile");
    return d->write.started;
}

int waitAny(Device*, Event* const* events, int count) {
    if (count <= 0 || count > MAXIMUM_WAIT_OBJECTS) return -1;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < count; ++i)
        handles[i] = eventHandle(events[i]);
    // The kernel signals overlapped completions by itself, so the device needs no service here.
    // With several events signalled the lowest index is returned, and only that one is reset.
    DWORD r = WaitForMultipleObjects(DWORD(count), handles, FALSE, INFINITE);
    if (r < WAIT_OBJECT_0 + DWORD(count)) return int(r - WAIT_OBJECT_0);
    return -1;
}

// ---- Threads --------------------------------------------------------------------------------

DWORD WINAPI threadMain(LPVOID param) {
    auto* t = static_cast<WinThread*>(param);
    t->entry(t->arg);
    return 0;
}

Thread* startThread(void (*entry)(void*), void* arg) {
    auto* t = new (std::nothrow) WinThread{nullptr, entry, arg};
    if (!t) return nullptr;
    // The new thread reads only entry and arg, which are in place before it starts. It starts
    // suspended, so that its entry runs at the new priority from the first instruction: set
    // after a running start, the priority raced the thread's first steps.
    t->handle = CreateThread(nullptr, 0, threadMain, t, CREATE_SUSPENDED, nullptr);
    if (!t->handle) {
        recordLastError("CreateThread");
        delete t;
        return nullptr;
    }
    // If the priority cannot be had, the thread keeps the one it started with.
    SetThreadPriority(t->handle, THREAD_PRIORITY_TIME_CRITICAL);
    if (ResumeThread(t->handle) == DWORD(-1)) {
        // It never ran a step, so nothing of it needs undoing.
        TerminateThread(t->handle, 0);
        CloseHandle(t->handle);
        delete t;
        return nullptr;
    }
    return reinterpret_cast<Thread*>(t);
}

void joinThread(Thread* tp) {
    auto* t = reinterpret_cast<WinThread*>(tp);
    WaitForSingleObject(t->handle, INFINITE);
    CloseHandle(t->handle);
    delete t;
}

// ---- Failures and signals -------------------------------------------------------------------

void lastFailure(Failure* out) {
    if (out) *out = t_failure;
}

bool readFailed(Device* dp, Failure* out) {
    auto* d = reinterpret_cast<WinDevice*>(dp);
    if (!d) return false;
    if (d->readStartFailed) {
        d->readStartFailed = false;
        if (out) *out = d->readStartWhy;
        return true;
    }
    if (!d->read.started) return false;
    // The read has ended (its event was taken), so this does not wait.
    DWORD transferred;
    if (GetOverlappedResult(d->handle, &d->read.overlapped, &transferred, FALSE)) return false;
    DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return false;
    if (reasonOf(error) == FailReason::Gone) d->goneReported = true;
    if (out) *out = makeFailure(reasonOf(error), int32_t(error), "ReadFile");
    return true;
}

// The application's signals are the events of platform/signal_object.h, shared with the
// simulated platform; only their creation records a failure here.
Signal* createSignal() {
    const char* call = "CreateEvent";
    Signal* s = os::createSignal(&call);
    if (!s) recordLastError(call);
    return s;
}

constexpr Backend kWin32Backend = {
    .name = "win32",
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
    .writeBlocksUntilDelivered = false,
    .lastWriteDelivered = nullptr,
    .waitAny = waitAny,
    .startThread = startThread,
    .joinThread = joinThread,
    .lastFailure = lastFailure,
    .readFailed = readFailed,
    .createSignal = createSignal,
    .raiseSignal = os::raiseSignal,
    .lowerSignal = os::lowerSignal,
    .hangUpSignal = os::hangUpSignal,
    .signalHandle = os::signalHandle,
    .destroySignal = os::destroySignal,
    .deviceNode = nullptr,  // Windows devices have paths only
};

}  // namespace

const Backend& win32Backend() {
    return kWin32Backend;
}

uintptr_t deviceHandle(Device* dp) {
    return dp ? reinterpret_cast<uintptr_t>(reinterpret_cast<WinDevice*>(dp)->handle) : 0;
}

}  // namespace talvo::platform
