// The Linux backend.
//
// Devices are the hidraw nodes under /sys/class/hidraw; the device paths are made and read back
// by hidraw_text (see there for why they name the HID device and not only the node). hidraw has
// no asynchronous I/O, so the backend serves the contract's reads and writes like this:
//  - A write is done at once in startWrite (hidraw writes are synchronous), which then signals
//    its event. A write that fails makes startWrite return false.
//  - startRead only records the buffer. The read is done by waitAny, which polls the hidraw fd
//    along with the events while a read is outstanding, reads the report when one is there and
//    signals the read's event. The core's reader thread is the one that waits on that event.
//  - Events are eventfds: a counter that any signal sets and that a wait reads back to 0.
//
// Unplugging a device wakes poll() with POLLHUP|POLLERR, and read() fails with EIO once the
// reports still queued are gone; writes fail with ENODEV. The read outstanding then ends once,
// without data, and the fd is never polled again: it would report POLLHUP forever, and a reader
// that went on polling it would spin.
//
// The kernel makes no hidraw open exclusive, so exclusive opens take flock(LOCK_EX) on the node
// and probes take LOCK_SH: among openers that use this library, a held device cannot be probed
// or opened, in this process or in another. An exclusive open that meets only shared locks (a
// scan in another process, probing) tries again for a short while.
#include "platform/linux/hidraw.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "platform/failure.h"
#include "platform/linux/hid_descriptor.h"
#include "platform/linux/hidraw_text.h"
#include "platform/signal_object.h"

namespace talvo::platform {

struct Enumeration {
    struct Node {
        unsigned long number;
        char name[hidraw::kMaxNodeNameLength + 1];
    };
    int count;
    Node* nodes;  // in node-number order, so that indices mean the same through the pass
};

struct Probe {
    int fd;
    char hidName[hidraw::kMaxHidNameLength + 1];
};

struct Event {
    int fd;  // eventfd, non-blocking
};

struct Device {
    int fd = -1;
    // Wakes a waitAny that serves this device, so that it sees a read started or a close.
    int wakeFd = -1;

    std::mutex lock;  // guards the members below but `gone`
    std::condition_variable idle;
    int waiters = 0;  // waitAny calls serving the device
    bool closing = false;
    // The read outstanding, if readBuffer is set.
    uint8_t* readBuffer = nullptr;
    uint32_t readLength = 0;
    Event* readDone = nullptr;
    // The node hung up: no read on it ends any more, no write starts.
    std::atomic<bool> gone{false};
    // Set with `gone` when the read outstanding ended for it; readFailed reports and clears it.
    // goneWhy is written under `lock` before the flag, which the reader looks at unlocked once
    // per report.
    std::atomic<bool> readEndedInError{false};
    Failure goneWhy = {};
};

struct Thread {
    pthread_t handle;
    void (*entry)(void*);
    void* arg;
};

namespace {

constexpr int kMaxWaitEvents = 16;
// Realtime priority for the device threads, when asked for: above every time-shared thread,
// below the kernel's threaded interrupt handlers (priority 50), whose USB completions these
// threads wait for.
constexpr int kRealtimePriority = 49;

char g_sysRoot[256] = "/sys";
char g_devRoot[256] = "/dev";

thread_local bool t_realtime = false;
thread_local Failure t_failure = {};
// When the calling thread's latest write returned from the kernel, that is, was delivered.
thread_local int64_t t_lastWriteDelivered = 0;

// ---- Failure reasons ---------------------------------------------------------------------------

FailReason reasonOfErrno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
            return FailReason::NoAccess;
        case EBUSY:
        case EWOULDBLOCK:
            return FailReason::Busy;
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ESHUTDOWN:
            return FailReason::Gone;
        case EIO:
        case EPIPE:
        case EPROTO:
            return FailReason::Io;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
        case ENOSPC:
            return FailReason::Resource;
        default:
            return FailReason::Other;
    }
}

