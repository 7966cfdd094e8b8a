// A small reader of HID report descriptors: just enough to name a device's top-level
// collections, which is how the scan tells the converter's command interface from anything else
// a HID device may offer.
//
// The descriptor comes from the device, so every byte is untrusted: the reader never reads past
// `size`, allocates nothing, keeps fixed-size state and runs in time linear in `size`. It
// includes no OS header, so it can be tested and fuzzed anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::hid {

// The longest descriptor the reader looks at; the kernel refuses longer ones too.
constexpr size_t kMaxDescriptorSize = 4096;
// Top-level collections recorded in a summary; further ones are counted but not recorded.
constexpr int kMaxTopLevelCollections = 8;
// Nesting limits. A descriptor that goes deeper is taken as malformed, as the kernel's parser
// would refuse it as well.
constexpr int kMaxCollectionDepth = 32;
constexpr int kMaxGlobalStackDepth = 8;

struct TopLevelCollection {
    uint16_t usagePage;
    uint16_t usage;
    uint8_t type;  // 0 physical, 1 application, 2 logical, ...
};

struct DescriptorSummary {
    int topLevelCount;  // all top-level collections, also those beyond the recorded ones
    TopLevelCollection topLevel[kMaxTopLevelCollections];
    bool usesReportIds;  // a Report ID item occurs: every report then starts with its ID
};

enum class DescriptorError {
    None,
    TooLong,     // longer than kMaxDescriptorSize
    Truncated,   // an item's data runs past the end
    Unbalanced,  // End Collection without a Collection, or a Collection left open
    TooDeep,     // collections or Push items nested beyond the limits
    PopWithoutPush,
};

// Reads `size` bytes at `data` (nullptr allowed when size is 0). On DescriptorError::None,
// *summary describes the descriptor; otherwise *summary holds what was read before the error.
DescriptorError parseReportDescriptor(const uint8_t* data, size_t size, DescriptorSummary* summary);

// The usage page and usage of the first top-level collection. false when the descriptor is
// malformed or declares no collection.
bool firstTopLevelCollection(const uint8_t* data, size_t size, uint16_t* usagePage,
                             uint16_t* usage);

}  // namespace talvo::hid
