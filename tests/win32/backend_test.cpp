// The Windows backend against the system's own HID stack. Under Wine the system has a virtual
// HID mouse and keyboard of its own (vendor 845e, products 0001 and 0002, serial "0000"), which
// stand in for a device here: they are enumerated, probed, opened and read like any other.
#include <windows.h>

extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/win32.h"
#include "wine_devices.h"

namespace talvo::platform {
namespace {

const Backend& os() {
    return win32Backend();
}

using test::underWine;
using test::wineDevicesListed;

std::vector<std::string> enumeratePaths() {
    std::vector<std::string> paths;
    Enumeration* e = os().enumBegin();
    if (!e) return paths;
    for (uint32_t i = 0;; ++i) {
        char* path = nullptr;
        EnumStep step = os().enumInterface(e, i, &path);
        if (step == EnumStep::End) break;
        if (step == EnumStep::Interface) {
            paths.emplace_back(path);
            std::free(path);
        }
    }
    os().enumEnd(e);
    return paths;
}

std::string lower(std::string s) {
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The path of the present HID interface whose vendor and product digits are `ids`
// (e.g. "vid_845e&pid_0002"), or an empty string.
std::string findPath(const char* ids) {
    for (const std::string& p : enumeratePaths())
        if (lower(p).find(ids) != std::string::npos) return p;
    return {};
}

// Sets `e` after `ms` milliseconds from a thread of its own, unless it is destroyed first: the
// second event of a wait that shows whether the first one has been signalled by then.
class Alarm {
  public:
    Alarm(Event* e, uint32_t ms)
        : thread_([this, e, ms] {
              std::unique_lock lk(lock_);
              if (!cancel_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return off_; }))
                  os().setEvent(e);
          }) {}
    ~Alarm() {
        {
            std::lock_guard lk(lock_);
            off_ = true;
        }
        cancel_.notify_one();
        thread_.join();
    }