// Records why the calling thread's latest call failed.
void recordFailure(FailReason reason, int error, const char* call, const char* node = nullptr,
                   uint32_t holderPid = 0) {
    t_failure = makeFailure(reason, error, call, node, holderPid);
}

void recordErrno(const char* call, const char* node = nullptr) {
    int error = errno;
    recordFailure(reasonOfErrno(error), error, call, node);
}

// ---- Files -------------------------------------------------------------------------------------

// Reads a whole small file into buf, NUL-terminated. Returns the byte count, or -1.
ssize_t readFile(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t total = 0;
    while (total + 1 < size) {
        ssize_t n = read(fd, buf + total, size - 1 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0) break;
        total += size_t(n);
    }
    close(fd);
    buf[total] = '\0';
    return ssize_t(total);
}

// The name of the HID device that node `node` belongs to: the last part of its device link.
bool hidNameOfNode(const char* node, char* out, size_t size) {
    char link[512], target[512];
    std::snprintf(link, sizeof link, "%s/class/hidraw/%s/device", g_sysRoot, node);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    const char* base = std::strrchr(target, '/');
    base = base ? base + 1 : target;
    if (std::strlen(base) + 1 > size) return false;
    std::strcpy(out, base);
    return true;
}

bool readHidUevent(const char* hidName, const char* key, char* out, size_t size) {
    char path[512], text[4096];
    std::snprintf(path, sizeof path, "%s/bus/hid/devices/%s/uevent", g_sysRoot, hidName);
    ssize_t n = readFile(path, text, sizeof text);
    return n >= 0 && hidraw::ueventValue(text, size_t(n), key, out, size);
}

// true when fd is the node that sysfs lists as `parts.nodeName` and that node still belongs to
// the HID device the path names. Checked after the open, so an attachment that went and a
// newcomer that took over its node name are never mistaken for each other.
bool isNodeOf(int fd, const hidraw::DevicePath& parts) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    char path[512], text[64];
    std::snprintf(path, sizeof path, "%s/class/hidraw/%s/dev", g_sysRoot, parts.nodeName);
    unsigned maj, min;
    if (readFile(path, text, sizeof text) <= 0 || std::sscanf(text, "%u:%u", &maj, &min) != 2)
        return false;
    if (major(st.st_rdev) != maj || minor(st.st_rdev) != min) return false;
    char hidName[hidraw::kMaxHidNameLength + 1];
    return hidNameOfNode(parts.nodeName, hidName, sizeof hidName) &&
           std::strcmp(hidName, parts.hidName) == 0;
}

// Who holds flocks on the file open as fd, from /proc/locks: the process holding an exclusive
// one (or else a shared one), 0 when the file names none. Its lines read "1: FLOCK  ADVISORY
// WRITE 4242 00:05:1234 0 EOF": the device of the file system (major and minor in hex) and the
// inode identify the file; WRITE is an exclusive lock, READ a shared one.
struct FlockHolders {
    uint32_t pid = 0;
    bool exclusive = false;  // pid holds an exclusive lock
    bool known = false;      // /proc/locks could be read
};

FlockHolders flockHolders(int fd) {
    FlockHolders h;
    struct stat st;
    if (fstat(fd, &st) != 0) return h;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return h;
    h.known = true;
    char line[256];
    while (!h.exclusive && std::fgets(line, sizeof line, locks)) {
        char kind[16], mode[16];
        unsigned pid, maj, min;
        unsigned long long inode;
        // A "->" marks a waiter, not a holder; such lines do not parse as this pattern.
        if (std::sscanf(line, "%*[0-9]: %15s %*s %15s %u %x:%x:%llu", kind, mode, &pid, &maj, &min,
                        &inode) == 6 &&
            std::strcmp(kind, "FLOCK") == 0 && inode == st.st_ino && maj == major(st.st_dev) &&
            min == minor(st.st_dev) && pid != 0) {
            const bool exclusive = std::strcmp(mode, "WRITE") == 0;
            if (exclusive || h.pid == 0) {
                h.pid = pid;
                h.exclusive = exclusive;
            }
        }
    }
    std::fclose(locks);
    return h;
}

