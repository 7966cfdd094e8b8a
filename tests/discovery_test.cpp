// Scanning and listing: which interfaces are listed, in which order, with which serial number,
// and how entries carry over from one scan to the next.
#include <algorithm>
#include <cctype>
#include <vector>

#include "discovery/device_list.h"
#include "discovery/hex.h"
#include "fixture.h"

namespace talvo::test {
namespace {

// One listed interface, paired up from the two parallel arrays that TALVO_ListDevice fills. The
// defaulted equality lets whole vectors be compared, so a wrong order fails just as a wrong member
// does.
struct Listed {
    uint16_t productId;
    uint32_t serial;
    bool operator==(const Listed&) const = default;
};

// Reads the list as the last scan left it and does not scan itself, so tests call TALVO_ScanDevice
// first. The list index is eight bits wide, so 256 elements per array are enough for any list
// length, but a list of exactly 256 entries reports 0 and would come back empty here.
std::vector<Listed> list() {
    uint16_t pids[256];
    uint32_t serials[256];
    uint8_t n = TALVO_ListDevice(pids, serials);
    std::vector<Listed> out;
    for (int i = 0; i < n; ++i)
        out.push_back({pids[i], serials[i]});
    return out;
}

constexpr uint16_t kPid = config::kUsbProductId;

class DiscoveryTest : public SimTest {};

TEST_F(DiscoveryTest, NothingAttachedListsNothingAndWritesNothing) {
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    // Non-zero fill makes a stray write visible even if it stores zero.
    uint16_t pids[2] = {0xAAAA, 0xAAAA};
    uint32_t serials[2] = {0xBBBB, 0xBBBB};
    EXPECT_EQ(TALVO_ListDevice(pids, serials), 0);
    EXPECT_EQ(pids[0], 0xAAAA);
    EXPECT_EQ(serials[0], 0xBBBBu);
}

TEST_F(DiscoveryTest, SortedByProductIdThenSerial) {
    addModule(0x30);
    addModule(0x10);
    addModule(0x20);
    // Enumerated last and with the highest serial, yet expected first, because product ID 0
    // outranks any serial comparison.
    addModule(0x99, 0x0000);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (std::vector<Listed>{{0, 0x99}, {kPid, 0x10}, {kPid, 0x20}, {kPid, 0x30}}));
}

// As a signed 32-bit number 0x80000000 is the lowest value there is, so a signed comparison would
// put it ahead of 0x7FFFFFFF.
TEST_F(DiscoveryTest, SerialsCompareUnsigned) {
    addModule(0x80000000);
    addModule(0x7FFFFFFF);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (std::vector<Listed>{{kPid, 0x7FFFFFFF}, {kPid, 0x80000000}}));
}

TEST_F(DiscoveryTest, OfEqualKeysTheLaterEnumeratedStandsFirstAndIsOpened) {
    sim::VirtualDevice& first = addModule(0x10);
    sim::VirtualDevice& second = addModule(0x10);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    ASSERT_EQ(list().size(), 2u);
    // The two entries have the same product ID and serial, so only the device path can tell which
    // one stands first.
    ASSERT_STREQ(g_deviceListHead->devicePath, second.path().c_str());
    uint16_t d;
    ASSERT_EQ(TALVO_OpenDevice(&d, kPid, 0x10), 0u);
    EXPECT_TRUE(second.isOpen());
    EXPECT_FALSE(first.isOpen());
    // The entry in use is skipped by nothing: the lookup finds the open one and refuses.
    EXPECT_EQ(TALVO_OpenDevice(&d, kPid, 0x10), uint32_t(TALVO_ErrModuleInUse));
}

