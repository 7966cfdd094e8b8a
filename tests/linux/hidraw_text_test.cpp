// Device paths and sysfs text of the hidraw backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/hidraw_text.h"

namespace talvo::hidraw {
namespace {

// Takes over the allocated path and frees it. A refusal (null) becomes "(null)", which tests can
// compare like any other result and which keeps std::string from being built from a null pointer.
std::string made(uint16_t vid, uint16_t pid, const char* hidName, const char* node) {
    char* p = makeDevicePath(vid, pid, hidName, node);
    std::string s = p ? p : "(null)";
    std::free(p);
    return s;
}

TEST(DevicePath, CarriesTheIdsWhereTheScanReadsThem) {
    std::string path = made(0x1209, 0xab01, "0003:1209:AB01.002F", "hidraw12");
    // The digits in front are lower case, while the HID name keeps the upper case it was given.
    EXPECT_EQ(path, "\\\\?\\hid#vid_1209&pid_ab01#0003:1209:AB01.002F#hidraw12");
    // The scan takes the vendor digits from characters 12-15 and the product's from 21-24.
    EXPECT_EQ(path.substr(12, 4), "1209");
    // The prefix up to "vid_" is 12 characters, the vendor digits fill 12 to 15 and "&pid_" fills
    // 16 to 20, so the product starts at 21.
    EXPECT_EQ(path.substr(21, 4), "ab01");
}

TEST(DevicePath, TellsAttachmentsOfTheSameNodeApart) {
    // The node name comes back for the next device; the HID device's sequence number does not.
    EXPECT_NE(made(0x1209, 1, "0003:1209:0001.0007", "hidraw0"),
              made(0x1209, 1, "0003:1209:0001.0008", "hidraw0"));
}

// Uses long names on purpose: a five-digit sequence and the largest 32-bit node number must come
// back uncut.
TEST(DevicePath, RoundTrips) {
    char* p = makeDevicePath(0x1209, 0x0001, "0003:1209:0001.1A2B3", "hidraw4294967295");
    ASSERT_NE(p, nullptr);
    DevicePath parts;
    ASSERT_TRUE(parseDevicePath(p, &parts));
    // Freed before the parts are checked, so the names in parts must be copies and not pointers
    // into the path.
    std::free(p);
    EXPECT_EQ(parts.vendorId, 0x1209);
    EXPECT_EQ(parts.productId, 0x0001);
    EXPECT_STREQ(parts.hidName, "0003:1209:0001.1A2B3");
    EXPECT_STREQ(parts.nodeName, "hidraw4294967295");
}

// One fault per call: a node name with a directory in it, a node without a number, a HID name of
// another form, and a HID name without its sequence.
TEST(DevicePath, IsNotMadeOfNamesThatAreNotWellFormed) {
    EXPECT_EQ(made(0x1209, 1, "0003:1209:0001.0001", "../hidraw0"), "(null)");
    EXPECT_EQ(made(0x1209, 1, "0003:1209:0001.0001", "hidraw"), "(null)");
    EXPECT_EQ(made(0x1209, 1, "../../etc", "hidraw0"), "(null)");
    EXPECT_EQ(made(0x1209, 1, "0003:1209:0001", "hidraw0"), "(null)");
}

// Each string becomes a test of its own, so one path that parses does not hide the others.
class RefusedPath : public testing::TestWithParam<const char*> {};

TEST_P(RefusedPath, DoesNotParse) {
    DevicePath parts;
    EXPECT_FALSE(parseDevicePath(GetParam(), &parts)) << GetParam();
}

// Paths of other platforms and forgeries that would make the backend open something else.
INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedPath,
    testing::Values("", "\\\\?\\hid#vid_1209&pid_0001",
                    "\\\\?\\hid#vid_1209&pid_0001#7&1d2b&0&0000#{4d1e55b2-f16f-11cf-88cb}",
                    "\\\\?\\hid#vid_1209&pid_0001#0003:1209:0001.0001#../../tmp/x",
                    "\\\\?\\hid#vid_1209&pid_0001#0003:1209:0001.0001#hidraw0/..",
                    "\\\\?\\hid#vid_1209&pid_0001#0003:1209:0001.0001#",
                    "\\\\?\\hid#vid_1209&pid_0001#0003:1209:0001.0001#hidraw0#hidraw1",
                    "\\\\?\\hid#VID_1209&PID_0001#0003:1209:0001.0001#hidraw0",
                    "\\\\?\\hid#vid_120A&pid_0001#0003:120A:0001.0001#hidraw0",
                    // IDs in front that are not those of the HID device named.
                    "\\\\?\\hid#vid_1209&pid_0001#0003:1234:0001.0001#hidraw0",
                    "\\\\?\\hid#vid_1209&pid_0001#0003:1209:0002.0001#hidraw0", "/dev/hidraw0"));

// All fields are hex, so the sequence "00FF" is 255. It may be longer than four digits, but the
// nine digits of the last bad name would not fit 32 bits.
TEST(HidName, ReadsTheKernelsDeviceNames) {
    HidName n;
    ASSERT_TRUE(parseHidName("0003:1209:ABCD.00FF", &n));
    EXPECT_EQ(n.bus, 3);
    EXPECT_EQ(n.vendorId, 0x1209);
    EXPECT_EQ(n.productId, 0xABCD);
    EXPECT_EQ(n.sequence, 0xFFu);
    ASSERT_TRUE(parseHidName("0005:046D:B01A.12345", &n));  // past four digits
    EXPECT_EQ(n.sequence, 0x12345u);
    // These miss the sequence, have a fifth product digit, a trailing character, wrong separators,
    // an empty bus and too long a sequence, in that order.
    for (const char* bad : {"0003:1209:ABCD", "0003:1209:ABCDE.0001", "0003:1209:ABCD.0001x",
                            "0003-1209-ABCD.0001", ":1209:ABCD.0001", "0003:1209:ABCD.123456789"})
        EXPECT_FALSE(parseHidName(bad, &n)) << bad;
}

TEST(Uevent, FindsTheKeyOnItsOwnLine) {
    const char text[] =
        "DRIVER=hid-generic\nHID_ID=0003:00001209:00000001\nHID_NAME=Converter\n"
        "HID_PHYS=usb-0000:00:14.0-1/input0\nHID_UNIQ=00A1B2\nMODALIAS=hid:b0003";
    char value[64];
    // The length passed leaves out the terminating NUL, so the end of the text is known by the
    // length alone.
    ASSERT_TRUE(ueventValue(text, sizeof text - 1, "HID_UNIQ", value, sizeof value));
    EXPECT_STREQ(value, "00A1B2");
    ASSERT_TRUE(ueventValue(text, sizeof text - 1, "MODALIAS", value, sizeof value));
    EXPECT_STREQ(value, "hid:b0003");  // the last line has no newline
    // "HID" is only the beginning of several keys and "ID" only the end of HID_ID; a key has to
    // match whole, from the start of its line to the '='.
    EXPECT_FALSE(ueventValue(text, sizeof text - 1, "HID", value, sizeof value));
    EXPECT_FALSE(ueventValue(text, sizeof text - 1, "ID", value, sizeof value));
    // A value that does not fit is not cut.
    EXPECT_FALSE(ueventValue(text, sizeof text - 1, "HID_UNIQ", value, 6));
    // "00A1B2" is six characters and needs a seventh for the NUL: a size of 6 is refused above, 7
    // is just enough.
    ASSERT_TRUE(ueventValue(text, sizeof text - 1, "HID_UNIQ", value, 7));
    // An empty value is a value.
    const char empty[] = "HID_UNIQ=\n";
    // True with an empty string tells a key without a value from a key that is absent, which gives
    // false.
    ASSERT_TRUE(ueventValue(empty, sizeof empty - 1, "HID_UNIQ", value, sizeof value));
    EXPECT_STREQ(value, "");
}

// Vendor and product are eight hex digits wide here but come out as 16-bit values: 00001209 gives
// 0x1209. A missing field, a trailing space or a ninth digit is refused.
TEST(Uevent, ReadsHidId) {
    uint16_t bus, vid, pid;
    ASSERT_TRUE(parseHidId("0003:00001209:0000ABCD", &bus, &vid, &pid));
    EXPECT_EQ(bus, 3);
    EXPECT_EQ(vid, 0x1209);
    EXPECT_EQ(pid, 0xABCD);
    EXPECT_FALSE(parseHidId("0003:00001209", &bus, &vid, &pid));
    EXPECT_FALSE(parseHidId("0003:00001209:0000ABCD ", &bus, &vid, &pid));
    EXPECT_FALSE(parseHidId("0003:000001209:0000ABCD", &bus, &vid, &pid));
}

struct Utf8Case {
    const char* name;
    // A std::string and not a char pointer, so that a case can carry a NUL inside its input.
    std::string in;
    std::u16string out;
};

// Test names and failure messages show the case by its name, not as raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) {
    *os << c.name;
}

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, BecomesUtf16) {
    char16_t buf[256];
    size_t n = utf8ToUtf16(GetParam().in.data(), GetParam().in.size(), buf, 256);
    EXPECT_EQ(std::u16string(buf, n), GetParam().out);
    // The returned count leaves out the NUL, which stands right behind the last unit.
    EXPECT_EQ(buf[n], 0);
}