// How long an exclusive open waits for shared locks to go: those are the probes of a scan in
// another process, which hold them for milliseconds; an exclusive holder is not waited for.
constexpr int kProbeWaitMs = 250;
constexpr int kProbeRetryMs = 2;

// Opens the node a device path names and takes the lock `lockType` on it. -1 when the path is
// not ours, the attachment has gone, access is denied or another opener holds a conflicting lock.
int openNode(const char* path, int lockType, hidraw::DevicePath* parts) {
    if (!path || !hidraw::parseDevicePath(path, parts)) {
        recordFailure(FailReason::Other, EINVAL, "parse");
        return -1;
    }
    char node[512];
    std::snprintf(node, sizeof node, "%s/%s", g_devRoot, parts->nodeName);
    // Non-blocking: reads are made only when poll() says a report is there, and must not hang
    // when another opener took it first. hidraw writes are synchronous either way.
    int fd = open(node, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        recordErrno("open", node);
        return -1;
    }
    if (!isNodeOf(fd, *parts)) {
        // The node now belongs to another attachment, or to none: the one named has gone.
        recordFailure(FailReason::Gone, 0, "stat", node);
        close(fd);
        return -1;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, lockType | LOCK_NB) == 0) return fd;
        const int error = errno;
        FlockHolders holders;
        if (error == EWOULDBLOCK) holders = flockHolders(fd);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waitedMs =
            long(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        // Only probes hold it (or they just let go): try again for a while.
        if (error == EWOULDBLOCK && lockType == LOCK_EX && holders.known && !holders.exclusive &&
            waitedMs < kProbeWaitMs) {
            timespec pause{0, kProbeRetryMs * 1000000L};
            nanosleep(&pause, nullptr);
            continue;
        }
        recordFailure(reasonOfErrno(error), error, "flock", node, holders.pid);
        close(fd);
        return -1;
    }
}

// ---- Events ------------------------------------------------------------------------------------

