// The report channel of one device slot: the exclusively opened HID device, a queue of up to
// eight outgoing reports, a reader thread that hands every input report to the report handler,
// and a writer thread that writes queued reports so that they arrive at least 1 ms apart and
// asks the idle handler for more whenever the queue is empty. When neither has anything for
// it, the writer sleeps until a report is queued or a frame stored (wakeWriter). The channel
// knows nothing of what the reports carry.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/thread_safety.h"
#include "platform/platform.h"
#include "transport/packet.h"

namespace talvo {

// Runs on the reader thread, once per input report, with the 512 report data bytes.
using ReportHandler = void (*)(uint16_t deviceNumber, const uint8_t* reportData);
// Runs on the writer thread when the queue is empty and a report could be written.
using IdleHandler = void (*)(uint16_t deviceNumber);

constexpr int kQueueDepth = 8;

// Guarded by the channel's queue lock. Both counters wrap modulo 2^32, which keeps the buffer
// index right because 8 divides 2^32.
struct ReportQueue {
    uint8_t buffers[kQueueDepth][kReportSize];
    uint32_t enqueueCount;  // reports queued since the open
    uint32_t sendCount;     // reports taken for writing since the open
    int32_t pending;        // enqueueCount - sendCount, 0 to 8
};

struct HidChannel {
    std::atomic<uint8_t> open;
    uint16_t deviceNumber;
    platform::Device* device;
    uint16_t productId;
    uint32_t serialNumber;

    Mutex queueLock;
    ReportQueue queue GUARDED_BY(queueLock);

    std::atomic<ReportHandler> reportHandler;
    std::atomic<IdleHandler> idleHandler;
    std::atomic<int32_t> running;
    std::atomic<uint32_t> writeError;  // 0, or 6 after a write that failed to start
    // Set by the writer when a write starts, cleared by the reader when it completes. No write
    // starts and no report leaves the queue while it is set.
    std::atomic<bool> writeInFlight;
    // Performance counter the 1 ms spacing runs from (writer thread): when the latest report
    // arrived, on a backend whose writes block until delivery (its own reading of the delivery,
    // else the write's return); elsewhere the return of the call that started its write.
    int64_t lastSendTime;
    // Set by the writer just before it sleeps on wakeEvent for want of work or for the write in
    // flight; whoever then gives it some clears it and signals the event.
    std::atomic<bool> writerAsleep;

    platform::Event* readEvent;
    platform::Event* writeEvent;
    platform::Event* stopEvent;
    platform::Event* wakeEvent;  // the writer's
    platform::Thread* readerThread;
    platform::Thread* writerThread;

    // The report being written, copied out of the queue when its write starts so that its
    // queue buffer is free again at once; untouched until the write has completed.
    uint8_t writeBuffer[kReportSize];
    // The reader's buffer; an outstanding read fills it until the device is closed.
    uint8_t readBuffer[kReportSize];
};

// ---- Channel operations; each returns a bare library error number. ----------------------------

// Runs on the opening thread once the device is open, before the channel's threads start: what
// the reader may reach (the slot's buffers, the extensions' state, the handlers) is made ready
// here.
using SlotPrepare = void (*)(uint16_t deviceNumber);

// Opens the listed module with this product ID and serial number in the lowest free slot and
// starts its threads, with no handlers installed but those `prepare` installs. 0 and
// *deviceNumber, or 1, 2, 3, 0x0A. When a thread cannot start after `prepare` ran, `unprepare`
// runs once both threads are stopped, to put back what prepare changed beyond the slot.
uint32_t openChannel(uint16_t productId, uint32_t serialNumber, uint16_t* deviceNumber,
                     SlotPrepare prepare = nullptr, SlotPrepare unprepare = nullptr);
// Stops both threads, waits for their end, closes the device and frees the slot. 0, 1, 0x0B.
uint32_t closeChannel(uint16_t deviceNumber);
// Copies `length` bytes behind a report-ID byte of 0 into the next free queue buffer, zero-
// filled to 513 bytes. 0, 1, 5 (longer than 512), 7 (queue full), 0x0B. Never blocks on I/O.
uint32_t sendReport(uint16_t deviceNumber, const uint8_t* data, uint32_t length);

void setHandlers(uint16_t deviceNumber, ReportHandler report, IdleHandler idle);

// Wakes the channel's writer if it sleeps for want of work; call it after storing something the
// idle handler sends (send report calls it itself). An atomic load when the writer is awake.
void wakeWriter(HidChannel& ch);

}  // namespace talvo
