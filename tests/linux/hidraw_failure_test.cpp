// Why hidraw calls fail, as the backend records it for the scan report and the device state:
// a node held by another opener names the holder from /proc/locks, a node the user may not
// open names itself, a node that went is gone; a read that ends on a hang-up says so once. And
// the signals handed to applications: a pipe that is readable while raised and hangs up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fake_hidraw.h"
#include "platform/linux/hidraw.h"

namespace talvo::test {
namespace {

using platform::FailReason;
using platform::Failure;

const platform::Backend& os() {
    return platform::hidrawBackend();
}

const char* kHidName = "0003:1209:0001.0001";

std::string modulePath() {
    return std::string("\\\\?\\hid#vid_1209&pid_0001#") + kHidName + "#hidraw0";
}

Failure lastFailure() {
    Failure f = {};
    os().lastFailure(&f);
    return f;
}

class HidrawFailure : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        fake.addModule("hidraw0", kHidName, 0x1209, 0x0001, "30", pty.slavePath());
        node = fake.root() + "/dev/hidraw0";
    }
    FakeHidraw fake;
    Pty& pty = fake.newPty();
    std::string node;
};

TEST_F(HidrawFailure, ANodeHeldByAnotherOpenerNamesItsHolder) {
    // Another opener, as another program would hold it: a descriptor of its own with the lock.
    int holder = open(node.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(os().probeOpen(modulePath().c_str()), nullptr);
    Failure f = lastFailure();
    EXPECT_EQ(f.reason, FailReason::Busy);
    EXPECT_EQ(f.osError, EWOULDBLOCK);
    EXPECT_STREQ(f.call, "flock");
    EXPECT_EQ(f.holderPid, uint32_t(getpid())) << "/proc/locks did not give the holder";
    EXPECT_EQ(std::string(f.node), node.substr(0, sizeof f.node - 1));
    close(holder);

    platform::Probe* p = os().probeOpen(modulePath().c_str());
    EXPECT_NE(p, nullptr) << "the lock is gone, the probe opens";
    if (p) os().probeClose(p);
}

TEST_F(HidrawFailure, ANodeThatWentIsGone) {
    fake.remove("hidraw0", kHidName);
    fake.addHidDevice(kHidName, 0x1209, 0x0001, "30", vendorDescriptor());
    EXPECT_EQ(os().openExclusive(modulePath().c_str()), nullptr);
    Failure f = lastFailure();
    EXPECT_EQ(f.reason, FailReason::Gone);
    EXPECT_EQ(f.osError, ENOENT);
    EXPECT_STREQ(f.call, "open");
}

// Tests run as root, for whom permissions do not apply: the open is tried by a child process
// that has given its root rights up.
TEST_F(HidrawFailure, ANodeTheUserMayNotOpenIsNoAccessWithTheNode) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        bool opened = os().probeOpen(modulePath().c_str()) != nullptr;
        Failure f = lastFailure();
        f.call = nullptr;  // a pointer means nothing in the parent
        ssize_t n = write(fds[1], &f, sizeof f);
        _exit(opened || n != ssize_t(sizeof f) ? 1 : 0);
    }
    close(fds[1]);
    Failure f = {};
    ssize_t n = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child opened the node or could not report (status " << status << ")";
    ASSERT_EQ(n, ssize_t(sizeof f));
    EXPECT_EQ(f.reason, FailReason::NoAccess);
    EXPECT_EQ(f.osError, EACCES);
    EXPECT_EQ(std::string(f.node), node.substr(0, sizeof f.node - 1));
}

TEST_F(HidrawFailure, AReadEndedByAHangUpFailsOnceWithGone) {
    platform::Device* d = os().openExclusive(modulePath().c_str());
    ASSERT_NE(d, nullptr);
    platform::Event* done = os().createEvent();
    ASSERT_NE(done, nullptr);
    uint8_t buffer[513];
    Failure f = {};

    os().startRead(d, buffer, 513, done);
    ASSERT_TRUE(pty.send("x", 1));
    ASSERT_EQ(os().waitAny(d, &done, 1), 0);
    EXPECT_FALSE(os().readFailed(d, &f)) << "a read that brought data did not fail";

    os().startRead(d, buffer, 513, done);
    pty.hangUp();
    ASSERT_EQ(os().waitAny(d, &done, 1), 0);
    ASSERT_TRUE(os().readFailed(d, &f));
    EXPECT_EQ(f.reason, FailReason::Gone);
    EXPECT_NE(f.osError, 0);
    EXPECT_FALSE(os().readFailed(d, &f)) << "one failed read reported twice";

    // Writes on the dead node fail as gone too.
    uint8_t report[513] = {};
    EXPECT_FALSE(os().startWrite(d, report, sizeof report, done));
    EXPECT_EQ(lastFailure().reason, FailReason::Gone);
    os().closeDevice(d);
    os().destroyEvent(done);
}

short revents(intptr_t fd) {
    pollfd p = {int(fd), POLLIN, 0};
    return poll(&p, 1, 0) > 0 ? p.revents : 0;
}

TEST(HidrawSignal, IsReadableWhileRaisedAndHangsUpForGood) {
    platform::Signal* s = os().createSignal();
    ASSERT_NE(s, nullptr);
    intptr_t fd = os().signalHandle(s);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(revents(fd), 0);
    os().raiseSignal(s);
    os().raiseSignal(s);  // raising a raised signal changes nothing
    EXPECT_EQ(revents(fd), POLLIN);
    os().lowerSignal(s);
    EXPECT_EQ(revents(fd), 0) << "two raises needed two lowers: not a level";
    os().lowerSignal(s);
    EXPECT_EQ(revents(fd), 0);
    os().raiseSignal(s);
    os().hangUpSignal(s);
    EXPECT_TRUE(revents(fd) & POLLHUP);
    os().lowerSignal(s);
    os().raiseSignal(s);
    EXPECT_TRUE(revents(fd) & POLLHUP) << "the hang-up did not last";
    EXPECT_EQ(os().signalHandle(s), fd);
    // Close-on-exec, so that a child process does not keep it.
    EXPECT_TRUE(fcntl(int(fd), F_GETFD) & FD_CLOEXEC);
    os().destroySignal(s);
}

}  // namespace
}  // namespace talvo::test
