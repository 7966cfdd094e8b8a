// The report channel: open and close, the reader and writer threads, send report.
#include "transport/channel.h"

#include <cmath>
#include <cstring>

#include "discovery/device_list.h"
#include "frame/slots.h"
#include "frame/status.h"
#include "stream/transmit.h"
#include "talvo.h"
#include "transport/exchange.h"

namespace talvo {
namespace {

constexpr double kReportSpacingSeconds = 0.001;
// Cycles that pass the spacing test without a write before the writer stops spinning.
constexpr uint32_t kSpinCycles = 1000;

enum WaitIndex { kReadDone = 0, kWriteDone = 1, kStop = 2 };

void readerThread(void* arg) {
    HidChannel& ch = *static_cast<HidChannel*>(arg);
    const platform::Backend& os = platform::backend();
    platform::Event* const events[3] = {ch.readEvent, ch.writeEvent, ch.stopEvent};

    std::memset(ch.readBuffer, 0, kReportSize);
    os.startRead(ch.device, ch.readBuffer, kReportSize, ch.readEvent);
    while (ch.running.load(std::memory_order_acquire) == 1) {
        switch (os.waitAny(ch.device, events, 3)) {
            case kReadDone:
                // Neither the byte count nor the status of the read matters: the buffer was
                // cleared before it started, so a read that ended without data hands over 512
                // zero bytes, whose kind 0 every handler ignores.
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
                ch.writeInFlight.store(false, std::memory_order_release);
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

void writerThread(void* arg) {
    HidChannel& ch = *static_cast<HidChannel*>(arg);
    const platform::Backend& os = platform::backend();
    bool spinning = false;
    uint32_t idleCycles = 0;

    while (ch.running.load(std::memory_order_acquire) == 1) {
        // Right after a write, sleep until the next report may go out rather than yield the
        // wait away; from then on yield between cycles, so that what the idle handler queues
        // goes out without a sleep's delay. Once a while has passed with nothing to write,
        // sleep 1 ms a cycle.
        double frequency = g_perfFrequency.load(std::memory_order_relaxed);
        if (spinning) {
            int64_t due = ch.lastSendTime + int64_t(std::ceil(frequency * kReportSpacingSeconds));
            if (os.perfCounter() < due)
                os.sleepUntil(due);
            else
                os.sleepMs(0);
            if (idleCycles > kSpinCycles) spinning = false;
        } else {
            os.sleepMs(1);
        }
        int64_t now = os.perfCounter();
        if (double(now - ch.lastSendTime) / frequency < kReportSpacingSeconds) continue;
        ++idleCycles;
        // One write at a time: the write record and its buffer are not reused, and no report
        // leaves the queue, until the write in progress has ended. Such cycles still count
        // towards the end of spinning, so a write that never ends cannot keep the thread busy.
        if (ch.writeInFlight.load(std::memory_order_acquire)) continue;

        std::unique_lock lock(ch.queueLock);
        ReportQueue& q = ch.queue;
        if (q.pending <= 0) {
            lock.unlock();
            // Unlocked first: the idle handler queues its report through sendReport.
            if (IdleHandler h = ch.idleHandler.load(std::memory_order_acquire)) h(ch.deviceNumber);
            continue;
        }
        // The report is copied out, so its queue buffer is free at once and the lock need not
        // be held while the write starts: a backend whose writes are synchronous would
        // otherwise keep every sender waiting for the transfer.
        std::memcpy(ch.writeBuffer, q.buffers[q.sendCount % kQueueDepth], kReportSize);
        ++q.sendCount;
        --q.pending;
        lock.unlock();
        spinning = true;
        idleCycles = 0;

        ch.writeInFlight.store(true, std::memory_order_relaxed);
        if (!os.startWrite(ch.device, ch.writeBuffer, kReportSize, ch.writeEvent)) {
            // The report is dropped, not retried; the put call reports the failure.
            ch.writeInFlight.store(false, std::memory_order_relaxed);
            ch.writeError.store(kErrWriteFailed, std::memory_order_relaxed);
        }
        // The spacing runs from the moment the write has been handed to the system, so that
        // whatever delayed this cycle or the start itself, the device never sees two reports
        // closer than 1 ms.
        ch.lastSendTime = os.perfCounter();
    }
}

// Releases what a partly done open created.
void undoOpen(HidChannel& ch, DeviceEntry* entry) {
    const platform::Backend& os = platform::backend();
    // The device first: a read the reader started may still be outstanding, and closing waits
    // for it by its event.
    os.closeDevice(ch.device);
    ch.device = nullptr;
    if (ch.stopEvent) os.destroyEvent(ch.stopEvent);
    if (ch.writeEvent) os.destroyEvent(ch.writeEvent);
    if (ch.readEvent) os.destroyEvent(ch.readEvent);
    ch.readEvent = ch.writeEvent = ch.stopEvent = nullptr;
    ch.running.store(0, std::memory_order_relaxed);
    entry->inUse = 0;
}

}  // namespace

uint32_t openChannel(uint16_t productId, uint32_t serialNumber, uint16_t* deviceNumber) {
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
    ch.readEvent = ch.writeEvent = ch.stopEvent = nullptr;
    ch.readerThread = ch.writerThread = nullptr;
    ch.deviceNumber = d;

    ch.device = os.openExclusive(entry->devicePath);
    if (!ch.device) return kErrDeviceNumber;
    entry->inUse = 1;
    ch.running.store(1, std::memory_order_relaxed);

    // A resource that cannot be had undoes the whole open: the slot stays closed and the entry
    // free, and the caller hears that the device could not be opened.
    ch.readEvent = os.createEvent();
    ch.writeEvent = ch.readEvent ? os.createEvent() : nullptr;
    ch.stopEvent = ch.writeEvent ? os.createEvent() : nullptr;
    if (!ch.stopEvent) {
        undoOpen(ch, entry);
        return kErrDeviceNumber;
    }
    ch.readerThread = os.startThread(readerThread, &ch);
    if (!ch.readerThread) {
        undoOpen(ch, entry);
        return kErrDeviceNumber;
    }
    ch.writerThread = os.startThread(writerThread, &ch);
    if (!ch.writerThread) {
        os.setEvent(ch.stopEvent);
        os.joinThread(ch.readerThread);
        ch.readerThread = nullptr;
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
    // before it starts another read or, while it waits, through the stop event. Clearing it
    // here rather than leaving that to the reader's stop case lets close end promptly however
    // fast input arrives. Nothing is closed before both have ended, so no report is handled
    // once close has returned.
    ch.running.store(0, std::memory_order_release);
    os.setEvent(ch.stopEvent);
    os.joinThread(ch.readerThread);
    os.joinThread(ch.writerThread);
    ch.readerThread = ch.writerThread = nullptr;
    os.closeDevice(ch.device);
    ch.device = nullptr;
    os.destroyEvent(ch.readEvent);
    os.destroyEvent(ch.writeEvent);
    os.destroyEvent(ch.stopEvent);
    ch.readEvent = ch.writeEvent = ch.stopEvent = nullptr;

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

    std::lock_guard lock(ch.queueLock);
    ReportQueue& q = ch.queue;
    if (q.pending + 1 > kQueueDepth) return kErrQueueFull;
    uint8_t* b = q.buffers[q.enqueueCount % kQueueDepth];
    std::memset(b, 0, kReportSize);
    if (length) std::memcpy(b + 1, data, length);
    ++q.enqueueCount;
    ++q.pending;
    return kOk;
}

void setHandlers(uint16_t d, ReportHandler report, IdleHandler idle) {
    g_channels[d].reportHandler.store(report, std::memory_order_release);
    g_channels[d].idleHandler.store(idle, std::memory_order_release);
}

}  // namespace talvo

extern "C" {

TALVO_API uint32_t TALVO_OpenDevice(uint16_t* deviceNumber, uint16_t productId,
                                    uint32_t serialNumber) {
    uint16_t d;
    if (uint32_t n = talvo::openChannel(productId, serialNumber, &d)) return talvo::toStatus(n);
    // Whatever an earlier opening of the slot left in its rings and mailbox is gone before the
    // handlers can reach them.
    talvo::resetSlotBuffers(d);
    talvo::setHandlers(d, talvo::handleReport, talvo::transmitPump);
    if (deviceNumber) *deviceNumber = d;
    return 0;
}

TALVO_API uint32_t TALVO_CloseDevice(uint16_t deviceNumber) {
    return talvo::toStatus(talvo::closeChannel(deviceNumber));
}

}  // extern "C"