TEST_F(DiscoveryTest, ListIsDoublyLinkedInOrder) {
    // Neither this order nor its reverse is sorted, so a list that merely followed enumeration in
    // either direction would fail.
    for (uint32_t s : {5, 1, 4, 2, 3})
        addModule(s);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    std::vector<uint32_t> forward, backward;
    DeviceEntry* last = nullptr;
    // Keeps the tail for the walk back over prev. A prev link that skips or repeats an entry makes
    // the backward sequence differ from the forward one.
    for (DeviceEntry* e = g_deviceListHead; e; e = e->next) {
        forward.push_back(e->serialNumber);
        last = e;
    }
    for (DeviceEntry* e = last; e; e = e->prev)
        backward.push_back(e->serialNumber);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(forward, (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(backward, forward);
    EXPECT_EQ(g_deviceListHead->prev, nullptr);
}

TEST_F(DiscoveryTest, OpenModuleCarriesOverWithItsMarkAndOldSerial) {
    sim::VirtualDevice& open1 = addModule(0x11);
    sim::VirtualDevice& idle = addModule(0x22);
    uint16_t d = open(0x11);
    // Serial strings change; carried-over entries keep what their first probe read.
    open1.setSerial(u"AAAA");
    // The idle module changes too, which shows that carrying over does not depend on being open.
    // Freshly read, the strings would give 0xAAAA and 0xBBBB.
    idle.setSerial(u"BBBB");
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (std::vector<Listed>{{kPid, 0x11}, {kPid, 0x22}}));
    uint16_t again;
    EXPECT_EQ(TALVO_OpenDevice(&again, kPid, 0x11), uint32_t(TALVO_ErrModuleInUse));
    // Closing has to clear the mark on the entry that came through the rescan, or the open that
    // follows would still be refused.
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    EXPECT_EQ(TALVO_OpenDevice(&again, kPid, 0x11), 0u);
}

TEST_F(DiscoveryTest, UnpluggedModuleLeavesAndComesBackNotInUse) {
    sim::VirtualDevice& dev = addModule(0x11);
    uint16_t d = open(0x11);
    dev.setPresent(false);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_TRUE(list().empty());
    dev.setPresent(true);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (std::vector<Listed>{{kPid, 0x11}}));
    // The scan made while the module was absent dropped its entry and the mark with it, so the
    // returning module starts unmarked even though channel d was never closed.
    ASSERT_EQ(g_deviceListHead->inUse, 0);
    // The stale channel is still open on its dead handle; the module can be opened anew.
    uint16_t d2;
    EXPECT_EQ(TALVO_OpenDevice(&d2, kPid, 0x11), 0u);
    // Channel d stays occupied until it is closed, so the new open must be given another number.
    EXPECT_NE(d2, d);
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    EXPECT_EQ(TALVO_CloseDevice(d2), 0u);
}

TEST_F(DiscoveryTest, PathRules) {
    using sim::hidPath;
    const uint16_t vid = config::kUsbVendorId;
    std::string upper = hidPath(vid, kPid, "u");
    // In a Windows HID path of the form \\?\hid#vid_xxxx&pid_xxxx, twelve characters precede the
    // vendor digits, which puts them at indices 12 to 15. Nothing else is raised to upper case, so
    // a rejection can only come from those four.
    for (size_t i = 12; i < 16; ++i)
        upper[i] = char(std::toupper(upper[i]));
    struct Case {
        std::string path;
        bool listed;
    } cases[] = {
        {hidPath(vid, kPid, "ok"), true},
        {hidPath(vid, 0x0000, "pid0"), true},
        {hidPath(vid, uint16_t(kPid + 1), "otherpid"), false},
        {hidPath(uint16_t(vid + 1), kPid, "othervid"), false},
        {hidPath(vid, kPid, "").substr(0, 24), false},  // shorter than 25 characters
        {hidPath(vid, kPid, "").substr(0, 25), true},   // just long enough
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Leaves one device per case. Otherwise a path listed in an earlier case would still be
        // counted in the later ones.
        sim::reset();
        sim::addDevice(c.path).setSerial(u"7");
        ASSERT_EQ(TALVO_ScanDevice(), 0u);
        EXPECT_EQ(list().size(), c.listed ? 1u : 0u);
    }
    // With a vendor ID made of decimal digits alone, upper-casing changes nothing and the path
    // would rightly be listed. The check comes last because GTEST_SKIP leaves the test, and by
    // then the table has run.
    if (upper == hidPath(vid, kPid, "u")) GTEST_SKIP() << "vendor ID has no letter digits";
    sim::reset();
    sim::addDevice(upper).setSerial(u"7");
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_TRUE(list().empty()) << "vendor digits in upper case must not match";
}

TEST_F(DiscoveryTest, SerialConversion) {
    // A serial string as the device reports it, and the number the list must show. Overflow clamps
    // instead of wrapping: "123456789" gives 0xFFFFFFFF, not 0x23456789. A minus sign negates
    // modulo 2^32, so "-1" reaches the same value by another route.
    struct Case {
        std::u16string text;
        uint32_t serial;
    } cases[] = {
        {u"1A2b", 0x1A2B},
        {u"XYZ", 0},
        {u"", 0},
        {u"12G4", 0x12},                    // stops at the first non-hex character
        {u"123456789", 0xFFFFFFFF},         // more than eight significant digits
        {u"00000000DEADBEEF", 0xDEADBEEF},  // leading zeros are not significant
        {u"0x10", 0x10},
        {u"  ff", 0xFF},
        {u"-1", 0xFFFFFFFF},
        {u"12\u00e934", 0x12},                   // narrowing stops at a non-ASCII unit
        {std::u16string(98, u'0') + u"F", 0xF},  // 99 characters are read...
        {std::u16string(99, u'0') + u"F", 0},    // ...but not a 100th
    };
    for (const Case& c : cases) {
        // Each string must be probed afresh, since an entry carried over from the previous case
        // would keep the serial read then.
        sim::reset();
        addModule(1).setSerial(c.text);
        ASSERT_EQ(TALVO_ScanDevice(), 0u);
        // Must be an ASSERT, because the next check indexes element 0.
        ASSERT_EQ(list().size(), 1u);
        EXPECT_EQ(list()[0].serial, c.serial) << std::string(c.text.begin(), c.text.end());
    }
}