  private:
    std::mutex lock_;
    std::condition_variable cancel_;
    bool off_ = false;
    std::thread thread_;  // last: starts once the members it uses exist
};

// ---- Timing -----------------------------------------------------------------------------------

TEST(Win32Timing, CounterAndTickCountMeasureTheSameSleep) {
    const int64_t frequency = os().perfFrequency();
    ASSERT_GT(frequency, 0);
    EXPECT_EQ(os().perfFrequency(), frequency);

    // Each tick reading lies between two counter readings, which a preemption on a loaded
    // machine may pull apart: the comparison allows for exactly that much.
    const int64_t c0a = os().perfCounter();
    const uint32_t t0 = os().tickCount();
    const int64_t c0b = os().perfCounter();
    os().sleepMs(50);  // the sleep both clocks measure
    const int64_t c1a = os().perfCounter();
    const uint32_t t1 = os().tickCount();
    const int64_t c1b = os().perfCounter();

    const double shortestMs = double(c1a - c0b) * 1000.0 / double(frequency);
    const double longestMs = double(c1b - c0a) * 1000.0 / double(frequency);
    EXPECT_GE(shortestMs, 45.0);
    EXPECT_LT(longestMs, 1000.0);
    // The tick count moves in steps of up to about 16 ms.
    const double tickMs = double(uint32_t(t1 - t0));
    EXPECT_GE(tickMs, shortestMs - 20.0) << "the counter measured " << shortestMs << " ms or more";
    EXPECT_LE(tickMs, longestMs + 20.0) << "the counter measured " << longestMs << " ms or less";
}

TEST(Win32Timing, CounterNeverGoesBackAndZeroSleepReturns) {
    int64_t last = os().perfCounter();
    for (int i = 0; i < 1000; ++i) {
        os().sleepMs(0);
        const int64_t now = os().perfCounter();
        ASSERT_GE(now, last);
        last = now;
    }
}

// ---- Events and waits ---------------------------------------------------------------------------

class Win32Events : public testing::Test {
  protected:
    void SetUp() override {
        for (Event*& e : events_) {
            e = os().createEvent();
            ASSERT_NE(e, nullptr);
        }
    }
    void TearDown() override {
        for (Event* e : events_)
            os().destroyEvent(e);
    }
    Event* events_[3] = {};
};

TEST_F(Win32Events, NewEventIsUnsignalled) {
    Alarm alarm(events_[1], 20);
    EXPECT_EQ(os().waitAny(nullptr, events_, 2), 1);
}

TEST_F(Win32Events, LowestSignalledIndexWinsAndOnlyItIsReset) {
    os().setEvent(events_[2]);
    os().setEvent(events_[1]);
    EXPECT_EQ(os().waitAny(nullptr, events_, 3), 1);
    EXPECT_EQ(os().waitAny(nullptr, events_, 3), 2);
    // Both signals are used up now: only a new one ends the next wait.
    Alarm alarm(events_[0], 20);
    EXPECT_EQ(os().waitAny(nullptr, events_, 3), 0);
}

TEST_F(Win32Events, SettingTwiceBeforeAWaitGivesOneSignal) {
    os().setEvent(events_[0]);
    os().setEvent(events_[0]);
    EXPECT_EQ(os().waitAny(nullptr, events_, 3), 0);
    Alarm alarm(events_[2], 20);
    EXPECT_EQ(os().waitAny(nullptr, events_, 3), 2);
}

TEST_F(Win32Events, CountsAWaitCannotTakeFail) {
    std::vector<Event*> many(MAXIMUM_WAIT_OBJECTS + 1, events_[0]);
    EXPECT_EQ(os().waitAny(nullptr, events_, 0), -1);
    EXPECT_EQ(os().waitAny(nullptr, many.data(), int(many.size())), -1);
}

// ---- Threads ------------------------------------------------------------------------------------

struct ThreadProbe {
    std::atomic<int> priority{THREAD_PRIORITY_ERROR_RETURN};
    std::atomic<bool> finished{false};
};

TEST(Win32Threads, RunTimeCriticalAndJoinWaitsForTheEnd) {
    ThreadProbe probe;
    Thread* t = os().startThread(
        [](void* arg) {
            auto* p = static_cast<ThreadProbe*>(arg);
            p->priority = GetThreadPriority(GetCurrentThread());
            Sleep(30);
            p->finished = true;
        },
        &probe);
    ASSERT_NE(t, nullptr);
    os().joinThread(t);
    EXPECT_TRUE(probe.finished);
    EXPECT_EQ(probe.priority, THREAD_PRIORITY_TIME_CRITICAL)
        << "the entry's first look at its own priority, which must already be the raised one";
}

// ---- Enumeration ------------------------------------------------------------------------------

TEST(Win32Enumeration, PassesListTheSamePathsInTheSameOrder) {
    if (underWine()) {
        ASSERT_TRUE(wineDevicesListed());
    }
    const std::vector<std::string> first = enumeratePaths();
    if (underWine()) {
        EXPECT_FALSE(findPath("vid_845e&pid_0001").empty()) << "Wine's HID mouse is not listed";
        EXPECT_FALSE(findPath("vid_845e&pid_0002").empty()) << "Wine's HID keyboard is not listed";
    }
    for (const std::string& p : first)
        EXPECT_EQ(p.rfind("\\\\?\\", 0), 0u) << p;
    EXPECT_EQ(enumeratePaths(), first);
}

TEST(Win32Enumeration, IndexesPastTheLastInterfaceEnd) {
    // Devices that are still coming up would change the count between the two passes.
    if (underWine()) {
        ASSERT_TRUE(wineDevicesListed());
    }
    const size_t count = enumeratePaths().size();
    Enumeration* e = os().enumBegin();
    ASSERT_NE(e, nullptr);
    for (uint32_t index : {uint32_t(count), uint32_t(count + 1), uint32_t(1000)}) {
        char* path = nullptr;
        EXPECT_EQ(os().enumInterface(e, index, &path), EnumStep::End) << index;
        EXPECT_EQ(path, nullptr);
    }
    os().enumEnd(e);
}

// ---- Probe and open against Wine's own devices --------------------------------------------------

struct WineDevice {
    const char* ids;
    uint16_t usagePage;
    uint16_t usage;
};

class Win32WineDevice : public testing::TestWithParam<WineDevice> {
  protected:
    void SetUp() override {
        if (!underWine()) GTEST_SKIP() << "needs Wine's virtual HID devices";
        ASSERT_TRUE(wineDevicesListed());
        path_ = findPath(GetParam().ids);
        ASSERT_FALSE(path_.empty()) << GetParam().ids << " is not enumerated";
    }
    std::string path_;
};

TEST_P(Win32WineDevice, ProbeReadsSerialAndTopLevelCollection) {
    Probe* p = os().probeOpen(path_.c_str());
    ASSERT_NE(p, nullptr);
    char16_t serial[256];
    std::memset(serial, 0xA5, sizeof serial);
    EXPECT_TRUE(os().probeSerial(p, serial));
    EXPECT_EQ(std::u16string(serial), u"0000");
    uint16_t usagePage = 0, usage = 0;
    EXPECT_TRUE(os().probeCollection(p, &usagePage, &usage));
    EXPECT_EQ(usagePage, GetParam().usagePage);
    EXPECT_EQ(usage, GetParam().usage);
    os().probeClose(p);
}

INSTANTIATE_TEST_SUITE_P(MouseAndKeyboard, Win32WineDevice,
                         testing::Values(WineDevice{"vid_845e&pid_0001", 0x01, 0x02},
                                         WineDevice{"vid_845e&pid_0002", 0x01, 0x06}),
                         [](const testing::TestParamInfo<WineDevice>& info) {
                             return info.param.usage == 0x02 ? "Mouse" : "Keyboard";
                         });

TEST(Win32Probe, PathThatIsNotThereOpensNeitherWay) {
    const char* path =
        "\\\\?\\hid#vid_1209&pid_0001#7&0&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ(os().probeOpen(path), nullptr);
    EXPECT_EQ(os().openExclusive(path), nullptr);
}

// ---- Sharing and completed transfers, on a file -------------------------------------------------

// Wine does not apply share modes to its HID devices, and its keyboard never completes a read
// nor accepts a write. A file takes the same CreateFile flags and overlapped calls and enforces
// sharing, so it shows what the device paths cannot show here.
class Win32FileStandIn : public testing::Test {
  protected:
    void SetUp() override {
        char dir[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
        ASSERT_NE(GetTempFileNameA(dir, "tlv", 0, path_), 0u);
        done_ = os().createEvent();
        alarm_ = os().createEvent();
        ASSERT_NE(done_, nullptr);
        ASSERT_NE(alarm_, nullptr);
    }
    void TearDown() override {
        os().destroyEvent(done_);
        os().destroyEvent(alarm_);
        DeleteFileA(path_);
    }
    // 0 if `done_` is signalled within a second, 1 if not.
    int waitDone() {
        Alarm alarm(alarm_, 1000);
        Event* events[] = {done_, alarm_};
        return os().waitAny(nullptr, events, 2);
    }

    char path_[MAX_PATH] = {};
    Event* done_ = nullptr;
    Event* alarm_ = nullptr;
};

TEST_F(Win32FileStandIn, ExclusiveOpenSharesWithNobodyAndProbesShareWithEachOther) {
    Device* d = os().openExclusive(path_);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(os().probeOpen(path_), nullptr);
    EXPECT_EQ(os().openExclusive(path_), nullptr);
    os().closeDevice(d);

    Probe* first = os().probeOpen(path_);
    Probe* second = os().probeOpen(path_);
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(os().openExclusive(path_), nullptr);
    if (first) os().probeClose(first);
    if (second) os().probeClose(second);

    d = os().openExclusive(path_);
    EXPECT_NE(d, nullptr);
    if (d) os().closeDevice(d);
}

TEST_F(Win32FileStandIn, WriteAndReadSignalTheirEventsWhenTheyEnd) {
    uint8_t report[513];
    for (size_t i = 0; i < sizeof report; ++i)
        report[i] = uint8_t(i * 7 + 1);
    Device* d = os().openExclusive(path_);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(os().startWrite(d, report, sizeof report, done_));
    EXPECT_EQ(waitDone(), 0);
    os().closeDevice(d);

    uint8_t buffer[600];
    std::memset(buffer, 0xA5, sizeof buffer);
    d = os().openExclusive(path_);
    ASSERT_NE(d, nullptr);
    os().startRead(d, buffer, sizeof report, done_);
    EXPECT_EQ(waitDone(), 0);
    os().closeDevice(d);
    EXPECT_EQ(std::memcmp(buffer, report, sizeof report), 0);
    // Nothing beyond the length asked for is touched.
    for (size_t i = sizeof report; i < sizeof buffer; ++i)
        ASSERT_EQ(buffer[i], 0xA5) << i;
}

// ---- Overlapped transfers on the open keyboard --------------------------------------------------

// Nothing types on Wine's keyboard, so a read started on it stays pending, and it refuses
// output reports.
class Win32OpenKeyboard : public testing::Test {
  protected:
    void SetUp() override {
        if (!underWine()) GTEST_SKIP() << "needs Wine's virtual HID keyboard";
        ASSERT_TRUE(wineDevicesListed());
        path_ = findPath("vid_845e&pid_0002");
        ASSERT_FALSE(path_.empty())
            << "Wine's keyboard is listed by SetupAPI but not by the backend";
        device_ = os().openExclusive(path_.c_str());
        ASSERT_NE(device_, nullptr);
        done_ = os().createEvent();
        alarm_ = os().createEvent();
        ASSERT_NE(done_, nullptr);
        ASSERT_NE(alarm_, nullptr);
    }
    void TearDown() override {
        if (device_) os().closeDevice(device_);
        os().destroyEvent(done_);
        os().destroyEvent(alarm_);
    }
    // 0 if `done_` is signalled within `ms` milliseconds, 1 if not.
    int waitDoneOrAlarm(uint32_t ms) {
        Alarm alarm(alarm_, ms);
        Event* events[] = {done_, alarm_};
        return os().waitAny(device_, events, 2);
    }

