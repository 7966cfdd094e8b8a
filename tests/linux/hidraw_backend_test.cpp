// The hidraw backend against a sysfs and /dev of the test's own (fake_hidraw.h): enumeration,
// identity per attachment, exclusivity, and reads, writes and waits, including a node that hangs
// up under an outstanding read.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_hidraw.h"
#include "platform/linux/hidraw.h"

namespace talvo::test {
namespace {

using platform::Device;
using platform::EnumStep;
using platform::Event;

const platform::Backend& os() {
    return platform::hidrawBackend();
}

std::string pathOf(const char* hidName, const char* node, uint16_t vid = 0x1209,
                   uint16_t pid = 0x0001) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "\\\\?\\hid#vid_%04x&pid_%04x#%s#%s", vid, pid, hidName, node);
    return buf;
}

// Every path of one enumeration pass, "(skip)" for a skipped index.
std::vector<std::string> enumerate() {
    std::vector<std::string> paths;
    platform::Enumeration* e = os().enumBegin();
    if (!e) return {"(cannot start)"};
    for (uint32_t i = 0;; ++i) {
        char* path = nullptr;
        EnumStep step = os().enumInterface(e, i, &path);
        if (step == EnumStep::End) break;
        if (step == EnumStep::Skip) {
            paths.push_back("(skip)");
            continue;
        }
        paths.push_back(path);
        std::free(path);
    }
    os().enumEnd(e);
    return paths;
}

int64_t threadCpuNs() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class HidrawBackend : public testing::Test {
  protected:
    FakeHidraw fake;
};

TEST_F(HidrawBackend, EnumeratesNodesInNumberOrderWithPathsOfTheirAttachment) {
    fake.addModule("hidraw10", "0003:1209:0001.000C", 0x1209, 0x0001, "30", fake.newTarget());
    fake.addModule("hidraw2", "0003:1234:5678.0003", 0x1234, 0x5678, "1", fake.newTarget());
    fake.addModule("hidraw3", "0003:1209:0001.0004", 0x1209, 0x0001, "31", fake.newTarget());
    // A node whose HID device cannot be read (it went during the pass) is skipped.
    fake.addNode("hidraw7", "0003:1209:0001.0009", fake.newTarget());
    std::filesystem::create_directories(fake.root() + "/sys/class/hidraw/not-a-node");

    EXPECT_EQ(enumerate(), (std::vector<std::string>{
                               pathOf("0003:1234:5678.0003", "hidraw2", 0x1234, 0x5678),
                               pathOf("0003:1209:0001.0004", "hidraw3"),
                               "(skip)",
                               pathOf("0003:1209:0001.000C", "hidraw10"),
                           }));
}

TEST_F(HidrawBackend, SkipsANodeWhoseHidIdContradictsItsName) {
    fake.addModule("hidraw0", "0003:1209:0001.0001", 0x1209, 0x0002, "30", fake.newTarget());
    EXPECT_EQ(enumerate(), std::vector<std::string>{"(skip)"});
}

TEST_F(HidrawBackend, WithoutHidrawClassThereIsNothingToFind) {
    std::filesystem::remove_all(fake.root() + "/sys/class/hidraw");
    EXPECT_EQ(enumerate(), std::vector<std::string>{});
}

TEST_F(HidrawBackend, AReusedNodeNameIsANewDeviceAndTheOldPathOpensNothing) {
    fake.addModule("hidraw0", "0003:1209:0001.0001", 0x1209, 0x0001, "30", fake.newTarget());
    const std::string first = pathOf("0003:1209:0001.0001", "hidraw0");
    ASSERT_EQ(enumerate(), std::vector<std::string>{first});

    // Unplugged, and another module plugged in gets the same node.
    fake.remove("hidraw0", "0003:1209:0001.0001");
    fake.addModule("hidraw0", "0003:1209:0001.0002", 0x1209, 0x0001, "31", fake.newTarget());
    const std::string second = pathOf("0003:1209:0001.0002", "hidraw0");
    EXPECT_EQ(enumerate(), std::vector<std::string>{second});

    EXPECT_EQ(os().probeOpen(first.c_str()), nullptr);
    EXPECT_EQ(os().openExclusive(first.c_str()), nullptr);
    platform::Probe* p = os().probeOpen(second.c_str());
    ASSERT_NE(p, nullptr);
    char16_t serial[256];
    ASSERT_TRUE(os().probeSerial(p, serial));
    EXPECT_EQ(std::u16string(serial), u"31");
    os().probeClose(p);
}

