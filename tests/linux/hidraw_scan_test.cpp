// The library's scan over the hidraw backend, on a sysfs of the test's own: what is listed, in
// which order, and that a module that took over another's node is listed as itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_hidraw.h"
#include "frame/slots.h"
#include "platform/linux/hidraw.h"
#include "talvo.h"
#include "talvo_config.h"
#if defined(TALVO_EXTENSIONS)
#include "talvo_ex.h"
#endif

namespace talvo::test {
namespace {

using Listed = std::vector<std::pair<uint16_t, uint32_t>>;

// Reads back the list that the last TALVO_ScanDevice left, so a test scans first. The count comes
// back as a uint8_t, at most 255, which the two 256-element arrays can hold.
Listed list() {
    uint16_t pids[256];
    uint32_t serials[256];
    uint8_t n = TALVO_ListDevice(pids, serials);
    Listed out;
    for (uint8_t i = 0; i < n; ++i)
        out.emplace_back(pids[i], serials[i]);
    return out;
}

class HidrawScan : public testing::Test {
  protected:
    // main loads the library once for all tests, so a list would outlive the test that filled it.
    // The second tree has to stay alive until the scan has returned, hence a local that goes at
    // the end of this method.
    void TearDown() override {
        // An empty tree of its own empties the list, without a look at the machine's sysfs.
        fake.reset();
        FakeHidraw empty;
        TALVO_ScanDevice();
    }
    // Held by pointer so that TearDown can destroy the tree before the fixture itself goes.
    std::unique_ptr<FakeHidraw> fake = std::make_unique<FakeHidraw>();
    const uint16_t vid = config::kUsbVendorId;
    const uint16_t pid = config::kUsbProductId;
};

// Builds the sysfs name of a HID device in upper-case hex: vendor 0x1209, product 1, sequence 1
// give "0003:1209:0001.0001". The sequence keeps apart modules that share both ids.
std::string hidName(uint16_t vid, uint16_t pid, int sequence) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0003:%04X:%04X.%04X", vid, pid, sequence);
    return buf;
}

TEST_F(HidrawScan, ListsTheConvertersSortedWithTheirSerialNumbers) {
    // The serial strings are hex, "30" being listed as 0x30, and they are added out of order so
    // that the sorting shows.
    fake->addModule("hidraw0", hidName(vid, pid, 1), vid, pid, "30", fake->newTarget());
    fake->addModule("hidraw1", hidName(vid, pid, 2), vid, pid, "10", fake->newTarget());
    fake->addModule("hidraw2", hidName(vid, pid, 3), vid, pid, "20", fake->newTarget());
    // The highest serial of all comes first in the expected list, because the product id is
    // compared before the serial and this one is 0.
    fake->addModule("hidraw3", hidName(vid, 0x0000, 4), vid, 0x0000, "FFFF", fake->newTarget());
    // Not the converter: another vendor, another product, another top-level collection.
    fake->addModule("hidraw4", hidName(uint16_t(vid + 1), pid, 5), uint16_t(vid + 1), pid, "1",
                    fake->newTarget());
    fake->addModule("hidraw5", hidName(vid, uint16_t(pid + 1), 6), vid, uint16_t(pid + 1), "2",
                    fake->newTarget());
    // Both ids match the converter here and the report descriptor alone differs, so a scan that
    // went by ids would list it.
    fake->addModule("hidraw6", hidName(vid, pid, 7), vid, pid, "3", fake->newTarget(),
                    vendorDescriptor(0xFF00, 2));

    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (Listed{{0x0000, 0xFFFF}, {pid, 0x10}, {pid, 0x20}, {pid, 0x30}}));
}