    std::string path_;
    Device* device_ = nullptr;
    Event* done_ = nullptr;
    Event* alarm_ = nullptr;
};

TEST_F(Win32OpenKeyboard, CloseCancelsAPendingReadAndLeavesItsBufferAlone) {
    uint8_t buffer[513];
    std::memset(buffer, 0xA5, sizeof buffer);
    os().startRead(device_, buffer, sizeof buffer, done_);
    ASSERT_EQ(waitDoneOrAlarm(50), 1) << "the read ended although nothing was typed";

    // Without the cancel, the close would wait for this read for ever.
    os().closeDevice(device_);
    device_ = nullptr;
    for (uint8_t b : buffer)
        ASSERT_EQ(b, 0xA5);

    // The handle is gone: the device opens exclusively again and takes a new read.
    device_ = os().openExclusive(path_.c_str());
    ASSERT_NE(device_, nullptr);
    os().startRead(device_, buffer, sizeof buffer, done_);
    EXPECT_EQ(waitDoneOrAlarm(20), 1);
}

// The class driver's input queue is as long as it allows, not its default 32 reports: a
// reader held up for a while loses nothing.
TEST_F(Win32OpenKeyboard, TheDriverQueuesThe512InputReportsItAllows) {
    ULONG buffers = 0;
    ASSERT_TRUE(HidD_GetNumInputBuffers(reinterpret_cast<HANDLE>(deviceHandle(device_)), &buffers));
    EXPECT_EQ(buffers, 512u);
}

TEST_F(Win32OpenKeyboard, WriteTheDeviceRefusesFailsToStartAndNeverSignals) {
    uint8_t report[513] = {};
    EXPECT_FALSE(os().startWrite(device_, report, sizeof report, done_));
    EXPECT_EQ(waitDoneOrAlarm(50), 1);
}

TEST_F(Win32OpenKeyboard, CloseWithAReadPendingAndAFailedWriteReturns) {
    uint8_t buffer[513] = {};
    uint8_t report[513] = {};
    os().startRead(device_, buffer, sizeof buffer, done_);
    EXPECT_FALSE(os().startWrite(device_, report, sizeof report, alarm_));
    os().closeDevice(device_);
    device_ = nullptr;
}

// ---- Failure reasons and signals -------------------------------------------------------------

TEST(Win32Failure, AMissingPathIsGoneAndAnExclusivelyHeldOneIsBusy) {
    const char* path =
        "\\\\?\\hid#vid_1209&pid_0001#7&0&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ(os().probeOpen(path), nullptr);
    Failure f = {};
    os().lastFailure(&f);
    EXPECT_EQ(f.reason, FailReason::Gone) << "GetLastError " << f.osError;
    EXPECT_STREQ(f.call, "CreateFile");

    char dir[MAX_PATH], file[MAX_PATH];
    ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "tlv", 0, file), 0u);
    Device* d = os().openExclusive(file);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(os().probeOpen(file), nullptr);
    os().lastFailure(&f);
    EXPECT_EQ(f.reason, FailReason::Busy) << "GetLastError " << f.osError;
    EXPECT_EQ(f.osError, int32_t(ERROR_SHARING_VIOLATION));
    os().closeDevice(d);
    DeleteFileA(file);
}

// The application's handle: a manual-reset event, set exactly while raised, set for good once
// hung up, and woken across threads.
TEST(Win32Signal, IsAManualResetEventSetWhileRaisedAndForGoodWhenHungUp) {
    Signal* s = os().createSignal();
    ASSERT_NE(s, nullptr);
    HANDLE h = reinterpret_cast<HANDLE>(os().signalHandle(s));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));
    os().raiseSignal(s);
    // Manual reset: any number of waits see it set.
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_OBJECT_0));
    os().lowerSignal(s);
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));

    DWORD woken = WAIT_FAILED;
    std::thread waiter([&] { woken = WaitForSingleObject(h, 5000); });
    Sleep(20);
    os().raiseSignal(s);
    waiter.join();
    EXPECT_EQ(woken, DWORD(WAIT_OBJECT_0));

    os().lowerSignal(s);
    os().hangUpSignal(s);
    os().lowerSignal(s);
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_OBJECT_0)) << "the hang-up did not last";
    os().destroySignal(s);
}

}  // namespace
}  // namespace talvo::platform