TEST_F(HidrawBackend, RefusesANodeThatIsNotTheCharacterDeviceSysfsNames) {
    fake.addModule("hidraw0", "0003:1209:0001.0001", 0x1209, 0x0001, "30", fake.newTarget());
    const std::string path = pathOf("0003:1209:0001.0001", "hidraw0");
    // /dev/hidraw0 now leads to another device than sysfs's hidraw0.
    std::filesystem::remove(fake.root() + "/dev/hidraw0");
    std::filesystem::create_symlink("/dev/zero", fake.root() + "/dev/hidraw0");
    EXPECT_EQ(os().probeOpen(path.c_str()), nullptr);
    // And a regular file is no device at all.
    std::filesystem::remove(fake.root() + "/dev/hidraw0");
    FakeHidraw::writeFile(fake.root() + "/dev/hidraw0", "x");
    EXPECT_EQ(os().openExclusive(path.c_str()), nullptr);
    EXPECT_EQ(os().probeOpen("\\\\?\\hid#vid_1209&pid_0001#0003:1209:0001.0001#../hidraw0"),
              nullptr);
}

struct IdentityCase {
    const char* name;
    const char* uniq;  // nullptr: no HID_UNIQ in the uevent (and the ioctl fails on the node)
    std::vector<uint8_t> descriptor;
    bool serialReadable;
    std::u16string serial;
    bool collectionReadable;
    uint16_t usagePage;
    uint16_t usage;
};

