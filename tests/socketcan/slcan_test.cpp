// The slcan codec: the lines the kernel's slcan discipline writes and reads.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tools/socketcan/slcan.h"

namespace {

using talvo::slcan::Frame;
using talvo::slcan::Item;

std::string encoded(const Frame& f) {
    char line[talvo::slcan::kMaxFrameLine];
    return std::string(line, talvo::slcan::encode(f, line));
}

Frame frame(uint32_t id, bool ext, bool rtr, uint8_t dlc, std::vector<uint8_t> data = {}) {
    Frame f;
    f.id = id;
    f.extended = ext;
    f.remote = rtr;
    f.dlc = dlc;
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        f.data[i] = data[i];
    return f;
}

TEST(Slcan, EncodesTheLinesTheKernelParses) {
    struct Case {
        Frame f;
        const char* line;
    } cases[] = {
        {frame(0x123, false, false, 4, {0xDE, 0xAD, 0xBE, 0xEF}), "t1234DEADBEEF\r"},
        {frame(0x7FF, false, false, 0), "t7FF0\r"},
        {frame(0x12345678, true, false, 2, {1, 2}),
         "T123456782"
         "0102\r"},
        {frame(0x7FF, false, true, 3), "r7FF3\r"},  // remote: DLC, no data
        {frame(0x1ABCDEF0, true, true, 8), "R1ABCDEF08\r"},
        // Out of range values are cut the way the module's records are read: the identifier to
        // its width, the DLC to 8.
        {frame(0xFFFF, false, false, 1, {0xA5}), "t7FF1A5\r"},
        {frame(0xFFFFFFFF, true, false, 12, {1, 2, 3, 4, 5, 6, 7, 8}),
         "T1FFFFFFF80102030405060708\r"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encoded(c.f), c.line);
    EXPECT_EQ(encoded(cases[6].f).size(), talvo::slcan::kMaxFrameLine);
}

TEST(Slcan, ParsesFramesAndRefusesMalformedOnes) {
    struct Case {
        const char* line;
        bool ok;
        Frame f;
    } cases[] = {
        {"t1234DEADBEEF", true, frame(0x123, false, false, 4, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"t1234deadbeef", true, frame(0x123, false, false, 4, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"t0000", true, frame(0, false, false, 0)},
        {"T1FFFFFFF80102030405060708", true,
         frame(0x1FFFFFFF, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"r7FF8", true, frame(0x7FF, false, true, 8)},
        {"R000000010", true, frame(1, true, true, 0)},
        {"t1231111234", true, frame(0x123, false, false, 1, {0x11})},  // + 4-digit timestamp
        {"t800", false, {}},                                           // no DLC
        {"t8000", false, {}},                                          // identifier above 0x7FF
        {"T200000000", false, {}},                                     // identifier above 29 bits
        {"t1239", false, {}},                                          // DLC 9
        {"t1232AA", false, {}},                                        // one data byte short
        {"t1231AAB", false, {}},                                       // one digit too many
        {"t1231GG", false, {}},                                        // not hex
        {"t12x0", false, {}},
        {"r1230AA", false, {}},  // remote frames carry no data
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Item item = talvo::slcan::parseLine(c.line, std::char_traits<char>::length(c.line));
        if (!c.ok) {
            EXPECT_EQ(item.kind, Item::Bad);
            continue;
        }
        ASSERT_EQ(item.kind, Item::FrameLine);
        EXPECT_EQ(item.frame.id, c.f.id);
        EXPECT_EQ(item.frame.extended, c.f.extended);
        EXPECT_EQ(item.frame.remote, c.f.remote);
        EXPECT_EQ(item.frame.dlc, c.f.dlc);
        EXPECT_EQ(std::string(item.frame.data, item.frame.data + 8),
                  std::string(c.f.data, c.f.data + 8));
        // And back to the same line, with hex digits in upper case, as the kernel writes them.
        std::string upper = c.line;
        for (size_t i = 1; i < upper.size(); ++i)
            upper[i] = char(std::toupper(upper[i]));
        if (upper != "t1231111234") {  // the timestamp is not sent back
            EXPECT_EQ(encoded(item.frame), upper + "\r");
        }
    }
}

TEST(Slcan, ParserCutsTheStreamIntoLinesAcrossReads) {
    // The kernel's open sequence after `ip link set ... bitrate 500000 up`, then two frames,
    // fed in pieces that split lines anywhere.
    const std::string stream = "C\rS6\rO\rt1230\rT000001232AABB\r\r";
    std::vector<Item> items;
    for (size_t split = 0; split <= stream.size(); ++split) {
        talvo::slcan::Parser p;
        items.clear();
        auto sink = [&](const Item& i) { items.push_back(i); };
        p.feed(stream.data(), split, sink);
        p.feed(stream.data() + split, stream.size() - split, sink);
        ASSERT_EQ(items.size(), 5u) << "split at " << split;
        EXPECT_EQ(items[0].kind, Item::Command);
        EXPECT_EQ(items[0].command, 'C');
        EXPECT_EQ(items[1].command, 'S');
        EXPECT_STREQ(items[1].argument, "6");
        EXPECT_EQ(items[2].command, 'O');
        EXPECT_EQ(items[3].kind, Item::FrameLine);
        EXPECT_EQ(items[4].frame.id, 0x123u);
        EXPECT_EQ(items[4].frame.dlc, 2);
    }
}

TEST(Slcan, AnOverlongLineIsOneBadItemAndTheNextLineStillParses) {
    talvo::slcan::Parser p;
    std::vector<Item> items;
    const std::string junk(500, 'x');
    const std::string stream = junk + "\rt1230\r";
    p.feed(stream.data(), stream.size(), [&](const Item& i) { items.push_back(i); });
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, Item::Bad);
    EXPECT_EQ(items[1].kind, Item::FrameLine);
}

}  // namespace
