// The platform contract: everything the portable core needs from an operating system.
//
// The core (frame, discovery, transport, stream, commands) includes no OS header. It reaches the
// system only through one Backend, a table of plain functions in the manner of a driver
// operations table. Each OS has one backend (platform/linux, platform/win32) and the tests and
// the emulated module have a simulated one (platform/sim). The backend in use is installed with
// platform::install() before the library's first call; the shared library's load hook installs
// the native one.
//
// Objects handed out by a backend (Enumeration, Probe, Device, Event, Thread) are opaque to the
// core and are released only through the matching backend call. Unless a call says otherwise it
// does not block, may be called from any thread, and never throws.
#pragma once

#include <atomic>
#include <cstdint>

namespace talvo::platform {

struct Enumeration;  // one pass over the HID interfaces that are present
struct Probe;        // a device opened shared, for identification only
struct Device;       // a device opened exclusively for asynchronous reads and writes
struct Event;        // auto-reset event, created unsignalled
struct Thread;       // a running thread that can be joined
struct Signal;       // a level-triggered object an application can wait on (see createSignal)

// Why a call failed. Every call that can fail records this for the thread it ran on; the
// core's return values and status codes do not depend on it, it only explains them.
enum class FailReason : uint8_t {
    None,
    NoAccess,  // permission denied
    Busy,      // held by another opener
    Gone,      // the device is no longer there
    Io,        // an I/O error on a device that is still there
    Resource,  // out of memory, descriptors or handles
    Other,
};

struct Failure {
    FailReason reason;
    int32_t osError;     // errno on Linux, GetLastError() on Windows; 0 when none applies
    uint32_t holderPid;  // Busy: the process holding the device, where the system tells; else 0
    const char* call;    // the system call that failed ("open", "flock", ...): a static string
    char node[64];       // the device node involved (Linux: "/dev/hidraw3"), or empty
};

enum class EnumStep {
    Interface,  // *path holds this interface's device path
    Skip,       // this index exists but its path cannot be had; go on with the next index
    End,        // no interface at this index or beyond
};

struct Backend {
    const char* name;

    // ---- Timing. Never fail. ----------------------------------------------------------------
    // High-resolution monotonic counter and its fixed frequency in counts per second.
    int64_t (*perfCounter)();
    int64_t (*perfFrequency)();
    // Millisecond tick count; wraps modulo 2^32, so differences are taken unsigned.
    uint32_t (*tickCount)();
    // Blocks for about ms milliseconds; 0 gives up the rest of the time slice and returns.
    void (*sleepMs)(uint32_t ms);
    // Returns once perfCounter() has reached `counter`, as soon after as the system allows, and
    // at once if it has already. Sleeps through most of the time and may give up time slices
    // for the last stretch, which the system's timer cannot hit; never returns earlier.
    void (*sleepUntil)(int64_t counter);

    // ---- Enumeration of HID interfaces. Runs on the caller's thread; may block briefly. -----
    // Starts a pass over the present HID interfaces. nullptr: enumeration cannot start.
    Enumeration* (*enumBegin)();
    // Interface number `index` (0, 1, 2, ... in enumeration order). On Interface, *path is a
    // NUL-terminated single-byte device path allocated with malloc that the caller frees; the
    // path stays the same for as long as the same attachment of a device is present. On Skip
    // and End, *path is left alone.
    EnumStep (*enumInterface)(Enumeration* e, uint32_t index, char** path);
    void (*enumEnd)(Enumeration* e);

    // Opens the device shared, for reading its identity. nullptr: the device is gone, or is
    // held exclusively by another opener.
    Probe* (*probeOpen)(const char* path);
    // The USB serial-number string as UTF-16 code units, NUL-terminated within the 256 units
    // of `serial`. false: the string cannot be read (the contents of `serial` are then
    // undefined).
    bool (*probeSerial)(Probe* p, char16_t serial[256]);
    // Usage page and usage of the device's top-level collection. false: cannot be read.
    bool (*probeCollection)(Probe* p, uint16_t* usagePage, uint16_t* usage);
    void (*probeClose)(Probe* p);

    // ---- The open device. ---------------------------------------------------------------------
    // Opens the device exclusively: while it is open, probeOpen and openExclusive of the same
    // device fail, in this process and in others. nullptr: cannot be opened.
    Device* (*openExclusive)(const char* path);
    // Cancels every transfer still outstanding on the device, waits until none of them can
    // touch its buffer any more, then closes the device. Blocks for that long. The events
    // handed to its transfers must still exist.
    void (*closeDevice)(Device* d);

    // An auto-reset event, unsignalled. nullptr: cannot be created.
    Event* (*createEvent)();
    void (*setEvent)(Event* e);
    void (*destroyEvent)(Event* e);

