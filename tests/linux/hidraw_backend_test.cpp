// The hidraw backend against a sysfs and /dev of the test's own (fake_hidraw.h): enumeration,
// identity per attachment, exclusivity, and reads, writes and waits, including a node that hangs
// up under an outstanding read.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// Whether thread `tid` of this process is asleep in poll(), where a blocked waitAny sits.
bool blockedInPoll(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", int(tid));
    if (FILE* f = std::fopen(path, "re")) {
        char first[32] = {};
        const bool got = std::fscanf(f, "%31s", first) == 1;
        std::fclose(f);
        if (got) {
            // "running", or the number of the call the thread is blocked in.
            char* end = nullptr;
            const long nr = std::strtol(first, &end, 10);
            if (end == first) return false;
#ifdef SYS_poll
            if (nr == SYS_poll) return true;
#endif
            return nr == SYS_ppoll;
        }
    }
    // Where the call cannot be read, the thread being asleep at all has to do.
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char stat[512] = {};
    const size_t n = std::fread(stat, 1, sizeof stat - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(stat, ')');
    return n > 0 && close && close[1] == ' ' && close[2] == 'S';
}

// Waits up to 10 s (a loaded machine may be slow to schedule the thread) for thread `*tid` to
// block in poll(). False at once when *returned is set first: the wait did not block.
bool waitUntilBlocked(const std::atomic<pid_t>& tid, const std::atomic<bool>& returned) {
    for (int i = 0; i < 10000; ++i) {
        if (returned.load()) return false;
        if (tid.load() != 0 && blockedInPoll(tid.load())) return true;
        os().sleepMs(1);
    }
    return false;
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
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = pid_t(syscall(SYS_gettid));
        result = wait();
        returned = true;
    });
    // Nothing is signalled and no read is outstanding: the wait must block.
    if (!waitUntilBlocked(tid, returned)) {
        os().setEvent(stop);
        waiter.join();
        FAIL() << "the wait did not block with nothing to wait for; it returned " << result.load();
    }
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
    std::atomic<pid_t> tid{0};
    std::thread waiter([&] {
        tid = pid_t(syscall(SYS_gettid));
        result = wait();
        returned = true;
    });
    if (!waitUntilBlocked(tid, returned)) {
        os().setEvent(stop);
        waiter.join();
        FAIL() << "the wait did not block on a read with no data; it returned " << result.load();
    }
    os().closeDevice(device);
    device = nullptr;
    // The read was cancelled, not ended: the wait goes on for its other events. A report that
    // arrives now stays unread, with the wait asleep beside it.
    ASSERT_TRUE(pty.send("late", 4));
    for (int i = 0; i < 10000 && pty.unread() < 4; ++i)
        os().sleepMs(1);
    ASSERT_EQ(pty.unread(), 4) << "the pty did not pass the late report on within 10 s";
    EXPECT_TRUE(waitUntilBlocked(tid, returned)) << "the wait returned " << result.load();
    EXPECT_EQ(pty.unread(), 4) << "the closed device was read";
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
    // Set while the wait blocks: it is the set, not an earlier signal, that ends the wait.
    const std::atomic<pid_t> self{pid_t(syscall(SYS_gettid))};
    std::atomic<bool> returned{false};
    std::atomic<bool> blocked{false};
    std::thread setter([&] {
        blocked = waitUntilBlocked(self, returned);
        os().setEvent(e[0]);
    });
    EXPECT_EQ(os().waitAny(nullptr, e, 3), 0);
    returned = true;
    setter.join();
    EXPECT_TRUE(blocked.load()) << "the wait did not block with no event signalled";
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
    os().sleepMs(20);  // the sleep being measured
    const int64_t c1 = os().perfCounter();
    const uint32_t t1 = os().tickCount();
    EXPECT_GE(c1 - c0, 20'000'000);
    EXPECT_GE(t1 - t0, 19u);  // whole milliseconds, so one may be lost to truncation
    EXPECT_LT(t1 - t0, 1000u);
    const int64_t y0 = os().perfCounter();
    os().sleepMs(0);
    // A yield, not a sleep; the bound leaves room for the time slices of a loaded machine.
    EXPECT_LT(os().perfCounter() - y0, 1'000'000'000);
}

// ---- Threads: which scheduling a started thread gets ------------------------------------------