TEST_F(DiscoveryTest, InterfacesThatAreNotListed) {
    // Each module has its own serial, so one that is listed by mistake can be identified from the
    // failure output.
    addModule(1).setCollection(0xFF00, 2);
    addModule(2).setCollection(0x0001, 1);
    addModule(3).setCollectionUnreadable();
    addModule(4).setHeldElsewhere(true);
    addModule(5).setPathUnavailable(true);
    addModule(6).setSerialUnreadable();  // listed, with serial number 0
    // An ordinary module after the unusual ones shows that the scan goes on past an interface it
    // rejects.
    addModule(7);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    EXPECT_EQ(list(), (std::vector<Listed>{{kPid, 0}, {kPid, 7}}));
}

TEST_F(DiscoveryTest, ScanThatCannotStartKeepsTheList) {
    addModule(1);
    addModule(2);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    // Takes both modules away, so the entries expected below can only be those of the earlier
    // scan. A list rebuilt now would be empty.
    sim::reset();
    sim::setEnumerationFails(true);
    EXPECT_EQ(TALVO_ScanDevice(), 4u);
    EXPECT_EQ(list(), (std::vector<Listed>{{kPid, 1}, {kPid, 2}}));
    sim::setEnumerationFails(false);
}

TEST_F(DiscoveryTest, ListIndexIsEightBitsWide) {
    for (uint32_t s = 1; s <= 256; ++s)
        addModule(s);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    // One element more than an eight-bit index can reach, so a write at index 256 would land
    // inside the arrays and be seen.
    uint16_t pids[257] = {};
    uint32_t serials[257] = {};
    EXPECT_EQ(TALVO_ListDevice(pids, serials), 0);  // 256 entries
    // The returned count has wrapped from 256 to 0, yet the last slot is filled, so a result of 0
    // does not mean that nothing was written.
    EXPECT_EQ(serials[255], 256u);
    addModule(257);
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    // A marker in the slot that a wider index would use for the 257th entry.
    serials[256] = 0xC0FFEE;
    EXPECT_EQ(TALVO_ListDevice(pids, serials), 1);
    EXPECT_EQ(serials[0], 257u);  // the 257th entry went to index 0 again
    EXPECT_EQ(serials[256], 0xC0FFEEu);
}

// The result is limited to 32 bits even where unsigned long has 64, so "100000000" clamps to
// 0xFFFFFFFF. "0x" without digits yields 0, "-10" is 2^32 - 0x10, and "+A#" accepts the sign and
// stops at the '#'.
TEST(HexConversion, MatchesThirtyTwoBitStrtoul) {
    EXPECT_EQ(parseHex32("ffffffff"), 0xFFFFFFFFu);
    EXPECT_EQ(parseHex32("100000000"), 0xFFFFFFFFu);
    EXPECT_EQ(parseHex32("0x"), 0u);
    EXPECT_EQ(parseHex32("-10"), 0xFFFFFFF0u);
    EXPECT_EQ(parseHex32("+A#"), 0xAu);
}

// The strict reading the tools use for their arguments: all of the text, digits only.
TEST(HexConversion, StrictDigitsTakeTheWholeTextOrNothing) {
    // The limit max is inclusive: "FF" passes with 0xFF and "100" does not. For rejected texts
    // value is only a filler and is not compared. The last row is 2^64, which would wrap to 0 and
    // slip under the limit if overflow were not detected.
    struct Case {
        const char* text;
        unsigned base;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"C0FFEE", 16, 0xFFFFFFFF, true, 0xC0FFEE},
        {"c0ffee", 16, 0xFFFFFFFF, true, 0xC0FFEE},
        {"FFFFFFFF", 16, 0xFFFFFFFF, true, 0xFFFFFFFF},
        {"100000000", 16, 0xFFFFFFFF, false, 0},
        {"FF", 16, 0xFF, true, 0xFF},
        {"100", 16, 0xFF, false, 0},
        {"", 16, 0xFF, false, 0},
        {"0x1", 16, 0xFF, false, 0},
        {"-1", 16, 0xFF, false, 0},
        {" 1", 16, 0xFF, false, 0},
        {"12", 10, 99, true, 12},
        {"1A", 10, 99, false, 0},
        {"18446744073709551615", 10, UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", 10, UINT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        // No row expects 7, so this start value exposes both a success that stores nothing and a
        // failure that touches the output.
        uint64_t v = 7;
        EXPECT_EQ(parseDigits(c.text, c.base, c.max, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 7u) << c.text;
    }
}

}  // namespace
}  // namespace talvo::test