    // Starts reading one input report of `length` bytes into `buffer`: a report-ID byte of 0
    // followed by the report data. `done` is signalled when the read has ended, with data or
    // with an error (bytes not filled keep their contents). If the read cannot be started,
    // `done` is never signalled for it, with one exception: the first read that cannot start
    // because the device has gone ends at once, with an error, unless a read already ended
    // for that reason (so the core learns of an unplug that came between two reads). At most
    // one read is outstanding per device.
    void (*startRead)(Device* d, uint8_t* buffer, uint32_t length, Event* done);
    // Starts writing one output report of `length` bytes (report-ID byte first). false: the
    // write failed to start and `done` will not be signalled for it. true: `done` is signalled
    // when the write has ended, successfully or not. The buffer must stay untouched until
    // then. At most one write is outstanding per device. Whether the call returns before the
    // report has reached the device is the backend's kind, below.
    bool (*startWrite)(Device* d, const uint8_t* buffer, uint32_t length, Event* done);
    // The kind of startWrite. true: it blocks until the report has been delivered and then
    // signals `done` before it returns (hidraw: until the USB interrupt transfer has completed,
    // some 20-400 us; the simulated device: until its modelled write time has passed), so its
    // return marks the report's arrival. false: it only queues the transfer and returns at
    // once (Windows overlapped I/O); the report arrives some time before `done` is signalled.
    // The core paces reports 1 ms apart from the arrival where it knows it, else from the start.
    bool writeBlocksUntilDelivered;
    // Backends whose writes block only (else nullptr): the performance counter at which the
    // latest successful startWrite on the calling thread had its report delivered, read before
    // it signalled `done`. The core paces from it rather than from its own reading after the
    // call returned, which also holds the signal and whatever ran on the processor meanwhile:
    // the thread that `done` wakes often takes the processor from the writer first.
    int64_t (*lastWriteDelivered)();
    // Blocks, with no time-out, until one of the `count` events is signalled, resets it and
    // returns its index; when several are signalled the lowest index wins. The device is passed
    // so that a backend whose kernel does not signal completions by itself can serve the
    // outstanding read while it waits; nullptr waits on the events alone. Returns -1 if waiting
    // is impossible.
    int (*waitAny)(Device* d, Event* const* events, int count);

    // ---- Threads. -------------------------------------------------------------------------------
    // Starts `entry(arg)` on a new thread at the device threads' priority: time-critical on
    // Windows; on Linux the inherited scheduling, or SCHED_FIFO when realtimeWanted() (below).
    // A priority that cannot be had is left as it is. nullptr: no thread was started.
    Thread* (*startThread)(void (*entry)(void*), void* arg);
    // Blocks until the thread has ended, then releases it.
    void (*joinThread)(Thread* t);

    // ---- Failure reasons. ---------------------------------------------------------------------
    // May be null in a backend that records no reasons (the core then knows none).
    // The failure that the latest failing call of this backend on the calling thread recorded
    // (enumBegin, enumInterface giving Skip, probeOpen, probeSerial, probeCollection,
    // openExclusive, createEvent, createSignal, startWrite, startThread). Reason None when no
    // call has failed on this thread.
    void (*lastFailure)(Failure* out);
    // Called on the thread that took a read's `done`, once per read that ended: true when that
    // read ended with an error rather than data, with the reason in *out (Gone when the device
    // went). A read that cannot be started afterwards is not asked about.
    bool (*readFailed)(Device* d, Failure* out);

    // ---- Signals: waitable objects handed to applications. ------------------------------------
    // A signal is level-triggered and starts lowered. Its handle is what an application's event
    // loop waits on: on Linux a file descriptor that is readable (POLLIN) while the signal is
    // raised and reports a hang-up (POLLHUP) once hangUpSignal was called; on Windows a
    // manual-reset event that is set while raised, and for good after hangUpSignal (null in a
    // backend without them: the core then gives no handles). The caller
    // serialises the calls on one signal; each costs at most one system call, and raise and
    // lower cost nothing when the signal is already in that state. nullptr: cannot be made.
    Signal* (*createSignal)();
    void (*raiseSignal)(Signal* s);
    void (*lowerSignal)(Signal* s);
    // The end of the signal's life as a level: waiters wake and see an error state from now on.
    void (*hangUpSignal)(Signal* s);
    intptr_t (*signalHandle)(Signal* s);
    void (*destroySignal)(Signal* s);

    // ---- Device nodes. May be null in a backend whose devices have none (Windows). -----------
    // The device node that `path`, a path enumInterface gave, names (Linux: "/dev/hidraw3"),
    // NUL-terminated in `node`. false when the path names none. Reads no device.
    bool (*deviceNode)(const char* path, char node[64]);
};

// Installs the backend the core uses from now on. Call it before the library's first call and
// never while a device is open.
void install(const Backend* backend);
// The backend in use.
const Backend& backend();

// Whether the device threads started from now on should ask for real-time scheduling where the
// system gives it only on request (Linux: SCHED_FIFO). Off unless asked for, through this call
// or the environment (TALVO_REALTIME=1 on Linux); a real-time thread can starve its host on a
// small machine. Windows threads are time-critical either way.
// Inline, so that a backend linked without the core sees the same flag.
inline std::atomic<bool> g_realtimeWanted{false};
inline void setRealtimeWanted(bool on) {
    g_realtimeWanted.store(on, std::memory_order_relaxed);
}
inline bool realtimeWanted() {
    return g_realtimeWanted.load(std::memory_order_relaxed);
}

}  // namespace talvo::platform