#if defined(TALVO_EXTENSIONS)
// Interfaces passed over for what they are, before any call on them could fail, still name
// their node: that is what a user looks for in /dev.
TEST_F(HidrawScan, TheScanReportNamesTheNodeOfEveryInterfacePassedOver) {
    // The one module that is listed; it must not turn up among the skips, which is why two are
    // expected from three nodes.
    fake->addModule("hidraw2", hidName(vid, pid, 1), vid, pid, "1", fake->newTarget());
    fake->addModule("hidraw4", hidName(uint16_t(vid + 1), pid, 2), uint16_t(vid + 1), pid, "1",
                    fake->newTarget());
    fake->addModule("hidraw6", hidName(vid, pid, 3), vid, pid, "3", fake->newTarget(),
                    vendorDescriptor(0x0001, 6));
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    ASSERT_EQ(list(), (Listed{{pid, 1}}));
    TALVO_ExSkip skips[4] = {};
    // The struct size goes into the first element before the call; the other elements stay zeroed.
    skips[0].size = sizeof skips[0];
    uint32_t count = 0;
    ASSERT_EQ(TALVO_ExGetScanSkips(skips, 4, &count), 0u);
    // Fatal on a mismatch, since the loop below indexes expected, which has two entries, by this
    // count.
    ASSERT_EQ(count, 2u);
    struct Expected {
        uint32_t reason;
        const char* node;
    };
    // In the order in which the report is expected to give them, as entries are compared by
    // position.
    const Expected expected[] = {{TALVO_ExSkipOtherDevice, "hidraw4"},
                                 {TALVO_ExSkipOtherCollection, "hidraw6"}};
    for (uint32_t i = 0; i < count; ++i) {
        SCOPED_TRACE(expected[i].node);
        EXPECT_EQ(skips[i].reason, expected[i].reason);
        EXPECT_EQ(std::string(skips[i].node), fake->root() + "/dev/" + expected[i].node);
    }
}
#endif

TEST_F(HidrawScan, AModuleSwappedForAnotherOnTheSameNodeIsListedWithItsOwnSerial) {
    fake->addModule("hidraw0", hidName(vid, pid, 1), vid, pid, "111", fake->newTarget());
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    ASSERT_EQ(list(), (Listed{{pid, 0x111}}));

    // The node name and both ids stay the same; the HID name's sequence and the serial change. A
    // result remembered by node name would still give 0x111 on the second scan.
    fake->remove("hidraw0", hidName(vid, pid, 1));
    fake->addModule("hidraw0", hidName(vid, pid, 2), vid, pid, "222", fake->newTarget());
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (Listed{{pid, 0x222}}));
}

TEST_F(HidrawScan, AModuleHeldByAnotherOpenerIsNotListed) {
    fake->addModule("hidraw0", hidName(vid, pid, 1), vid, pid, "5", fake->newTarget());
    fake->addModule("hidraw1", hidName(vid, pid, 2), vid, pid, "6", fake->newTarget());
    char path[128];
    // The device path carries the ids in lower case but the HID name as hidName spells it, and
    // ends in the node's name.
    std::snprintf(path, sizeof path, "\\\\?\\hid#vid_%04x&pid_%04x#%s#hidraw1", vid, pid,
                  hidName(vid, pid, 2).c_str());
    // The holder is this same process, through the backend itself; the lock still keeps the scan
    // from listing the module.
    platform::Device* held = platform::hidrawBackend().openExclusive(path);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (Listed{{pid, 5}}));
    // Closing gives the node free, and the next scan must find the module again: being busy once
    // is not remembered.
    platform::hidrawBackend().closeDevice(held);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (Listed{{pid, 5}, {pid, 6}}));
}

}  // namespace
}  // namespace talvo::test

// Its own main, because the hidraw backend has to be installed before libraryLoad and before a
// test scans. The result is kept in a variable so that the library is unloaded before the process
// returns it.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    talvo::platform::install(&talvo::platform::hidrawBackend());
    talvo::libraryLoad();
    int rc = RUN_ALL_TESTS();
    talvo::libraryUnload();
    return rc;
}