// Test names and failure messages show the case by its name, not as raw bytes.
void PrintTo(const IdentityCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeIdentity : public HidrawBackend, public testing::WithParamInterface<IdentityCase> {};

TEST_P(ProbeIdentity, ReadsSerialAndCollection) {
    const IdentityCase& c = GetParam();
    fake.addModule("hidraw0", "0003:1209:0001.0001", 0x1209, 0x0001, c.uniq, fake.newTarget(),
                   c.descriptor);
    platform::Probe* p = os().probeOpen(pathOf("0003:1209:0001.0001", "hidraw0").c_str());
    ASSERT_NE(p, nullptr);
    char16_t serial[256];
    ASSERT_EQ(os().probeSerial(p, serial), c.serialReadable);
    if (c.serialReadable) {
        EXPECT_EQ(std::u16string(serial), c.serial);
    }
    uint16_t page = 0, usage = 0;
    ASSERT_EQ(os().probeCollection(p, &page, &usage), c.collectionReadable);
    if (c.collectionReadable) {
        EXPECT_EQ(page, c.usagePage);
        EXPECT_EQ(usage, c.usage);
    }
    os().probeClose(p);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ProbeIdentity,
    testing::Values(
        IdentityCase{"Converter", "00A1B2", vendorDescriptor(), true, u"00A1B2", true, 0xFF00, 1},
        IdentityCase{"OtherCollection", "5", vendorDescriptor(0xFF01, 2), true, u"5", true, 0xFF01,
                     2},
        IdentityCase{"EmptySerial", "", vendorDescriptor(), true, u"", true, 0xFF00, 1},
        IdentityCase{"Utf8Serial", "\xC3\xA9", vendorDescriptor(), true, u"\u00E9", true, 0xFF00,
                     1},
        IdentityCase{"LongSerial", "123456789012345678901234567890123456789012345678901234567890",
                     vendorDescriptor(), true,
                     u"123456789012345678901234567890123456789012345678901234567890", true, 0xFF00,
                     1},
        IdentityCase{"NoUniq", nullptr, vendorDescriptor(), false, u"", true, 0xFF00, 1},
        IdentityCase{"MalformedDescriptor",
                     "1",
                     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1},
                     true,
                     u"1",
                     false,
                     0,
                     0},
        IdentityCase{"NoCollection", "1", {0x06, 0x00, 0xFF}, true, u"1", false, 0, 0}),
    [](const testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// Which opens of one device may stand side by side.
struct ExclusivityCase {
    const char* name;
    bool firstExclusive;
    bool secondExclusive;
    bool secondOpens;
};

// Test names and failure messages show the case by its name, not as raw bytes.
void PrintTo(const ExclusivityCase& c, std::ostream* os) {
    *os << c.name;
}

class Exclusivity : public HidrawBackend, public testing::WithParamInterface<ExclusivityCase> {};

TEST_P(Exclusivity, OfTwoOpens) {
    const ExclusivityCase& c = GetParam();
    fake.addModule("hidraw0", "0003:1209:0001.0001", 0x1209, 0x0001, "30", fake.newTarget());
    const std::string path = pathOf("0003:1209:0001.0001", "hidraw0");
    auto openAs = [&](bool exclusive) -> void* {
        return exclusive ? static_cast<void*>(os().openExclusive(path.c_str()))
                         : static_cast<void*>(os().probeOpen(path.c_str()));
    };
    auto closeAs = [&](bool exclusive, void* h) {
        if (exclusive)
            os().closeDevice(static_cast<Device*>(h));
        else
            os().probeClose(static_cast<platform::Probe*>(h));
    };
    void* first = openAs(c.firstExclusive);
    ASSERT_NE(first, nullptr);
    void* second = openAs(c.secondExclusive);
    EXPECT_EQ(second != nullptr, c.secondOpens);
    if (second) closeAs(c.secondExclusive, second);
    closeAs(c.firstExclusive, first);
    // Once the first is closed the second opens either way.
    void* later = openAs(c.secondExclusive);
    EXPECT_NE(later, nullptr);
    if (later) closeAs(c.secondExclusive, later);
}

INSTANTIATE_TEST_SUITE_P(Opens, Exclusivity,
                         testing::Values(ExclusivityCase{"ProbeThenProbe", false, false, true},
                                         ExclusivityCase{"ProbeThenOpen", false, true, false},
                                         ExclusivityCase{"OpenThenProbe", true, false, false},
                                         ExclusivityCase{"OpenThenOpen", true, true, false}),
                         [](const testing::TestParamInfo<ExclusivityCase>& info) {
                             return info.param.name;
                         });

// An open device on a pseudo-terminal, with the events the core's reader waits on.
class OpenDevice : public HidrawBackend {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        fake.addModule("hidraw0", "0003:1209:0001.0001", 0x1209, 0x0001, "30", pty.slavePath());
        device = os().openExclusive(pathOf("0003:1209:0001.0001", "hidraw0").c_str());
        ASSERT_NE(device, nullptr);
        readDone = os().createEvent();
        writeDone = os().createEvent();
        stop = os().createEvent();
        ASSERT_TRUE(readDone && writeDone && stop);
        std::memset(buffer, 0xEE, sizeof buffer);
    }
    void TearDown() override {
        if (device) os().closeDevice(device);
        for (Event* e : {readDone, writeDone, stop})
            if (e) os().destroyEvent(e);
    }
    int wait() {
        Event* const events[] = {readDone, writeDone, stop};
        return os().waitAny(device, events, 3);
    }
    // Sets the stop event after ms milliseconds, from another thread, unless *cancel is set
    // first.
    std::thread stopAfter(int ms, const std::atomic<bool>* cancel = nullptr) {
        return std::thread([this, ms, cancel] {
            for (int waited = 0; waited < ms; waited += 5) {
                if (cancel && cancel->load()) return;
                os().sleepMs(5);
            }
            os().setEvent(stop);
        });
    }

    Pty pty;
    Device* device = nullptr;
    Event* readDone = nullptr;
    Event* writeDone = nullptr;
    Event* stop = nullptr;
    uint8_t buffer[514];  // a 513-byte report and one byte that must stay untouched
};

TEST_F(OpenDevice, AReadEndsWithTheReportBehindAZeroReportId) {
    const char report[] = "!\0\x01\x02";
    os().startRead(device, buffer, 513, readDone);
    ASSERT_TRUE(pty.send(report, 4));
    EXPECT_EQ(wait(), 0);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(std::memcmp(buffer + 1, report, 4), 0);
    // Bytes not filled keep their contents.
    EXPECT_EQ(buffer[5], 0xEE);
    EXPECT_EQ(buffer[513], 0xEE);
}

TEST_F(OpenDevice, AReadStartedWhileAWaitIsBlockedIsServedByThatWait) {
    std::atomic<int> result{-2};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        result = wait();
        returned = true;
    });
    os().sleepMs(20);
    os().startRead(device, buffer, 513, readDone);
    ASSERT_TRUE(pty.send("x", 1));
    std::thread guard = stopAfter(2000, &returned);  // ends the wait if the read is never served
    waiter.join();
    guard.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(buffer[1], 'x');
}

TEST_F(OpenDevice, ANodeThatHangsUpEndsTheReadOnceAndIsNotPolledAgain) {
    os().startRead(device, buffer, 513, readDone);
    pty.hangUp();
    EXPECT_EQ(wait(), 0);
    EXPECT_EQ(buffer[0], 0xEE) << "no data, so nothing is filled in";
    EXPECT_EQ(buffer[1], 0xEE);

    // The next read never ends, and waiting for it costs no processor time.
    os().startRead(device, buffer, 513, readDone);
    std::thread stopper = stopAfter(300);
    const int64_t cpuBefore = threadCpuNs();
    const int64_t wallBefore = os().perfCounter();
    EXPECT_EQ(wait(), 2);
    const int64_t cpu = threadCpuNs() - cpuBefore;
    const int64_t wall = os().perfCounter() - wallBefore;
    stopper.join();
    EXPECT_GE(wall, 250'000'000);
    EXPECT_LT(cpu, 30'000'000) << "a wait that polls the hung-up node spins";

    // Writes no longer start.
    uint8_t report[513] = {};
    EXPECT_FALSE(os().startWrite(device, report, sizeof report, writeDone));
}

