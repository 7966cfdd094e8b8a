// A sysfs and /dev of our own for the hidraw backend, in a temporary directory.
//
// Each fake hidraw node is what the backend reads of a real one: /sys/class/hidraw/<node> with
// its dev file and device link, the HID device's uevent and report_descriptor under
// /sys/bus/hid/devices/<name>, and /dev/<node>, here a symlink to a real character device whose
// numbers the dev file gives. A pseudo-terminal (Pty) serves well: it is readable when the test
// writes to its master, and hangs up with POLLHUP and failing reads and writes when the test
// closes the master, as an unplugged hidraw node does. Each node needs a device of its own:
// the backend's locks are taken on the device, and tests running in parallel would see each
// other's locks on a shared one such as /dev/null.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "emulator/module.h"
#include "platform/linux/hidraw.h"

namespace talvo::test {

// The converter's report descriptor (the emulated module's own), or one with another top-level
// collection.
inline std::vector<uint8_t> vendorDescriptor(uint16_t usagePage = 0xFF00, uint8_t usage = 1) {
    return emu::reportDescriptor(usagePage, usage);
}

// A pseudo-terminal in raw mode: the slave stands in for a hidraw node, the master for the
// device behind it.
class Pty {
  public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        slavePath_ = ptsname(master_);
        // Held open so that the line settings stay while the backend opens and closes it.
        slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t;
        if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave_, TCSANOW, &t);
        }
    }
    ~Pty() {
        hangUp();
        if (slave_ >= 0) close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    const std::string& slavePath() const { return slavePath_; }
    // Makes `data` readable on the slave.
    bool send(const void* data, size_t n) { return write(master_, data, n) == ssize_t(n); }
    // Bytes the slave holds that nobody has read yet.
    int unread() const {
        int n = -1;
        return slave_ >= 0 && ioctl(slave_, FIONREAD, &n) == 0 ? n : -1;
    }
    // The device side goes away: the slave hangs up.
    void hangUp() {
        if (master_ >= 0) close(master_);
        master_ = -1;
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
};

class FakeHidraw {
  public:
    FakeHidraw() {
        char pattern[] = "/tmp/talvo-hidraw-XXXXXX";
        if (mkdtemp(pattern)) root_ = pattern;
        std::filesystem::create_directories(root_ + "/sys/class/hidraw");
        std::filesystem::create_directories(root_ + "/sys/bus/hid/devices");
        std::filesystem::create_directories(root_ + "/dev");
        platform::setHidrawRoots((root_ + "/sys").c_str(), (root_ + "/dev").c_str());
    }
    ~FakeHidraw() {
        platform::setHidrawRoots(nullptr, nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FakeHidraw(const FakeHidraw&) = delete;
    FakeHidraw& operator=(const FakeHidraw&) = delete;

    const std::string& root() const { return root_; }

    // A pseudo-terminal that lives as long as the tree; its slave's path, to pass as `target`.
    Pty& newPty() {
        ptys_.push_back(std::make_unique<Pty>());
        return *ptys_.back();
    }
    std::string newTarget() { return newPty().slavePath(); }

    // A HID device with its uevent (HID_UNIQ left out when uniq is nullptr) and descriptor.
    void addHidDevice(const std::string& hidName, uint16_t vendorId, uint16_t productId,
                      const char* uniq, const std::vector<uint8_t>& descriptor) {
        std::string dir = root_ + "/sys/bus/hid/devices/" + hidName;
        std::filesystem::create_directories(dir);
        char hidId[64];
        std::snprintf(hidId, sizeof hidId, "HID_ID=0003:%08X:%08X\n", vendorId, productId);
        std::string uevent = "DRIVER=hid-generic\n" + std::string(hidId) + "HID_NAME=Test\n";
        if (uniq) uevent += "HID_UNIQ=" + std::string(uniq) + "\n";
        uevent += "MODALIAS=hid:b0003g0001v0000\n";
        writeFile(dir + "/uevent", uevent);
        writeFile(dir + "/report_descriptor", std::string(descriptor.begin(), descriptor.end()));
    }

    // Node `node` of HID device `hidName`, behaving as the character device at `target`.
    void addNode(const std::string& node, const std::string& hidName, const std::string& target) {
        std::string dir = root_ + "/sys/class/hidraw/" + node;
        std::filesystem::create_directories(dir);
        struct stat st {};
        stat(target.c_str(), &st);
        writeFile(dir + "/dev", std::to_string(major(st.st_rdev)) + ":" +
                                    std::to_string(minor(st.st_rdev)) + "\n");
        relink(node, hidName);
        std::string dev = root_ + "/dev/" + node;
        std::filesystem::remove(dev);
        std::filesystem::create_symlink(target, dev);
    }

    // Points the node at another HID device, as when its name is reused by a newcomer.
    void relink(const std::string& node, const std::string& hidName) {
        std::string link = root_ + "/sys/class/hidraw/" + node + "/device";
        std::filesystem::remove(link);
        std::filesystem::create_symlink("../../../bus/hid/devices/" + hidName, link);
    }

    // A whole module: HID device and node.
    void addModule(const std::string& node, const std::string& hidName, uint16_t vendorId,
                   uint16_t productId, const char* uniq, const std::string& target,
                   const std::vector<uint8_t>& descriptor = vendorDescriptor()) {
        addHidDevice(hidName, vendorId, productId, uniq, descriptor);
        addNode(node, hidName, target);
    }

    // The node and its HID device vanish, as on unplugging.
    void remove(const std::string& node, const std::string& hidName) {
        std::filesystem::remove_all(root_ + "/sys/class/hidraw/" + node);
        std::filesystem::remove_all(root_ + "/sys/bus/hid/devices/" + hidName);
        std::filesystem::remove(root_ + "/dev/" + node);
    }

    static void writeFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

  private:
    std::string root_;
    std::vector<std::unique_ptr<Pty>> ptys_;
};

}  // namespace talvo::test