void signal(Event* e) {
    const uint64_t one = 1;
    ssize_t n;
    do
        n = write(e->fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
}

// Resets the event; true if it was signalled.
bool take(Event* e) {
    uint64_t value;
    ssize_t n;
    do
        n = read(e->fd, &value, sizeof value);
    while (n < 0 && errno == EINTR);
    return n == sizeof value;
}

void drain(int fd) {
    uint64_t value;
    while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

void kick(Device* d) {
    const uint64_t one = 1;
    while (write(d->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// ---- Timing ------------------------------------------------------------------------------------

int64_t perfCounter() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t perfFrequency() {
    return 1000000000;
}

uint32_t tickCount() {
    return uint32_t(perfCounter() / 1000000);
}

void sleepMs(uint32_t ms) {
    if (ms == 0) {
        // A realtime thread that yields gives the processor only to other realtime threads; a
        // microsecond's sleep lets every thread have it, and costs the caller no more than a
        // few microseconds (realtime sleeps have no timer slack).
        if (t_realtime) {
            timespec tiny = {0, 1000};
            nanosleep(&tiny, nullptr);
        } else {
            sched_yield();
        }
        return;
    }
    timespec left = {time_t(ms / 1000), long(ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ---- Enumeration -------------------------------------------------------------------------------

Enumeration* enumBegin() {
    char dirPath[512];
    std::snprintf(dirPath, sizeof dirPath, "%s/class/hidraw", g_sysRoot);
    auto* e = static_cast<Enumeration*>(std::calloc(1, sizeof(Enumeration)));
    if (!e) return nullptr;
    DIR* dir = opendir(dirPath);
    if (!dir) {
        // No hidraw class at all is a system without HID devices, not a failure.
        if (errno == ENOENT) return e;
        recordErrno("opendir", dirPath);
        std::free(e);
        return nullptr;
    }
    int capacity = 0;
    while (dirent* entry = readdir(dir)) {
        if (!hidraw::isNodeName(entry->d_name)) continue;
        if (e->count == capacity) {
            int grown = capacity ? capacity * 2 : 16;
            void* more = std::realloc(e->nodes, size_t(grown) * sizeof *e->nodes);
            if (!more) {
                closedir(dir);
                std::free(e->nodes);
                std::free(e);
                return nullptr;
            }
            e->nodes = static_cast<Enumeration::Node*>(more);
            capacity = grown;
        }
        Enumeration::Node& node = e->nodes[e->count++];
        node.number = std::strtoul(entry->d_name + 6, nullptr, 10);
        std::strcpy(node.name, entry->d_name);
    }
    closedir(dir);
    std::sort(
        e->nodes, e->nodes + e->count,
        [](const Enumeration::Node& a, const Enumeration::Node& b) { return a.number < b.number; });
    return e;
}

EnumStep enumInterface(Enumeration* e, uint32_t index, char** path) {
    if (!e || index >= uint32_t(e->count)) return EnumStep::End;
    const char* node = e->nodes[index].name;
    char hidName[hidraw::kMaxHidNameLength + 1];
    char hidId[64];
    uint16_t bus, vendorId, productId;
    hidraw::HidName parsedName;
    // A node that went since the pass began, or whose identity cannot be read, is passed over.
    if (!hidNameOfNode(node, hidName, sizeof hidName) ||
        !hidraw::parseHidName(hidName, &parsedName) ||
        !readHidUevent(hidName, "HID_ID", hidId, sizeof hidId) ||
        !hidraw::parseHidId(hidId, &bus, &vendorId, &productId) ||
        vendorId != parsedName.vendorId || productId != parsedName.productId) {
        recordFailure(FailReason::Gone, 0, "sysfs", node);
        return EnumStep::Skip;
    }
    char* made = hidraw::makeDevicePath(vendorId, productId, hidName, node);
    if (!made) return EnumStep::Skip;
    *path = made;
    return EnumStep::Interface;
}

void enumEnd(Enumeration* e) {
    if (!e) return;
    std::free(e->nodes);
    std::free(e);
}

// ---- Probes ------------------------------------------------------------------------------------

Probe* probeOpen(const char* path) {
    hidraw::DevicePath parts;
    int fd = openNode(path, LOCK_SH, &parts);
    if (fd < 0) return nullptr;
    auto* p = new (std::nothrow) Probe;
    if (!p) {
        close(fd);
        return nullptr;
    }
    p->fd = fd;
    std::strcpy(p->hidName, parts.hidName);
    return p;
}

bool probeSerial(Probe* p, char16_t serial[256]) {
    if (!p) return false;
    // The HID device's uniq string: the USB serial-number string, which the kernel keeps as
    // UTF-8. uevent first; the ioctl where sysfs cannot be read.
    char text[257] = {};
    if (!readHidUevent(p->hidName, "HID_UNIQ", text, sizeof text)) {
        // The ioctl cuts a long string without a NUL: the buffer keeps one byte spare.
        if (ioctl(p->fd, HIDIOCGRAWUNIQ(sizeof text - 1), text) < 0) {
            recordErrno("HIDIOCGRAWUNIQ");
            return false;
        }
        text[sizeof text - 1] = '\0';
    }
    hidraw::utf8ToUtf16(text, std::strlen(text), serial, 256);
    return true;
}

bool probeCollection(Probe* p, uint16_t* usagePage, uint16_t* usage) {
    if (!p) return false;
    static_assert(hid::kMaxDescriptorSize == HID_MAX_DESCRIPTOR_SIZE);
    uint8_t descriptor[HID_MAX_DESCRIPTOR_SIZE + 1];
    char path[512];
    std::snprintf(path, sizeof path, "%s/bus/hid/devices/%s/report_descriptor", g_sysRoot,
                  p->hidName);
    ssize_t size = readFile(path, reinterpret_cast<char*>(descriptor), sizeof descriptor);
    if (size < 0) {
        int descriptorSize = 0;
        if (ioctl(p->fd, HIDIOCGRDESCSIZE, &descriptorSize) < 0 || descriptorSize < 0 ||
            descriptorSize > HID_MAX_DESCRIPTOR_SIZE) {
            recordErrno("HIDIOCGRDESCSIZE");
            return false;
        }
        hidraw_report_descriptor rd = {};
        rd.size = uint32_t(descriptorSize);
        if (ioctl(p->fd, HIDIOCGRDESC, &rd) < 0) {
            recordErrno("HIDIOCGRDESC");
            return false;
        }
        std::memcpy(descriptor, rd.value, rd.size);
        size = descriptorSize;
    }
    return hid::firstTopLevelCollection(descriptor, size_t(size), usagePage, usage);
}

void probeClose(Probe* p) {
    if (!p) return;
    close(p->fd);
    delete p;
}

// ---- Open devices ------------------------------------------------------------------------------

Device* openExclusive(const char* path) {
    hidraw::DevicePath parts;
    int fd = openNode(path, LOCK_EX, &parts);
    if (fd < 0) return nullptr;
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) recordErrno("eventfd");
    auto* d = wakeFd >= 0 ? new (std::nothrow) Device : nullptr;
    if (wakeFd >= 0 && !d) recordFailure(FailReason::Resource, ENOMEM, "new");
    if (!d) {
        if (wakeFd >= 0) close(wakeFd);
        close(fd);
        return nullptr;
    }
    d->fd = fd;
    d->wakeFd = wakeFd;
    return d;
}

void closeDevice(Device* d) {
    if (!d) return;
    {
        std::unique_lock<std::mutex> g(d->lock);
        d->closing = true;
        // Reads are made only inside waitAny, under the lock: once the waiters are gone, nothing
        // touches the buffer of the read outstanding, which is dropped unsignalled.
        d->readBuffer = nullptr;
        if (d->waiters > 0) kick(d);
        d->idle.wait(g, [d] { return d->waiters == 0; });
    }
    close(d->fd);  // releases the flock
    close(d->wakeFd);
    delete d;
}

Event* createEvent() {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        recordErrno("eventfd");
        return nullptr;
    }
    auto* e = new (std::nothrow) Event{fd};
    if (!e) close(fd);
    return e;
}

void setEvent(Event* e) {
    if (e) signal(e);
}

void destroyEvent(Event* e) {
    if (!e) return;
    close(e->fd);
    delete e;
}

void startRead(Device* d, uint8_t* buffer, uint32_t length, Event* done) {
    // Room for the report-ID byte and at least one data byte, or the read is not started.
    if (!d || !buffer || length < 2 || !done) return;
    std::lock_guard<std::mutex> g(d->lock);
    // On a node that hung up, the read never ends: it would end at once, over and over.
    if (d->closing || d->gone.load() || d->readBuffer) return;
    d->readBuffer = buffer;
    d->readLength = length;
    d->readDone = done;
    if (d->waiters > 0) kick(d);
}

bool startWrite(Device* d, const uint8_t* buffer, uint32_t length, Event* done) {
    if (!d || !buffer || !done) return false;
    if (d->gone.load()) {
        recordFailure(FailReason::Gone, ENODEV, "write");
        return false;
    }
    ssize_t n;
    do
        n = write(d->fd, buffer, length);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(length)) {
        if (n < 0)
            recordErrno("write");
        else
            recordFailure(FailReason::Io, 0, "write");
        return false;
    }
    t_lastWriteDelivered = perfCounter();
    signal(done);
    return true;
}

int64_t lastWriteDelivered() {
    return t_lastWriteDelivered;
}

// Ends the read outstanding (the caller holds d->lock).
void endRead(Device* d) {
    Event* done = d->readDone;
    d->readBuffer = nullptr;
    d->readDone = nullptr;
    signal(done);
}

// The node polled ready with `revents`: reads the report, or finds that the node hung up.
void serveRead(Device* d, short revents) {
    std::lock_guard<std::mutex> g(d->lock);
    if (!d->readBuffer || d->closing) return;
    ssize_t n;
    do
        n = read(d->fd, d->readBuffer + 1, d->readLength - 1);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        d->readBuffer[0] = 0;  // hidraw gives the data of unnumbered reports without the ID
        endRead(d);
        return;
    }
    // Nothing there after all (another opener of the node took it): wait on.
    if (n < 0 && errno == EAGAIN && !(revents & (POLLHUP | POLLERR))) return;
    // EIO, ENODEV, end of file or a hang-up with nothing queued: the device is gone.
    int error = n < 0 ? errno : 0;
    d->goneWhy = makeFailure(FailReason::Gone, error ? error : ENODEV, n < 0 ? "read" : "poll");
    d->readEndedInError.store(true, std::memory_order_release);
    d->gone.store(true);
    endRead(d);
}

void detach(Device* d) {
    if (!d) return;
    std::lock_guard<std::mutex> g(d->lock);
    if (--d->waiters == 0) d->idle.notify_all();
}

int waitAny(Device* d, Event* const* events, int count) {
    if (!events || count <= 0 || count > kMaxWaitEvents) return -1;
    for (int i = 0; i < count; ++i)
        if (!events[i]) return -1;
    if (d) {
        std::lock_guard<std::mutex> g(d->lock);
        if (d->closing)
            d = nullptr;
        else
            ++d->waiters;
    }

    pollfd fds[kMaxWaitEvents + 2];
    int result = -1;
    for (;;) {
        // Lowest index first; taking an event resets it, and only the one returned is taken.
        int signalled = -1;
        for (int i = 0; i < count && signalled < 0; ++i)
            if (take(events[i])) signalled = i;
        if (signalled >= 0) {
            result = signalled;
            break;
        }

        int n = 0;
        for (int i = 0; i < count; ++i)
            fds[n++] = {events[i]->fd, POLLIN, 0};
        int wakeAt = -1, nodeAt = -1;
        if (d) {
            fds[wakeAt = n++] = {d->wakeFd, POLLIN, 0};
            std::lock_guard<std::mutex> g(d->lock);
            if (d->readBuffer && !d->gone.load()) fds[nodeAt = n++] = {d->fd, POLLIN, 0};
        }
        if (poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool invalid = false;
        for (int i = 0; i < n; ++i)
            invalid |= (fds[i].revents & POLLNVAL) != 0;
        if (invalid) break;  // an event was destroyed under the wait
        if (wakeAt >= 0 && fds[wakeAt].revents) drain(d->wakeFd);
        if (nodeAt >= 0 && fds[nodeAt].revents) serveRead(d, fds[nodeAt].revents);
        if (d) {
            bool closing;
            {
                std::lock_guard<std::mutex> g(d->lock);
                closing = d->closing;
            }
            if (closing) {
                detach(d);
                d = nullptr;
            }
        }
    }
    detach(d);
    return result;
}

// ---- Threads -----------------------------------------------------------------------------------

void askRealtime() {
    int priority = std::min(kRealtimePriority, sched_get_priority_max(SCHED_FIFO));
    sched_param param = {};
    param.sched_priority = priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
        t_realtime = true;
        return;
    }
    // Unprivileged processes may still have a realtime allowance (RLIMIT_RTPRIO).
    rlimit limit;
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur < rlim_t(priority)) {
        param.sched_priority = int(limit.rlim_cur);
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) t_realtime = true;
    }
    // Otherwise the thread keeps the scheduling it inherited.
}

// Real-time scheduling only on request: threads that poll at 1 ms with SCHED_FIFO can starve
// everything else on a small machine, and the library keeps its pace without it.
bool realtimeAsked() {
    if (realtimeWanted()) return true;
    const char* v = std::getenv("TALVO_REALTIME");
    return v && std::strcmp(v, "1") == 0;
}

void* threadMain(void* arg) {
    auto* t = static_cast<Thread*>(arg);
    if (realtimeAsked()) askRealtime();
    t->entry(t->arg);
    return nullptr;
}

Thread* startThread(void (*entry)(void*), void* arg) {
    if (!entry) return nullptr;
    auto* t = new (std::nothrow) Thread;
    if (!t) return nullptr;
    t->entry = entry;
    t->arg = arg;
    if (int error = pthread_create(&t->handle, nullptr, threadMain, t); error != 0) {
        recordFailure(reasonOfErrno(error), error, "pthread_create");
        delete t;
        return nullptr;
    }
    return t;
}

// A timed sleep of a time-shared thread ends up to its timer slack (50 us by default, cut to
// 1 us here for the thread that paces) and a wake-up late; a realtime thread has no slack. The
// sleep stops this far ahead, and the rest is yielded, except for the last stretch: a yield
// there hands the processor to whatever else is ready on it, and the target passes meanwhile.
void sleepUntil(int64_t counter) {
    thread_local const bool tightSlack = prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL) == 0;
    (void)tightSlack;
    const int64_t margin = t_realtime ? 20000 : 50000;
    constexpr int64_t kSpinNs = 20000;
    if (counter - perfCounter() > margin) {
        int64_t wake = counter - margin;
        timespec at = {time_t(wake / 1000000000), long(wake % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
        }
    }
    for (int64_t now; (now = perfCounter()) < counter;)
        if (counter - now > kSpinNs) sleepMs(0);
}

void joinThread(Thread* t) {
    if (!t) return;
    pthread_join(t->handle, nullptr);
    delete t;
}

// ---- Failures and signals ----------------------------------------------------------------------

void lastFailure(Failure* out) {
    if (out) *out = t_failure;
}

bool readFailed(Device* d, Failure* out) {
    if (!d || !d->readEndedInError.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> g(d->lock);
    d->readEndedInError.store(false, std::memory_order_relaxed);
    if (out) *out = d->goneWhy;
    return true;
}

// The application's signals are the pipes of platform/signal_object.h, shared with the
// simulated platform; only their creation records a failure here.
Signal* createSignal() {
    const char* call = "pipe2";
    Signal* s = os::createSignal(&call);
    if (!s) recordErrno(call);
    return s;
}

bool deviceNode(const char* path, char node[64]) {
    hidraw::DevicePath parts;
    if (!path || !hidraw::parseDevicePath(path, &parts)) return false;
    // Named as the failures name it, cut where they are cut (63 characters).
    return std::snprintf(node, 64, "%s/%s", g_devRoot, parts.nodeName) > 0;
}

constexpr Backend kHidrawBackend = {
    .name = "hidraw",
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
    .raiseSignal = os::raiseSignal,
    .lowerSignal = os::lowerSignal,
    .hangUpSignal = os::hangUpSignal,
    .signalHandle = os::signalHandle,
    .destroySignal = os::destroySignal,
    .deviceNode = deviceNode,
};

}  // namespace

const Backend& hidrawBackend() {
    return kHidrawBackend;
}

void setHidrawRoots(const char* sysRoot, const char* devRoot) {
    std::snprintf(g_sysRoot, sizeof g_sysRoot, "%s", sysRoot ? sysRoot : "/sys");
    std::snprintf(g_devRoot, sizeof g_devRoot, "%s", devRoot ? devRoot : "/dev");
}

}  // namespace talvo::platform
