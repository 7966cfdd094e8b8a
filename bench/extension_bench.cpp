// The extension calls: how soon a waiter learns of a frame, and what a batch take costs.
//
// Wake-up latency: the time from the moment the platform hands a report to the library (the
// simulated device's feedInput, which completes the reader's outstanding read) until a thread
// blocked in TALVO_ExWaitRx, or in poll() on the port's descriptor, returns. Reports are offered
// one at a time, 0.3 to 1.3 ms apart (so the waiter is asleep when each arrives), each with 21
// frames, as a busy bus fills them; the waiter clears the ring before the next one.
//
// Batch take: the receive ring is filled by the report handler's own path, then emptied by
// TALVO_ExTakeRx in batches of 256 and, for comparison, by TALVO_GetCANRxMsg frame by frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <poll.h>

#include "bench.h"
#include "frame/slots.h"
#include "talvo.h"
#include "talvo_config.h"
#include "talvo_ex.h"
#include "transport/packet.h"

namespace talvo::bench {
namespace {

constexpr double kWakeGoalUs = 50;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::vector<uint8_t> streamReport() {
    std::vector<uint8_t> r(512, 0);
    putHeader(r.data(), kStream, kStreamRxPort1, 21 * 24);
    for (int i = 0; i < 21; ++i) {
        wr32(r.data() + 6 + 24 * i, 0x100);
        wr32(r.data() + 6 + 24 * i + 4, 8);
    }
    return r;
}

struct Wakes {
    std::vector<double> total;   // hand-over to the waiter's return, us
    std::vector<double> reader;  // hand-over to the reader's stamp on the frame
    std::vector<double> waiter;  // the stamp to the waiter's return
};

// One sample per report: the waiter stamps its return, the feeder stamped the hand-over, and
// the frame carries the reader's stamp, which splits the path at the reader thread.
Wakes wakeLatencies(sim::VirtualDevice& dev, uint16_t d, int samples, bool usePoll) {
    const platform::Backend& os = platform::backend();
    std::atomic<int64_t> handedAt{0};
    std::atomic<int> done{0};
    std::atomic<bool> stop{false};
    Wakes w;
    std::vector<double>& us = w.total;
    us.reserve(size_t(samples));
    TALVO_ExHandle fd = -1;
    if (usePoll && TALVO_ExGetRxHandle(d, 1, &fd) != 0) return w;

    std::thread waiter([&] {
        while (!stop.load()) {
            if (usePoll) {
                pollfd p = {int(fd), POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
            } else {
                uint32_t reason = 0;
                TALVO_ExWaitRx(d, 1, 100, &reason, nullptr);
                if (reason != TALVO_ExWakeFrames) continue;
            }
            int64_t now = os.perfCounter();
            int64_t at = handedAt.load();
            TALVO_ExFrame f;
            f.size = sizeof f;
            uint32_t taken = 0;
            TALVO_ExTakeRx(d, 1, &f, 1, &taken);
            if (at && taken) {
                us.push_back(double(now - at) / 1000.0);
                w.reader.push_back(double(f.hostTimeNs - at) / 1000.0);
                w.waiter.push_back(double(now - f.hostTimeNs) / 1000.0);
            }
            TALVO_ClearCANRxBuf(d, 1);
            done.fetch_add(1);
        }
    });
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gapUs(300, 1300);
    const std::vector<uint8_t> report = streamReport();
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(gapUs(rng)));
        int before = done.load();
        handedAt.store(os.perfCounter());
        dev.feedInput(report.data(), report.size());
        // The next report only after this one was taken.
        for (int spin = 0; done.load() == before && spin < 200000; ++spin)
            std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    stop = true;
    waiter.join();
    return w;
}

}  // namespace

void runExtensions(const Options& o, std::vector<Figure>& out) {
    // A device with no module behind it: nothing but the reports fed here reaches the reader.
    sim::VirtualDevice& dev =
        sim::addDevice(sim::hidPath(config::kUsbVendorId, config::kUsbProductId, "7&e&0&0000"));
    dev.setSerial(u"E0");
    uint16_t d = 0;
    if (TALVO_ScanDevice() != 0 || TALVO_OpenDevice(&d, config::kUsbProductId, 0xE0) != 0) {
        std::fprintf(stderr, "talvo_bench: could not open the device for the extension figures\n");
        sim::reset();
        return;
    }
    const int samples = std::max(300, int(o.windowSeconds * 1000));
    const char* offered = "21-frame reports one at a time, 0.3-1.3 ms apart";

    Wakes wait = wakeLatencies(dev, d, samples, false);
    out.push_back({"ext.wake_wait_p50_us", "wake-up, ExWaitRx, p50", 1, percentile(wait.total, 0.5),
                   "us", kWakeGoalUs, LimitKind::Budget, offered});
    out.push_back({"ext.wake_wait_p99_us", "wake-up, ExWaitRx, p99", 1,
                   percentile(wait.total, 0.99), "us", kWakeGoalUs, LimitKind::Budget,
                   "goal: 50 us p99"});
    // The two halves: the platform waking the reader, the reader waking the waiter.
    out.push_back({"ext.wake_reader_p99_us", "  of which to the reader's stamp, p99", 1,
                   percentile(wait.reader, 0.99), "us", kWakeGoalUs, LimitKind::Budget,
                   "the platform's wake of the reader"});
    out.push_back({"ext.wake_waiter_p99_us", "  of which stamp to waiter, p99", 1,
                   percentile(wait.waiter, 0.99), "us", kWakeGoalUs, LimitKind::Budget,
                   "the library's wake of the waiter"});
    std::vector<double> polled = wakeLatencies(dev, d, samples, true).total;
    out.push_back({"ext.wake_poll_p50_us", "wake-up, poll on port handle, p50", 1,
                   percentile(polled, 0.5), "us", kWakeGoalUs, LimitKind::Budget, offered});
    out.push_back({"ext.wake_poll_p99_us", "wake-up, poll on port handle, p99", 1,
                   percentile(polled, 0.99), "us", kWakeGoalUs, LimitKind::Budget,
                   "goal: 50 us p99"});

    // Batch take against the 38-call take, per frame, over whole rings.
    using Clock = std::chrono::steady_clock;
    std::vector<TALVO_ExFrame> frames(256);
    frames[0].size = sizeof(TALVO_ExFrame);
    double batchNs = 0, singleNs = 0;
    uint64_t batchFrames = 0, singleFrames = 0;
    const int rounds = o.windowSeconds >= 1 ? 4 : 1;
    for (int round = 0; round < rounds; ++round) {
        fillReceiveRing(d);
        auto t0 = Clock::now();
        uint32_t taken = 0;
        do {
            TALVO_ExTakeRx(d, 1, frames.data(), 256, &taken);
            batchFrames += taken;
        } while (taken);
        batchNs +=
            double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());

        fillReceiveRing(d);
        uint8_t hi, ext, rtr, dlc, data[8];
        uint32_t id, t1, t2;
        t0 = Clock::now();
        while (TALVO_GetCANRxMsg(d, 1, &hi, &ext, &id, &rtr, &dlc, data, &t1, &t2) == 0)
            ++singleFrames;
        singleNs +=
            double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
    double perBatchFrame = batchFrames ? batchNs / double(batchFrames) : 0;
    double perSingleFrame = singleFrames ? singleNs / double(singleFrames) : 0;
    // The budget: one frame's share of the time at 168,000 frames/s.
    const double budgetNs = 1e9 / kRxFramesPerSecond;
    out.push_back({"ext.take_batch_ns_per_frame", "take, ExTakeRx batches of 256, per frame", 1,
                   perBatchFrame, "ns", budgetNs, LimitKind::Budget,
                   "a frame's time at 168,000 frames/s"});
    out.push_back({"ext.take_single_ns_per_frame", "take, GetCANRxMsg, per frame", 1,
                   perSingleFrame, "ns", budgetNs, LimitKind::Budget,
                   "a frame's time at 168,000 frames/s"});

    TALVO_CloseDevice(d);
    sim::reset();
    TALVO_ScanDevice();
}

}  // namespace talvo::bench