TEST_F(OpenDevice, AWriteIsDoneWhenItStartsAndReachesTheDevice) {
    uint8_t report[513] = {0, '#', 0, 1, 0};
    ASSERT_TRUE(os().startWrite(device, report, sizeof report, writeDone));
    EXPECT_EQ(wait(), 1);
}

TEST_F(OpenDevice, AWriteThatFailsDoesNotStartAndSignalsNothing) {
    pty.hangUp();
    uint8_t report[513] = {};
    EXPECT_FALSE(os().startWrite(device, report, sizeof report, writeDone));
    // The write event stays unsignalled: the stop event, set afterwards, is what a wait returns.
    os().setEvent(stop);
    EXPECT_EQ(wait(), 2);
}

TEST_F(OpenDevice, CloseWaitsForAWaitServingTheDevice) {
    os().startRead(device, buffer, 513, readDone);
    std::atomic<int> result{-2};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        result = wait();
        returned = true;
    });
    os().sleepMs(20);
    os().closeDevice(device);
    device = nullptr;
    // The read was cancelled, not ended: the wait goes on for its other events.
    ASSERT_TRUE(pty.send("late", 4));
    os().sleepMs(20);
    EXPECT_FALSE(returned.load());
    os().setEvent(stop);
    waiter.join();
    EXPECT_EQ(result.load(), 2);
    EXPECT_EQ(buffer[1], 0xEE);
}

TEST(HidrawEvents, AWaitReturnsTheLowestSignalledIndexAndResetsOnlyThatEvent) {
    Event* e[3] = {os().createEvent(), os().createEvent(), os().createEvent()};
    ASSERT_TRUE(e[0] && e[1] && e[2]);
    os().setEvent(e[2]);
    os().setEvent(e[1]);
    os().setEvent(e[1]);  // auto-reset: two signals make one
    EXPECT_EQ(os().waitAny(nullptr, e, 3), 1);
    EXPECT_EQ(os().waitAny(nullptr, e, 3), 2);
    std::thread setter([&] {
        os().sleepMs(10);
        os().setEvent(e[0]);
    });
    EXPECT_EQ(os().waitAny(nullptr, e, 3), 0);
    setter.join();
    EXPECT_EQ(os().waitAny(nullptr, e, 0), -1);
    Event* withNull[] = {e[0], nullptr};
    EXPECT_EQ(os().waitAny(nullptr, withNull, 2), -1);
    for (Event* x : e)
        os().destroyEvent(x);
}

TEST(HidrawTiming, CountersAreMonotonicAndSleepsLastAtLeastTheirTime) {
    EXPECT_EQ(os().perfFrequency(), 1'000'000'000);
    const int64_t c0 = os().perfCounter();
    const uint32_t t0 = os().tickCount();
    os().sleepMs(20);
    const int64_t c1 = os().perfCounter();
    const uint32_t t1 = os().tickCount();
    EXPECT_GE(c1 - c0, 20'000'000);
    EXPECT_GE(t1 - t0, 19u);  // whole milliseconds, so one may be lost to truncation
    EXPECT_LT(t1 - t0, 1000u);
    const int64_t y0 = os().perfCounter();
    os().sleepMs(0);
    EXPECT_LT(os().perfCounter() - y0, 100'000'000);
}

TEST(HidrawThreads, RunTheirEntryAndAreJoined) {
    struct State {
        std::atomic<int> ran{0};
        std::atomic<int> policy{-1};
    } state;
    platform::Thread* t = os().startThread(
        [](void* arg) {
            auto* s = static_cast<State*>(arg);
            int p;
            sched_param sp;
            pthread_getschedparam(pthread_self(), &p, &sp);
            s->policy = p;
            s->ran.fetch_add(1);
        },
        &state);
    ASSERT_NE(t, nullptr);
    os().joinThread(t);
    EXPECT_EQ(state.ran.load(), 1);
    // Realtime where the process may have it, otherwise the scheduling it had.
    EXPECT_TRUE(state.policy == SCHED_FIFO || state.policy == SCHED_OTHER) << state.policy;
}

}  // namespace
}  // namespace talvo::test
