// What the last scan passed over, and why; the TALVO_DEBUG log of probes and opens.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "discovery/device_list.h"
#include "discovery/device_path.h"
#include "extensions/hooks.h"
#include "extensions/state.h"
#include "talvo_ex.h"

namespace talvo {
namespace {

// Rebuilt by every scan; like the device list, touched only by scan, list, open and close,
// which the application runs one at a time.
std::vector<TALVO_ExSkip> g_skips;

const char* skipText(ExSkip reason) {
    switch (reason) {
        case ExSkip::OtherDevice:
            return "another vendor or product";
        case ExSkip::OtherCollection:
            return "not the command collection";
        case ExSkip::NoAccess:
            return "no access";
        case ExSkip::Busy:
            return "in use by another opener";
        case ExSkip::Gone:
            return "gone during the scan";
        case ExSkip::Unreadable:
            return "identity cannot be read";
        case ExSkip::Failed:
            break;
    }
    return "cannot be opened";
}

}  // namespace

void exScanBegin(bool started) {
    exDebugRefresh();
    // A scan that cannot start keeps the device list as it was, and so the report too.
    if (!started) {
        platform::Failure f = {};
        const platform::Backend& os = platform::backend();
        if (os.lastFailure) os.lastFailure(&f);
        char text[200];
        exDebug("scan: enumeration cannot start: %s", exFailureText(f, text, sizeof text));
        return;
    }
    g_skips.clear();
    exDebug("scan: enumerating HID interfaces");
}

void exScanSkipped(const char* path, ExSkip reason, const platform::Failure* failure,
                   uint16_t usagePage, uint16_t usage) {
    TALVO_ExSkip s = {};
    s.size = uint32_t(sizeof s);
    s.reason = uint32_t(reason);
    s.vendorId = device_path::idAt(path, device_path::kVendorAt);
    s.productId = device_path::idAt(path, device_path::kProductAt);
    s.usagePage = usagePage;
    s.usage = usage;
    if (path) {
        size_t n = strnlen(path, sizeof s.path - 1);  // a longer path is cut
        std::memcpy(s.path, path, n);
    }
    char text[200] = "";
    if (failure) {
        s.osError = failure->osError;
        s.pid = failure->holderPid;
        std::memcpy(s.node, failure->node, sizeof s.node);
        s.node[sizeof s.node - 1] = '\0';
        if (failure->reason != platform::FailReason::None)
            exFailureDetail(*failure, text, sizeof text);
    }
    // Every interface but an unreadable one has a node, also those passed over before any
    // call on them could fail.
    const platform::Backend& os = platform::backend();
    if (!s.node[0] && path && os.deviceNode && !os.deviceNode(path, s.node)) s.node[0] = '\0';
    s.node[sizeof s.node - 1] = '\0';
    try {
        g_skips.push_back(s);
    } catch (...) {
        // Out of memory: the report misses this one; the scan itself goes on.
    }
    if (reason == ExSkip::OtherCollection)
        exDebug("probe %s: skipped: %s (usage page 0x%04X, usage 0x%04X)", path ? path : "?",
                skipText(reason), unsigned(usagePage), unsigned(usage));
    else
        exDebug("probe %s: skipped: %s%s%s%s", path ? path : "(path unavailable)", skipText(reason),
                text[0] ? " (" : "", text, text[0] ? ")" : "");
}

void exScanProbeFailed(const char* path) {
    platform::Failure f = {};
    const platform::Backend& os = platform::backend();
    if (os.lastFailure) os.lastFailure(&f);
    ExSkip reason = ExSkip::Failed;
    switch (f.reason) {
        case platform::FailReason::NoAccess:
            reason = ExSkip::NoAccess;
            break;
        case platform::FailReason::Busy:
            reason = ExSkip::Busy;
            break;
        case platform::FailReason::Gone:
            reason = ExSkip::Gone;
            break;
        default:
            break;
    }
    exScanSkipped(path, reason, &f);
}

void exScanListed(const char* path, uint32_t serialNumber) {
    exDebug("probe %s: listed, serial %X", path, unsigned(serialNumber));
}

void exOpenResult(const char* path, bool ok) {
    exDebugRefresh();
    if (ok) {
        exDebug("open %s: opened", path ? path : "?");
        return;
    }
    platform::Failure f = {};
    const platform::Backend& os = platform::backend();
    if (os.lastFailure) os.lastFailure(&f);
    char text[200];
    exDebug("open %s: failed: %s", path ? path : "?", exFailureText(f, text, sizeof text));
}

}  // namespace talvo

using namespace talvo;

extern "C" TALVO_API uint32_t TALVO_ExGetScanSkips(TALVO_ExSkip* skips, uint32_t capacity,
                                                   uint32_t* count) {
    if (!count || (capacity && !skips)) return TALVO_ErrExArgument;
    uint32_t stride = capacity ? skips[0].size : uint32_t(sizeof(TALVO_ExSkip));
    if (stride < sizeof(TALVO_ExSkip)) return TALVO_ErrExStructSize;
    uint32_t n = uint32_t(g_skips.size());
    auto* out = reinterpret_cast<uint8_t*>(skips);
    for (uint32_t i = 0; i < n && i < capacity; ++i) {
        TALVO_ExSkip s = g_skips[i];
        s.size = stride;
        std::memcpy(out + size_t(i) * stride, &s, sizeof s);
    }
    *count = n;
    return 0;
}
