#include "platform/linux/hid_descriptor.h"

namespace talvo::hid {
namespace {

// Item prefix layout: bits 0-1 data size code (0, 1, 2 or 4 bytes), bits 2-3 type, bits 4-7 tag.
enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };
constexpr uint8_t kLongItemPrefix = 0xFE;

// Main items.
constexpr uint8_t kTagCollection = 0xA;
constexpr uint8_t kTagEndCollection = 0xC;
// Global items.
constexpr uint8_t kTagUsagePage = 0x0;
constexpr uint8_t kTagReportId = 0x8;
constexpr uint8_t kTagPush = 0xA;
constexpr uint8_t kTagPop = 0xB;
// Local items.
constexpr uint8_t kTagUsage = 0x0;

uint32_t littleEndian(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}

}  // namespace

DescriptorError parseReportDescriptor(const uint8_t* data, size_t size,
                                      DescriptorSummary* summary) {
    *summary = {};
    if (size > kMaxDescriptorSize) return DescriptorError::TooLong;

    // Of the global state only the usage page matters here; Push and Pop save and restore it.
    uint16_t usagePage = 0;
    uint16_t pushed[kMaxGlobalStackDepth];
    int pushedCount = 0;
    // The collection takes the first Usage declared before it. A one- or two-byte Usage is
    // completed with the usage page in force at the Collection item; a four-byte Usage names
    // its page itself.
    bool haveUsage = false;
    bool usageHasPage = false;
    uint32_t usage = 0;
    int depth = 0;

    size_t at = 0;
    while (at < size) {
        const uint8_t prefix = data[at++];
        if (prefix == kLongItemPrefix) {
            // Long items carry nothing this reader needs: one size byte, one tag byte, data.
            if (size - at < 2) return DescriptorError::Truncated;
            const size_t length = data[at];
            at += 2;
            if (size - at < length) return DescriptorError::Truncated;
            at += length;
            continue;
        }
        const size_t length = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (size - at < length) return DescriptorError::Truncated;
        const uint32_t value = littleEndian(data + at, length);
        at += length;
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;

        if (type == kMain) {
            if (tag == kTagCollection) {
                if (depth == 0) {
                    if (summary->topLevelCount < kMaxTopLevelCollections) {
                        TopLevelCollection& c = summary->topLevel[summary->topLevelCount];
                        c.usagePage = usageHasPage ? uint16_t(usage >> 16) : usagePage;
                        c.usage = haveUsage ? uint16_t(usage) : 0;
                        c.type = uint8_t(value);
                    }
                    ++summary->topLevelCount;
                }
                if (++depth > kMaxCollectionDepth) return DescriptorError::TooDeep;
            } else if (tag == kTagEndCollection) {
                if (depth == 0) return DescriptorError::Unbalanced;
                --depth;
            }
            // Local items apply to the one main item that follows them.
            haveUsage = false;
            usageHasPage = false;
            usage = 0;
        } else if (type == kGlobal) {
            if (tag == kTagUsagePage) {
                usagePage = uint16_t(value);
            } else if (tag == kTagReportId) {
                summary->usesReportIds = true;
            } else if (tag == kTagPush) {
                if (pushedCount == kMaxGlobalStackDepth) return DescriptorError::TooDeep;
                pushed[pushedCount++] = usagePage;
            } else if (tag == kTagPop) {
                if (pushedCount == 0) return DescriptorError::PopWithoutPush;
                usagePage = pushed[--pushedCount];
            }
        } else if (type == kLocal) {
            if (tag == kTagUsage && !haveUsage) {
                haveUsage = true;
                usageHasPage = length == 4;
                usage = value;
            }
        }
        // Type 3 is reserved; its items are skipped like unknown tags.
    }
    if (depth != 0) return DescriptorError::Unbalanced;
    return DescriptorError::None;
}

bool firstTopLevelCollection(const uint8_t* data, size_t size, uint16_t* usagePage,
                             uint16_t* usage) {
    DescriptorSummary summary;
    if (parseReportDescriptor(data, size, &summary) != DescriptorError::None) return false;
    if (summary.topLevelCount == 0) return false;
    *usagePage = summary.topLevel[0].usagePage;
    *usage = summary.topLevel[0].usage;
    return true;
}

}  // namespace talvo::hid
