// TALVO_ScanDevice and TALVO_ListDevice.
#include <cstdlib>
#include <cstring>

#include "discovery/device_list.h"
#include "discovery/device_path.h"
#include "extensions/hooks.h"
#include "frame/slots.h"
#include "frame/status.h"
#include "platform/platform.h"
#include "talvo.h"
#include "talvo_config.h"

namespace talvo {
namespace {

// The product ID a path names, or false when the path is not one of the converter's.
bool acceptPath(const char* path, uint16_t* productId) {
    using namespace device_path;
    if (std::strlen(path) < kMinLength) return false;
    // Byte for byte: a path with the vendor digits in upper case is someone else's.
    if (std::memcmp(path + kVendorAt, config::kUsbVendorIdText, 4) != 0) return false;
    uint16_t pid = uint16_t(parseHex32(path + kProductAt));
    if (pid != 0x0000 && pid != config::kUsbProductId) return false;
    *productId = pid;
    return true;
}

DeviceEntry* takeFromOldList(DeviceEntry*& oldHead, const char* path) {
    for (DeviceEntry* e = oldHead; e; e = e->next) {
        if (std::strcmp(e->devicePath, path) == 0) {
            unlink(oldHead, e);
            return e;
        }
    }
    return nullptr;
}

// Opens a new interface for identification. Returns the entry to list, or nullptr when the
// interface is not the converter's command interface or cannot be probed. Takes the path.
DeviceEntry* probe(const platform::Backend& os, char* path, uint16_t productId) {
    platform::Probe* p = os.probeOpen(path);
    if (!p) {
        exScanProbeFailed(path);
        std::free(path);
        return nullptr;
    }
    auto* entry = static_cast<DeviceEntry*>(std::calloc(1, sizeof(DeviceEntry)));
    if (!entry) {
        os.probeClose(p);
        std::free(path);
        return nullptr;
    }
    entry->productId = productId;

    // A serial string that cannot be read counts as an empty one, which reads as 0.
    char16_t serial[256] = {};
    if (!os.probeSerial(p, serial)) std::memset(serial, 0, sizeof serial);
    serial[255] = 0;
    entry->serialNumber = serialFromUtf16(serial, 255);

    uint16_t usagePage = 0, usage = 0;
    bool readable = os.probeCollection(p, &usagePage, &usage);
    bool isCommandInterface = readable && usagePage == 0xFF00 && usage == 1;
    if (!readable) {
        platform::Failure f = {};
        if (os.lastFailure) os.lastFailure(&f);
        exScanSkipped(path, ExSkip::Unreadable, &f);
    } else if (!isCommandInterface) {
        exScanSkipped(path, ExSkip::OtherCollection, nullptr, usagePage, usage);
    }
    os.probeClose(p);
    if (!isCommandInterface) {
        std::free(entry);
        std::free(path);
        return nullptr;
    }
    entry->devicePath = path;
    exScanListed(path, entry->serialNumber);
    return entry;
}

uint32_t scanDevices() {
    const platform::Backend& os = platform::backend();
    platform::Enumeration* en = os.enumBegin();
    exScanBegin(en != nullptr);
    if (!en) return kStatusEnumeration;  // the list stays exactly as it was

    DeviceEntry* oldHead = g_deviceListHead;
    DeviceEntry* newHead = nullptr;
    for (uint32_t index = 0;; ++index) {
        char* path = nullptr;
        platform::EnumStep step = os.enumInterface(en, index, &path);
        if (step == platform::EnumStep::End) break;
        if (step == platform::EnumStep::Skip || !path) {
            platform::Failure f = {};
            if (os.lastFailure) os.lastFailure(&f);
            exScanSkipped(nullptr, ExSkip::Unreadable, &f);
            continue;
        }

        uint16_t productId;
        if (!acceptPath(path, &productId)) {
            exScanSkipped(path, ExSkip::OtherDevice, nullptr);
            std::free(path);
            continue;
        }
        // A path seen before is carried over as it stands, with its in-use mark and the serial
        // read when it was first probed: an open module cannot be probed again (it is open
        // without sharing), and this keeps it listed.
        if (DeviceEntry* known = takeFromOldList(oldHead, path)) {
            std::free(path);
            insertSorted(newHead, known);
            continue;
        }
        if (DeviceEntry* entry = probe(os, path, productId)) insertSorted(newHead, entry);
    }
    os.enumEnd(en);

    // What the enumeration no longer showed is gone, open or not; an open channel works on its
    // own handle and does not need its entry.
    releaseList(oldHead);
    g_deviceListHead = newHead;
    return 0;
}

uint8_t listDevices(uint16_t* productIds, uint32_t* serialNumbers) {
    // The index is 8 bits wide: it never reaches past 255, so 256-element arrays always do.
    uint8_t count = 0;
    for (DeviceEntry* e = g_deviceListHead; e; e = e->next, ++count) {
        if (productIds) productIds[count] = e->productId;
        if (serialNumbers) serialNumbers[count] = e->serialNumber;
    }
    return count;
}

}  // namespace
}  // namespace talvo

extern "C" {

TALVO_API uint32_t TALVO_ScanDevice(void) {
    const talvo::platform::Backend& os = talvo::platform::backend();
    talvo::g_perfFrequency.store(double(os.perfFrequency()), std::memory_order_relaxed);
    return talvo::scanDevices();
}

TALVO_API uint8_t TALVO_ListDevice(uint16_t* productIds, uint32_t* serialNumbers) {
    return talvo::listDevices(productIds, serialNumbers);
}

}  // extern "C"
