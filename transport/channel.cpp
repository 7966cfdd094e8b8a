// The report channel: its open and close, the reader and writer threads, send report.
#include "transport/channel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "discovery/device_list.h"
#include "extensions/hooks.h"
#include "frame/slots.h"
#include "frame/status.h"

namespace talvo {
namespace {

constexpr double kReportSpacingSeconds = 0.001;
// On a backend whose writes block until delivery, a write may start early by a part of the
// shortest write seen, once this many have been timed: until then the shortest is a poor guess
// of how quickly a write can arrive, and a write that beat it would arrive too soon.
constexpr uint32_t kTimedWritesBeforeEarlyStart = 64;
// Half the shortest write: the measured time of a write also holds what the call itself costs
// around the transfer, which varies (much more under Wine than on Linux), so the shortest seen
// overstates the shortest transfer; at three quarters, the simulated device under Wine saw a
// report 3 us early now and then.
constexpr int64_t kEarlyStartNumerator = 2;  // of 4 of the shortest write

enum WaitIndex { kReadDone = 0, kWriteDone = 1, kStop = 2 };

bool queueEmpty(HidChannel& ch) {
    LockGuard lock(ch.queueLock);
    return ch.queue.pending <= 0;
}

// Sleeps on the wake event while `stillNothing` holds. The flag goes up before the last look,
// so whatever makes work after that look finds it up and signals; a signal that comes while
// the writer is still awake leaves the event set, and costs one empty round later.
template <class Pred>
void sleepUntilWoken(HidChannel& ch, const platform::Backend& os, Pred stillNothing) {
    ch.writerAsleep.store(true, std::memory_order_seq_cst);
    if (stillNothing() && os.waitAny(nullptr, &ch.wakeEvent, 1) < 0)
        os.sleepMs(1);  // waiting is impossible: do not spin on it
    ch.writerAsleep.store(false, std::memory_order_relaxed);
}

void readerThread(void* arg) {
    HidChannel& ch = *static_cast<HidChannel*>(arg);
    const platform::Backend& os = platform::backend();
    platform::Event* const events[3] = {ch.readEvent, ch.writeEvent, ch.stopEvent};

    std::memset(ch.readBuffer, 0, kReportSize);
    os.startRead(ch.device, ch.readBuffer, kReportSize, ch.readEvent);
    while (ch.running.load(std::memory_order_acquire) == 1) {
        switch (os.waitAny(ch.device, events, 3)) {
            case kReadDone:
                // A read that ended in error is how an unplug shows: the extensions learn of it
                // here, whether or not a report handler is installed yet.
                exAfterRead(ch.deviceNumber);
                // Neither the byte count nor the status of the read matters to the handler: the
                // buffer was cleared before it started, so a read that ended without data hands
                // over 512 zero bytes, whose kind 0 every handler ignores.
                if (ReportHandler h = ch.reportHandler.load(std::memory_order_acquire))
                    h(ch.deviceNumber, ch.readBuffer + 1);
                // A read that completes at once always wins the wait over the stop event, so
                // under a flood of input close is seen here, before the next read starts, or
                // never.
                if (ch.running.load(std::memory_order_acquire) != 1) break;
                std::memset(ch.readBuffer, 0, kReportSize);
                os.startRead(ch.device, ch.readBuffer, kReportSize, ch.readEvent);
                break;
            case kWriteDone:
                ch.writeError.store(0, std::memory_order_relaxed);
                ch.writeInFlight.store(false, std::memory_order_seq_cst);
                wakeWriter(ch);
                break;
            case kStop:
                ch.running.store(0, std::memory_order_release);
                break;
            default:
                // Waiting is impossible: do not spin on it.
                os.sleepMs(1);
                break;
        }
    }
}

// The writer's own state: how short a write to this device can be, for the early start.
struct WriteTiming {
    bool blockingWrites;
    int64_t shortestWrite = INT64_MAX;
    uint32_t timedWrites = 0;
};

// When the next report may start. It may go out 1 ms after the latest one. Where a write blocks
// until delivery, the next write takes at least about as long as the shortest seen to arrive:
// it may start that much sooner (less a margin), so that a stream is not slowed by the write
// time of every report.
int64_t nextWriteDue(const HidChannel& ch, const WriteTiming& t) {
    double frequency = g_perfFrequency.load(std::memory_order_relaxed);
    int64_t due = ch.lastSendTime + int64_t(std::ceil(frequency * kReportSpacingSeconds));
    if (t.blockingWrites && t.timedWrites >= kTimedWritesBeforeEarlyStart)
        due -= t.shortestWrite * kEarlyStartNumerator / 4;
    return due;
}

// Takes the next queued report into the write buffer; false when the queue is empty. The report
// is copied out, so its queue buffer is free at once and the lock need not be held while the
// write runs: a backend whose writes block would otherwise keep every sender waiting for the
// transfer.
bool takeNextReport(HidChannel& ch) {
    LockGuard lock(ch.queueLock);
    ReportQueue& q = ch.queue;
    if (q.pending <= 0) return false;
    std::memcpy(ch.writeBuffer, q.buffers[q.sendCount % kQueueDepth], kReportSize);
    ++q.sendCount;
    --q.pending;
    return true;
}

// With the queue empty: asks the idle handler for a report (frames of the transmit rings), and
// sleeps until there is work when it has none. The handler runs unlocked: it queues its report
// through sendReport, and what it queues goes out in the next round, at once.
void waitForWork(HidChannel& ch, const platform::Backend& os) {
    if (IdleHandler h = ch.idleHandler.load(std::memory_order_acquire)) h(ch.deviceNumber);
    if (!queueEmpty(ch)) return;
    // Nothing to send: sleep until a report is queued or a frame stored, instead of asking the
    // idle handler again every millisecond. It is asked once more after the flag is up, for a
    // frame stored between its first look and the flag; and it is loaded again for that: a
    // handler installed (and a frame put) between the first load and the flag would otherwise
    // find the flag down, wake no one, and leave the frame waiting for the next put.
    sleepUntilWoken(ch, os, [&] {
        if (IdleHandler now = ch.idleHandler.load(std::memory_order_seq_cst)) now(ch.deviceNumber);
        return queueEmpty(ch);
    });
}

// Writes the report in the write buffer and notes when it was delivered, which the 1 ms spacing
// runs from: whatever delayed this round or the write itself, the device never sees two reports
// closer than 1 ms.
void writeReport(HidChannel& ch, const platform::Backend& os, WriteTiming& t) {
    ch.writeInFlight.store(true, std::memory_order_relaxed);
    int64_t started = os.perfCounter();
    bool ok = os.startWrite(ch.device, ch.writeBuffer, kReportSize, ch.writeEvent);
    int64_t returned = os.perfCounter();
    if (!ok) {
        // The report is dropped, not retried; the put call reports the failure.
        ch.writeInFlight.store(false, std::memory_order_relaxed);
        ch.writeError.store(kErrWriteFailed, std::memory_order_relaxed);
    } else if (t.blockingWrites) {
        // The backend's own reading of the delivery, where it has one, leaves out the signal
        // after it; never later than the call's return, so never too early.
        if (os.lastWriteDelivered)
            returned = std::clamp(os.lastWriteDelivered(), started, returned);
        t.shortestWrite = std::min(t.shortestWrite, returned - started);
        if (t.timedWrites < kTimedWritesBeforeEarlyStart) ++t.timedWrites;
    }
    exAfterWrite(ch.deviceNumber, ch.writeBuffer, ok);
    ch.lastSendTime = returned;
}

void writerThread(void* arg) {
    HidChannel& ch = *static_cast<HidChannel*>(arg);
    const platform::Backend& os = platform::backend();
    WriteTiming timing{os.writeBlocksUntilDelivered};

    while (ch.running.load(std::memory_order_acquire) == 1) {
        int64_t due = nextWriteDue(ch, timing);
        if (os.perfCounter() < due) {
            os.sleepUntil(due);
            continue;
        }
        // One write at a time: the write record and its buffer are not reused, and no report
        // leaves the queue, until the write in progress has ended; the reader wakes the writer
        // when it has.
        if (ch.writeInFlight.load(std::memory_order_seq_cst)) {
            sleepUntilWoken(ch, os,
                            [&] { return ch.writeInFlight.load(std::memory_order_seq_cst); });
            continue;
        }
        if (!takeNextReport(ch)) {
            waitForWork(ch, os);
            continue;
        }
        writeReport(ch, os, timing);
    }
}

// Ends the reader and waits for it. The running flag is cleared here rather than left to the
// reader's stop case: a read that completes at once always wins the reader's wait over the stop
// event, so under a flood of input only the flag, looked at before each new read, ends it.
void stopReader(HidChannel& ch, const platform::Backend& os) {
    ch.running.store(0, std::memory_order_release);
    os.setEvent(ch.stopEvent);
    os.joinThread(ch.readerThread);
    ch.readerThread = nullptr;
}

// Releases what a partly done open created.
void undoOpen(HidChannel& ch, DeviceEntry* entry) {
    const platform::Backend& os = platform::backend();
    // The device first: a read the reader started may still be outstanding, and closing waits
    // for it by its event.
    os.closeDevice(ch.device);
    ch.device = nullptr;
    if (ch.wakeEvent) os.destroyEvent(ch.wakeEvent);
    if (ch.stopEvent) os.destroyEvent(ch.stopEvent);
    if (ch.writeEvent) os.destroyEvent(ch.writeEvent);
    if (ch.readEvent) os.destroyEvent(ch.readEvent);
    ch.readEvent = ch.writeEvent = ch.stopEvent = ch.wakeEvent = nullptr;
    ch.running.store(0, std::memory_order_relaxed);
    entry->inUse = 0;
}

}  // namespace

uint32_t openChannel(uint16_t productId, uint32_t serialNumber, uint16_t* deviceNumber,
                     SlotPrepare prepare, SlotPrepare unprepare) {
    const platform::Backend& os = platform::backend();
    if (g_openDeviceCount.load(std::memory_order_relaxed) >= kSlotCount) return kErrTooManyOpen;
    DeviceEntry* entry = findDevice(productId, serialNumber);
    if (!entry) return kErrNotListed;
    uint16_t d = 0;
    while (d < kSlotCount && g_channels[d].open.load(std::memory_order_relaxed) == 1)
        ++d;
    if (d == kSlotCount) return kErrNotListed;
    if (entry->inUse == 1) return kErrModuleInUse;

    HidChannel& ch = g_channels[d];
    ch.device = nullptr;
    ch.productId = entry->productId;
    ch.serialNumber = entry->serialNumber;
    std::memset(&ch.queue, 0, sizeof ch.queue);
    ch.reportHandler.store(nullptr, std::memory_order_relaxed);
    ch.idleHandler.store(nullptr, std::memory_order_relaxed);
    ch.lastSendTime = os.perfCounter();
    ch.writeError.store(0, std::memory_order_relaxed);
    ch.writeInFlight.store(false, std::memory_order_relaxed);
    ch.writerAsleep.store(false, std::memory_order_relaxed);
    ch.readEvent = ch.writeEvent = ch.stopEvent = ch.wakeEvent = nullptr;
    ch.readerThread = ch.writerThread = nullptr;
    ch.deviceNumber = d;

    ch.device = os.openExclusive(entry->devicePath);
    exOpenResult(entry->devicePath, ch.device != nullptr);
    if (!ch.device) return kErrDeviceNumber;
    entry->inUse = 1;
    ch.running.store(1, std::memory_order_relaxed);

    // A resource that cannot be had undoes the whole open: the slot stays closed and the entry
    // free, and the caller hears that the device could not be opened.
    ch.readEvent = os.createEvent();
    ch.writeEvent = ch.readEvent ? os.createEvent() : nullptr;
    ch.stopEvent = ch.writeEvent ? os.createEvent() : nullptr;
    ch.wakeEvent = ch.stopEvent ? os.createEvent() : nullptr;
    if (!ch.wakeEvent) {
        undoOpen(ch, entry);
        return kErrDeviceNumber;
    }
    if (prepare) prepare(d);
    ch.readerThread = os.startThread(readerThread, &ch);
    ch.writerThread = ch.readerThread ? os.startThread(writerThread, &ch) : nullptr;
    if (!ch.writerThread) {
        if (ch.readerThread) stopReader(ch, os);
        if (unprepare) unprepare(d);
        undoOpen(ch, entry);
        return kErrDeviceNumber;
    }

    g_openDeviceCount.fetch_add(1, std::memory_order_relaxed);
    ch.open.store(1, std::memory_order_release);
    *deviceNumber = d;
    return kOk;
}

uint32_t closeChannel(uint16_t d) {
    if (d >= kSlotCount) return kErrDeviceNumber;
    HidChannel& ch = g_channels[d];
    if (ch.open.load(std::memory_order_acquire) != 1) return kErrNotOpen;
    const platform::Backend& os = platform::backend();

    // A later scan may have dropped the entry; then there is nothing to unmark.
    if (DeviceEntry* entry = findDevice(ch.productId, ch.serialNumber)) entry->inUse = 0;

    // Both threads end on the running flag: the writer sees it on its next cycle, the reader
    // before it starts another read or, while it waits, through the stop event. Nothing is
    // closed before both have ended, so no report is handled once close has returned.
    stopReader(ch, os);
    // The running flag is clear now; a writer asleep for want of work sees it once woken.
    os.setEvent(ch.wakeEvent);
    os.joinThread(ch.writerThread);
    ch.writerThread = nullptr;
    os.closeDevice(ch.device);
    ch.device = nullptr;
    os.destroyEvent(ch.readEvent);
    os.destroyEvent(ch.writeEvent);
    os.destroyEvent(ch.stopEvent);
    os.destroyEvent(ch.wakeEvent);
    ch.readEvent = ch.writeEvent = ch.stopEvent = ch.wakeEvent = nullptr;

    g_openDeviceCount.fetch_sub(1, std::memory_order_relaxed);
    ch.open.store(0, std::memory_order_release);
    ch.deviceNumber = 0;
    return kOk;
}

uint32_t sendReport(uint16_t d, const uint8_t* data, uint32_t length) {
    if (d >= kSlotCount) return kErrDeviceNumber;
    HidChannel& ch = g_channels[d];
    if (ch.open.load(std::memory_order_acquire) != 1) return kErrNotOpen;
    if (length > kReportDataSize) return kErrReportTooLong;

    {
        LockGuard lock(ch.queueLock);
        ReportQueue& q = ch.queue;
        if (q.pending + 1 > kQueueDepth) return kErrQueueFull;
        uint8_t* b = q.buffers[q.enqueueCount % kQueueDepth];
        std::memset(b, 0, kReportSize);
        if (length) std::memcpy(b + 1, data, length);
        ++q.enqueueCount;
        ++q.pending;
    }
    wakeWriter(ch);
    return kOk;
}

void setHandlers(uint16_t d, ReportHandler report, IdleHandler idle) {
    g_channels[d].reportHandler.store(report, std::memory_order_release);
    // Sequentially consistent with the writer's flag, as the wake-up below relies on: either
    // the writer's last look before it sleeps finds the handler, or this finds the writer asleep.
    g_channels[d].idleHandler.store(idle, std::memory_order_seq_cst);
    // Frames stored before the idle handler was in place are sent now.
    wakeWriter(g_channels[d]);
}

void wakeWriter(HidChannel& ch) {
    if (ch.writerAsleep.load(std::memory_order_seq_cst) &&
        ch.writerAsleep.exchange(false, std::memory_order_seq_cst))
        platform::backend().setEvent(ch.wakeEvent);
}

}  // namespace talvo
