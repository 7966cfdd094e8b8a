// A thousand cycles of open, stream and close on each of eight modules: every cycle leaves
// nothing behind, so that a test bench that opens its adapters all day does not run out of
// descriptors, threads or memory.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "emulator/module.h"
#include "fixture.h"
#include "process_health.h"
#include "talvo_ex.h"

namespace talvo::test {
namespace {

class LifecycleTest : public SimTest {};

constexpr int kModules = 8;
constexpr int kCycles = 1000;

// One cycle: all eight open, frames out on both ports of each and back on the other, a burst
// from the module still arriving as the devices close.
void cycle(std::vector<std::unique_ptr<sim::AttachedModule>>& mods, int number) {
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    uint16_t d[kModules];
    for (int i = 0; i < kModules; ++i)
        ASSERT_EQ(TALVO_OpenDevice(&d[i], config::kUsbProductId, 0x1100u + uint32_t(i)), 0u)
            << "cycle " << number << ", module " << i;
    const uint8_t data[8] = {uint8_t(number), 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < kModules; ++i)
        for (uint8_t port = 1; port <= 2; ++port)
            for (int k = 0; k < 10; ++k)
                ASSERT_EQ(TALVO_SetCANTxMsg(d[i], port, 0, 0x300, 0, 8, data), 0u);
    for (int i = 0; i < kModules; ++i)
        for (uint8_t port = 1; port <= 2; ++port) {
            uint32_t n = 0;
            ASSERT_TRUE(waitUntil([&] {
                return TALVO_GetCANRxMsgCount(d[i], port, &n) == 0 && n == 10;
            })) << "cycle " << number << ", module " << i << " port " << int(port) << ": " << n;
        }
    for (int i = 0; i < kModules; ++i) {
        mods[size_t(i)]->module().streamFrames(1 + i % 2, 200);
        ASSERT_EQ(TALVO_SetCANTxMsg(d[i], 1, 0, 0x301, 0, 8, data), 0u);
        ASSERT_EQ(TALVO_CloseDevice(d[i]), 0u);
    }
}

TEST_F(LifecycleTest, AThousandOpenStreamCloseCyclesOnEightModulesLeaveNothingBehind) {
    std::vector<std::unique_ptr<sim::AttachedModule>> mods;
    for (int i = 0; i < kModules; ++i) {
        sim::VirtualDevice& dev = addModule(0x1100u + uint32_t(i));
        dev.setInputLimit(sim::kKernelInputReports);
        mods.push_back(std::make_unique<sim::AttachedModule>(dev));
        // The module's own list of what it was sent would grow with every cycle.
        mods.back()->module().setRecording(false);
        // Frames pass the module at once: no clock drives its bus here.
        mods.back()->module().setBusTiming(emu::BusTiming::Unlimited);
    }
    // The first cycles make what lives for the whole process: the device list, the rings'
    // pages, the allocator's arenas of the threads.
    for (int c = 0; c < 20; ++c) {
        cycle(mods, c);
        if (HasFatalFailure()) return;
    }
    for (auto& m : mods)
        m->device().clearWrites();
    int fds = countEntries("/proc/self/fd"), threads = countEntries("/proc/self/task");
    int simThreads = sim::runningThreads();
    long rss = rssKb();
    for (int c = 0; c < kCycles; ++c) {
        cycle(mods, c);
        if (HasFatalFailure()) return;
        // The platform keeps the written reports for tests that look at them; this one does not.
        for (auto& m : mods)
            m->device().clearWrites();
    }
    long grown = rssKb() - rss;
    std::printf(
        "%d cycles on %d modules: descriptors %d -> %d, threads %d -> %d, resident "
        "+%ld kB\n",
        kCycles, kModules, fds, countEntries("/proc/self/fd"), threads,
        countEntries("/proc/self/task"), grown);
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(sim::runningThreads(), simThreads);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep their own records of every thread that ever ran, and memory of the
    // library's is LeakSanitizer's to find.
    (void)grown;
#else
    EXPECT_LT(grown, 1024);
#endif
}

}  // namespace
}  // namespace talvo::test
