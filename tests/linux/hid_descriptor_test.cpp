// The report-descriptor reader: what it takes as a device's top-level collection, and that it
// refuses malformed descriptors instead of guessing.
#include <gtest/gtest.h>

#include <vector>

#include "emulator/module.h"
#include "platform/linux/hid_descriptor.h"

namespace talvo::hid {
namespace {

using Bytes = std::vector<uint8_t>;

struct CollectionCase {
    const char* name;
    Bytes descriptor;
    uint16_t usagePage;
    uint16_t usage;
};

// Test names and failure messages show the case by its name, not as raw bytes.
void PrintTo(const CollectionCase& c, std::ostream* os) {
    *os << c.name;
}

class FirstCollection : public testing::TestWithParam<CollectionCase> {};

TEST_P(FirstCollection, NamesUsagePageAndUsage) {
    const CollectionCase& c = GetParam();
    uint16_t page = 0xDEAD, usage = 0xBEEF;
    ASSERT_TRUE(firstTopLevelCollection(c.descriptor.data(), c.descriptor.size(), &page, &usage));
    EXPECT_EQ(page, c.usagePage);
    EXPECT_EQ(usage, c.usage);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, FirstCollection,
    testing::Values(
        // The converter's own: vendor page, usage 1, 512-byte reports in and out.
        CollectionCase{"Converter", emu::reportDescriptor(), 0xFF00, 1},
        // A boot keyboard's first lines: one-byte usage page item.
        CollectionCase{"Keyboard", {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0}, 0x0001, 6},
        // Of several Usage items the collection takes the first.
        CollectionCase{"FirstUsageWins",
                       {0x06, 0x00, 0xFF, 0x09, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0},
                       0xFF00,
                       1},
        // The usage page in force at the Collection item completes a short Usage.
        CollectionCase{
            "PageAfterUsage", {0x09, 0x01, 0x06, 0x00, 0xFF, 0xA1, 0x01, 0xC0}, 0xFF00, 1},
        // A four-byte Usage names its own page.
        CollectionCase{"ExtendedUsage",
                       {0x05, 0x01, 0x0B, 0x02, 0x00, 0x00, 0xFF, 0xA1, 0x01, 0xC0},
                       0xFF00,
                       2},
        // Without a Usage the collection's usage is 0.
        CollectionCase{"NoUsage", {0x06, 0x00, 0xFF, 0xA1, 0x01, 0xC0}, 0xFF00, 0},
        // Locals end with the main item they belong to; the second collection is not first.
        CollectionCase{
            "LocalsCleared",
            {0x06, 0x00, 0xFF, 0x09, 0x07, 0xA1, 0x01, 0xC0, 0x09, 0x01, 0xA1, 0x01, 0xC0},
            0xFF00,
            7},
        // Nested collections are not top-level ones.
        CollectionCase{"Nested",
                       {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1,
                        0x02, 0xC0, 0xC0},
                       0x000C,
                       1},
        // Push and Pop restore the usage page.
        CollectionCase{"PushPop",
                       {0x06, 0x00, 0xFF, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x01, 0xA1, 0x01, 0xC0},
                       0xFF00,
                       1},
        // Long items and reserved types are stepped over.
        CollectionCase{
            "LongItem",
            {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x0C, 0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0},
            0xFF00,
            1}),
    [](const testing::TestParamInfo<CollectionCase>& info) { return info.param.name; });

struct MalformedCase {
    const char* name;
    Bytes descriptor;
    DescriptorError error;
};

// Test names and failure messages show the case by its name, not as raw bytes.
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsRefused) {
    const MalformedCase& c = GetParam();
    DescriptorSummary summary;
    EXPECT_EQ(parseReportDescriptor(c.descriptor.data(), c.descriptor.size(), &summary), c.error);
    uint16_t page = 0, usage = 0;
    EXPECT_FALSE(firstTopLevelCollection(c.descriptor.data(), c.descriptor.size(), &page, &usage));
}

Bytes deepCollections(int depth) {
    Bytes d;
    for (int i = 0; i < depth; ++i)
        d.insert(d.end(), {0xA1, 0x00});
    for (int i = 0; i < depth; ++i)
        d.push_back(0xC0);
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, Malformed,
    testing::Values(
        MalformedCase{"ItemDataPastEnd", {0x06, 0x00}, DescriptorError::Truncated},
        MalformedCase{"FourByteItemPastEnd", {0x0B, 0x01, 0x00, 0x00}, DescriptorError::Truncated},
        MalformedCase{"LongItemPastEnd", {0xFE, 0x05, 0x10, 0x00}, DescriptorError::Truncated},
        MalformedCase{"LongItemHeaderPastEnd", {0xFE, 0x05}, DescriptorError::Truncated},
        MalformedCase{"EndWithoutCollection", {0xC0}, DescriptorError::Unbalanced},
        MalformedCase{"CollectionLeftOpen", {0x09, 0x01, 0xA1, 0x01}, DescriptorError::Unbalanced},
        MalformedCase{"PopWithoutPush", {0xB4, 0xA1, 0x01, 0xC0}, DescriptorError::PopWithoutPush},
        MalformedCase{"TooDeep", deepCollections(kMaxCollectionDepth + 1),
                      DescriptorError::TooDeep},
        MalformedCase{"PushedTooDeep", Bytes(kMaxGlobalStackDepth + 1, 0xA4),
                      DescriptorError::TooDeep},
        MalformedCase{"TooLong", Bytes(kMaxDescriptorSize + 1, 0x00), DescriptorError::TooLong},
        MalformedCase{"Empty", {}, DescriptorError::None}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(DescriptorSummary, CountsEveryTopLevelCollectionAndRecordsTheFirstOnes) {
    Bytes d;
    for (int i = 0; i < kMaxTopLevelCollections + 3; ++i)
        d.insert(d.end(), {0x06, 0x00, 0xFF, 0x09, uint8_t(i + 1), 0xA1, 0x01, 0xC0});
    d.insert(d.end(), {0x85, 0x02});  // a Report ID item
    DescriptorSummary s;
    ASSERT_EQ(parseReportDescriptor(d.data(), d.size(), &s), DescriptorError::None);
    EXPECT_EQ(s.topLevelCount, kMaxTopLevelCollections + 3);
    for (int i = 0; i < kMaxTopLevelCollections; ++i) {
        EXPECT_EQ(s.topLevel[i].usage, i + 1);
        EXPECT_EQ(s.topLevel[i].type, 1);
    }
    EXPECT_TRUE(s.usesReportIds);
}

TEST(DescriptorSummary, AcceptsTheDeepestNestingAllowed) {
    Bytes d = deepCollections(kMaxCollectionDepth);
    DescriptorSummary s;
    EXPECT_EQ(parseReportDescriptor(d.data(), d.size(), &s), DescriptorError::None);
    EXPECT_EQ(s.topLevelCount, 1);
}

}  // namespace
}  // namespace talvo::hid