// Invalid input gives one U+FFFD for each byte, not one for each sequence: C0 AF gives two, ED A0
// 80 three, and the cut-off E2 82 two. The astral character becomes a surrogate pair. The case
// names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Strings, Utf8,
    testing::Values(Utf8Case{"Ascii", "00A1B2", u"00A1B2"}, Utf8Case{"Empty", "", u""},
                    Utf8Case{"TwoBytes", "\xC3\xA9", u"\u00E9"},
                    Utf8Case{"ThreeBytes", "\xE2\x82\xAC", u"\u20AC"},
                    Utf8Case{"Astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
                    Utf8Case{"StrayContinuation", "a\x80z", u"a\uFFFDz"},
                    Utf8Case{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
                    Utf8Case{"Surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
                    Utf8Case{"CutShort", "ab\xE2\x82", u"ab\uFFFD\uFFFD"},
                    Utf8Case{"StopsAtNul", std::string("ab\0cd", 5), u"ab"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

TEST(Utf8Limit, CutsAtAWholeCharacter) {
    char16_t buf[4];
    // Three units and the NUL fit; the astral character would need units 3 and 4.
    EXPECT_EQ(utf8ToUtf16("ab\xC3\xA9\xF0\x9F\x98\x80", 8, buf, 4), 3u);
    EXPECT_EQ(std::u16string(buf, 3), u"ab\u00E9");
    EXPECT_EQ(buf[3], 0);
    // Here "abc" already fills the three units beside the NUL, so nothing of the four-byte
    // character is written.
    EXPECT_EQ(utf8ToUtf16("abc\xF0\x9F\x98\x80", 7, buf, 4), 3u);
    EXPECT_EQ(buf[3], 0);
    std::string longText(400, '7');
    char16_t serial[256];
    // 400 characters are cut to 255, because the last of the 256 units is kept for the NUL.
    EXPECT_EQ(utf8ToUtf16(longText.data(), longText.size(), serial, 256), 255u);
    EXPECT_EQ(serial[255], 0);
}

}  // namespace
}  // namespace talvo::hidraw
