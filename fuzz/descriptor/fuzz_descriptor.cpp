// libFuzzer target for the report-descriptor reader: report descriptors come from the device,
// so the reader must stay within its input and its bounds whatever the bytes, and its answers
// must hang together.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/linux/hid_descriptor.h"

using namespace talvo::hid;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The reader is handed exactly `size` bytes: a copy of its own lets ASan see any overread.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);

    DescriptorSummary s;
    const DescriptorError e = parseReportDescriptor(copy, size, &s);
    check(s.topLevelCount >= 0);
    check(s.topLevelCount <= int(size / 2) + 1);  // every Collection item takes a byte or more

    DescriptorSummary again;
    check(parseReportDescriptor(copy, size, &again) == e);
    check(std::memcmp(&s, &again, sizeof s) == 0);

    uint16_t page = 0, usage = 0;
    const bool found = firstTopLevelCollection(copy, size, &page, &usage);
    check(found == (e == DescriptorError::None && s.topLevelCount > 0));
    if (found) check(page == s.topLevel[0].usagePage && usage == s.topLevel[0].usage);

    // One more complete collection behind a well-formed descriptor is one more top-level
    // collection, and leaves the first one as it was.
    static const uint8_t kCollection[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0};
    if (e == DescriptorError::None && size + sizeof kCollection <= kMaxDescriptorSize) {
        uint8_t* longer = static_cast<uint8_t*>(std::malloc(size + sizeof kCollection));
        if (size) std::memcpy(longer, copy, size);
        std::memcpy(longer + size, kCollection, sizeof kCollection);
        DescriptorSummary more;
        check(parseReportDescriptor(longer, size + sizeof kCollection, &more) ==
              DescriptorError::None);
        check(more.topLevelCount == s.topLevelCount + 1);
        if (s.topLevelCount > 0)
            check(more.topLevel[0].usagePage == s.topLevel[0].usagePage &&
                  more.topLevel[0].usage == s.topLevel[0].usage);
        std::free(longer);
    }
    std::free(copy);
    return 0;
}