// Whether the backend is asked for realtime scheduling (SCHED_FIFO) for the threads it starts:
// by the program (platform::setRealtimeWanted) or by TALVO_REALTIME=1 in the environment.
bool backendAsksForRealtime() {
    const char* v = std::getenv("TALVO_REALTIME");
    return platform::realtimeWanted() || (v && std::strcmp(v, "1") == 0);
}

// The policy a started thread must run with: realtime only when asked for and permitted,
// otherwise the one it inherited from the thread that started it.
int expectedPolicy(bool asked, bool permitted, int inherited) {
    struct Row {
        bool asked;
        bool permitted;
        bool realtime;
    };
    constexpr Row kRows[] = {
        {true, true, true},
        {true, false, false},
        {false, true, false},
        {false, false, false},
    };
    for (const Row& r : kRows)
        if (r.asked == asked && r.permitted == permitted)
            return r.realtime ? SCHED_FIFO : inherited;
    return -1;
}

// Whether this process may give a thread realtime scheduling (CAP_SYS_NICE, or an allowance in
// RLIMIT_RTPRIO), tried on a thread of its own.
bool realtimePermitted() {
    bool ok = false;
    std::thread([&] {
        sched_param sp = {};
        sp.sched_priority = 1;
        ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
    }).join();
    return ok;
}

// Takes the permission away from this process: no realtime allowance, no CAP_SYS_NICE.
bool dropRealtimePermission() {
    rlimit none = {0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        const int word = CAP_SYS_NICE / 32;
        const uint32_t bit = 1u << (CAP_SYS_NICE % 32);
        data[word].effective &= ~bit;
        data[word].permitted &= ~bit;
        data[word].inheritable &= ~bit;
        syscall(SYS_capset, &header, data);
    }
    return !realtimePermitted();
}

struct Started {
    int ran = 0;
    int policy = -1;
    int priority = -1;
};

// Starts a thread through the backend, joins it, and tells how it ran.
Started startAndJoin() {
    struct State {
        std::atomic<int> ran{0};
        std::atomic<int> policy{-1};
        std::atomic<int> priority{-1};
    } state;
    platform::Thread* t = os().startThread(
        [](void* arg) {
            auto* s = static_cast<State*>(arg);
            int p;
            sched_param sp;
            pthread_getschedparam(pthread_self(), &p, &sp);
            s->policy = p;
            s->priority = sp.sched_priority;
            s->ran.fetch_add(1);
        },
        &state);
    if (!t) return {};
    os().joinThread(t);
    return {state.ran.load(), state.policy.load(), state.priority.load()};
}

int ownPolicy() {
    int p;
    sched_param sp;
    pthread_getschedparam(pthread_self(), &p, &sp);
    return p;
}

TEST(HidrawThreads, WithPermissionRunTheirEntryWithThePolicyAskedForAndAreJoined) {
    if (!realtimePermitted())
        GTEST_SKIP() << "this process may not have realtime scheduling (no CAP_SYS_NICE, no "
                        "RLIMIT_RTPRIO); the case without permission still runs";
    // Asked for by the program, and not: the environment may ask as well, and then both get it.
    for (bool wanted : {false, true}) {
        SCOPED_TRACE(wanted ? "realtime wanted" : "realtime not wanted");
        platform::setRealtimeWanted(wanted);
        const int expected = expectedPolicy(backendAsksForRealtime(), true, ownPolicy());
        const Started s = startAndJoin();
        EXPECT_EQ(s.ran, 1) << "the entry ran " << s.ran << " times, or the thread did not start";
        EXPECT_EQ(s.policy, expected)
            << "SCHED_FIFO is " << SCHED_FIFO << ", SCHED_OTHER " << SCHED_OTHER;
        if (expected == SCHED_FIFO) {
            EXPECT_GE(s.priority, 1);
        }
    }
    platform::setRealtimeWanted(false);
}

TEST(HidrawThreads, WithoutPermissionRunTheirEntryWithTheInheritedPolicy) {
    // In a child process, which gives the permission up first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Asked for, so that the refusal is what keeps the inherited policy.
            platform::setRealtimeWanted(true);
            if (!dropRealtimePermission()) {
                std::fprintf(stderr, "the permission could not be given up\n");
                std::_Exit(2);
            }
            const int expected = expectedPolicy(backendAsksForRealtime(), false, ownPolicy());
            const Started s = startAndJoin();
            if (s.ran != 1 || s.policy != expected) {
                std::fprintf(stderr,
                             "the thread ran %d times with policy %d; expected once with %d\n",
                             s.ran, s.policy, expected);
                std::_Exit(1);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvo::test
