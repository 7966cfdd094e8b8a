#include "tools/cli/format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "talvo.h"
#include "tools/cli/os.h"

namespace talvo::cli {
namespace {

struct StatusEntry {
    uint32_t code;
    const char* name;
    const char* meaning;
};

constexpr StatusEntry kStatuses[] = {
    {TALVO_NoError, "TALVO_NoError", "success"},
    {TALVO_ErrDeviceNumber, "TALVO_ErrDeviceNumber",
     "bad device number, or the module's HID device cannot be opened (unplugged, or held by "
     "another program)"},
    {TALVO_ErrModuleInUse, "TALVO_ErrModuleInUse", "the module is open already"},
    {TALVO_ErrNotListed, "TALVO_ErrNotListed", "no such module in the device list"},
    {TALVO_ErrReportTooLong, "TALVO_ErrReportTooLong", "the request does not fit a report"},
    {TALVO_ErrWriteFailed, "TALVO_ErrWriteFailed", "a report write to the module failed"},
    {TALVO_ErrQueueFull, "TALVO_ErrQueueFull", "eight reports already wait to be written"},
    {TALVO_ErrTooManyOpen, "TALVO_ErrTooManyOpen", "eight modules are open already"},
    {TALVO_ErrNotOpen, "TALVO_ErrNotOpen", "the device is not open"},
    {TALVO_ErrNoReply, "TALVO_ErrNoReply", "the module did not reply within 1000 ms"},
    {TALVO_ErrPort, "TALVO_ErrPort", "the port is neither 1 nor 2"},
    {TALVO_ErrRxEmpty, "TALVO_ErrRxEmpty", "no received frame waits"},
    {TALVO_ErrTxFull, "TALVO_ErrTxFull", "the transmit ring of the port is full"},
    {TALVO_ErrTooManyIds, "TALVO_ErrTooManyIds", "more than 128 IDs in a list"},
};

const StatusEntry* find(uint32_t status) {
    for (const StatusEntry& e : kStatuses)
        if (e.code == status) return &e;
    return nullptr;
}

std::string hex(uint32_t v, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

const char* statusName(uint32_t status) {
    const StatusEntry* e = find(status);
    return e ? e->name : nullptr;
}

std::string describeStatus(uint32_t status) {
    if (status >= 1 && status <= 255) {
        // The meanings known from the module's protocol as the emulator answers it.
        const char* meaning = status == 0x01   ? " (unknown command, or a port other than 1 or 2)"
                              : status == 0x02 ? " (bad length: the request's payload does not "
                                                 "fit the command)"
                                               : "";
        return "the module refused, error byte " + hex(status, "0x%02X") + meaning;
    }
    if (const StatusEntry* e = find(status))
        return std::string(e->name) + " (" + hex(status, "0x%X") + "): " + e->meaning;
    return "unknown status " + hex(status, "0x%X");
}

std::string describeScanStatus(uint32_t status) {
    if (status == TALVO_ErrEnumeration)
        return "TALVO_ErrEnumeration (4): the system's device enumeration could not start";
    return describeStatus(status);
}

std::string describeSkip(const TALVO_ExSkip& skip, const std::string& holderName) {
    const std::string where = skip.node[0] ? skip.node : skip.path;
    const std::string osError =
        skip.osError ? " (system error " + std::to_string(skip.osError) + ")" : "";
    switch (skip.reason) {
        case TALVO_ExSkipNoAccess:
#if defined(_WIN32)
            return "no access to " + where + ": access is denied" + osError;
#else
            return "no access to " + where + ": install the udev rule (see docs/linux.md)";
#endif
        case TALVO_ExSkipBusy:
            if (skip.pid == 0) return where + ": in use by another program";
            return where + ": in use by process " + std::to_string(skip.pid) +
                   (holderName.empty() ? "" : " (" + holderName + ")");
        case TALVO_ExSkipGone:
            return where + ": unplugged during the scan";
        case TALVO_ExSkipUnreadable:
            return where + ": its serial number or collection cannot be read" + osError;
        case TALVO_ExSkipFailed:
            return where + ": cannot be opened" + osError;
        default:
            return {};
    }
}

std::string dumpLine(std::string_view name, size_t nameWidth, const Frame& frame) {
    std::string line(1, ' ');
    if (name.size() < nameWidth) line.append(nameWidth - name.size(), ' ');
    line += name;
    char text[32];
    std::snprintf(text, sizeof text, frame.extended ? "  %08X   [%u]" : "  %03X   [%u]", frame.id,
                  unsigned(frame.dlc));
    line += text;
    if (frame.remote) return line + "  remote request";
    const int n = std::min<int>(frame.dlc, 8);
    for (int i = 0; i < n; ++i) {
        std::snprintf(text, sizeof text, i == 0 ? "  %02X" : " %02X", frame.data[i]);
        line += text;
    }
    return line;
}

std::string Timestamper::next(int64_t hostUs, uint32_t moduleUs) {
    if (mode_ == TimestampMode::None) return {};
    // Module stamps of the two ports may come in slightly out of order; a step back counts as
    // such rather than as a wrap of nearly 72 minutes.
    const int64_t moduleStep = first_ ? 0 : int64_t(int32_t(moduleUs - prevModule_));
    int64_t since = 0;  // µs since the first frame (z) or the previous one (d)
    if (first_) {
        firstHost_ = prevHost_ = hostUs;
        first_ = false;
    }
    if (moduleTime_) {
        moduleSinceFirst_ += moduleStep;
        since = mode_ == TimestampMode::Zero ? moduleSinceFirst_ : moduleStep;
    } else {
        since = mode_ == TimestampMode::Zero ? hostUs - firstHost_ : hostUs - prevHost_;
    }
    prevHost_ = hostUs;
    prevModule_ = moduleUs;
    since = std::max<int64_t>(since, 0);

    char text[64];
    switch (mode_) {
        case TimestampMode::Absolute:
            if (moduleTime_)
                std::snprintf(text, sizeof text, "(%04u.%06u) ", moduleUs / 1000000,
                              moduleUs % 1000000);
            else
                std::snprintf(text, sizeof text, "(%010lld.%06lld) ",
                              static_cast<long long>(hostUs / 1000000),
                              static_cast<long long>(hostUs % 1000000));
            break;
        case TimestampMode::AbsoluteDate: {
            const std::string date =
                os::localDateTime(time_t(hostUs / 1000000), "%Y-%m-%d %H:%M:%S");
            std::snprintf(text, sizeof text, "(%s.%06lld) ", date.c_str(),
                          static_cast<long long>(hostUs % 1000000));
            break;
        }
        default:
            std::snprintf(text, sizeof text, "(%03lld.%06lld) ",
                          static_cast<long long>(since / 1000000),
                          static_cast<long long>(since % 1000000));
            break;
    }
    return text;
}

}  // namespace talvo::cli
