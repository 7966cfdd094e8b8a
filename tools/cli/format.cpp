/*
 * Puts library status codes, skipped interfaces and received frames into the words and columns the
 * tool prints. Statuses go through describeStatus, or through describeScanStatus for a scan,
 * because the value 4 means something different in each. Dump lines are all built by the longer
 * dumpLine, to which the short one forwards. Only Timestamper keeps state between calls: next must
 * see the frames one by one in the order they are printed, as each call becomes the base of the
 * next difference.
 */
#include "tools/cli/format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "stream/records.h"
#include "talvo.h"
#include "talvo_ex.h"
#include "tools/cli/os.h"

namespace talvo::cli {
namespace {

// The format must take exactly one unsigned value. The longest result asked for here, "0x" and
// eight digits, fits the 16 bytes.
std::string hex(uint32_t v, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

const char* statusName(uint32_t status) {
    // The module's error byte 4 is TALVO_ErrEnumeration only when a scan returns it.
    return status == TALVO_ErrEnumeration ? nullptr : TALVO_ExStatusName(status);
}

std::string describeStatus(uint32_t status) {
    // Tested before the names are looked up, so 4 reads as the module's error byte 0x04 here.
    // Status 0 is outside the range and goes on to statusName.
    if (status >= 1 && status <= 255) {
        // The meanings known from the module's protocol as the emulator answers it.
        const char* meaning = status == 0x01   ? " (unknown command, or a port other than 1 or 2)"
                              : status == 0x02 ? " (bad length: the request's payload does not "
                                                 "fit the command)"
                                               : "";
        return "the module refused, error byte " + hex(status, "0x%02X") + meaning;
    }
    if (const char* name = statusName(status))
        return std::string(name) + " (" + hex(status, "0x%X") + "): " + TALVO_ExStatusText(status);
    return "unknown status " + hex(status, "0x%X");
}

std::string describeScanStatus(uint32_t status) {
    // Has to come before describeStatus, which would blame the module for this 4.
    if (status == TALVO_ErrEnumeration)
        return std::string("TALVO_ErrEnumeration (4): ") + TALVO_ExStatusText(status);
    return describeStatus(status);
}

std::string describeSkip(const TALVO_ExSkip& skip, const std::string& holderName) {
    // The node is the name a user can act on; the path stands in when the node is empty.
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
            // A pid of 0 means the holder is not known, so holderName is ignored as well.
            if (skip.pid == 0) return where + ": in use by another program";
            return where + ": in use by process " + std::to_string(skip.pid) +
                   (holderName.empty() ? "" : " (" + holderName + ")");
        case TALVO_ExSkipGone:
            return where + ": unplugged during the scan";
        case TALVO_ExSkipUnreadable:
            return where + ": its serial number or collection cannot be read" + osError;
        case TALVO_ExSkipFailed:
            return where + ": cannot be opened" + osError;
        // Reasons without a case of their own give an empty text, so a new reason stays silent
        // until it gets a case here.
        default:
            return {};
    }
}

std::string dumpLine(std::string_view name, size_t nameWidth, const Frame& frame) {
    return dumpLine(DumpView{}, "", name, nameWidth, frame, 0);
}

// The colour starts before the stamp at level 3 and after it at levels 1 and 2. It ends behind the
// name columns at level 1 and at the end of the line from level 2 up.
std::string dumpLine(const DumpView& view, std::string_view stamp, std::string_view name,
                     size_t nameWidth, const Frame& frame, size_t colorIndex) {
    // candump's colours, in the order it gives them to its interfaces.
    static const char* const kColours[] = {"\33[1m\33[34m", "\33[1m\33[31m", "\33[1m\33[32m",
                                           "\33[1m",        "\33[1m\33[35m", "\33[1m\33[36m"};
    // The seventh port (index 6) gets the first colour again.
    const char* const on = kColours[colorIndex % std::size(kColours)];
    const char* const off = "\33[0m";
    std::string line;
    if (view.color >= 3) line += on;
    line += stamp;
    line += ' ';
    if (view.color == 1 || view.color == 2) line += on;
    // A name longer than nameWidth is not cut; it pushes the columns behind it to the right.
    if (name.size() < nameWidth) line.append(nameWidth - name.size(), ' ');
    line += name;
    if (view.extraInfo) line += "  RX - -";
    if (view.color == 1) line += off;
    char text[32];
    std::snprintf(text, sizeof text, frame.extended ? "  %08X   [%u]" : "  %03X   [%u]", frame.id,
                  unsigned(frame.dlc));
    line += text;
    if (frame.remote) {
        line += "  remote request";
    } else {
        // A DLC of 9 to 15 still means 8 data bytes, so the count is held to 8 while the line
        // shows the DLC as received.
        const int n = std::min<int>(frame.dlc, 8);
        for (int i = 0; i < n; ++i) {
            std::snprintf(text, sizeof text, i == 0 ? "  %02X" : " %02X", frame.data[i]);
            line += text;
        }
        // The quote starts 28 characters behind the DLC whatever the length: 8 bytes take 25 and 3
        // spaces, 3 bytes take 10 and 18 spaces. Without data the first byte's extra space is
        // missing too, hence the 1 more.
        if (view.ascii) {
            // In a column of its own: behind the room of 8 bytes, printable bytes as they are.
            line.append(size_t(3 * (8 - n) + 3) + (n == 0 ? 1 : 0), ' ');
            line += '\'';
            for (int i = 0; i < n; ++i)
                line += frame.data[i] > 0x1F && frame.data[i] < 0x7F ? char(frame.data[i]) : '.';
            line += '\'';
        }
    }
    if (view.color >= 2) line += off;
    return line;
}

// The module step is a 32-bit difference read as signed: from 0xFFFFFF00 to 0x00000100 it is +512,
// across the wrap.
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
        // Adding up steps in 64 bits lets the time since the first frame run on past the counter's
        // wrap.
        moduleSinceFirst_ += moduleStep;
        since = mode_ == TimestampMode::Zero ? moduleSinceFirst_ : moduleStep;
    } else {
        since = mode_ == TimestampMode::Zero ? hostUs - firstHost_ : hostUs - prevHost_;
    }
    prevHost_ = hostUs;
    prevModule_ = moduleUs;
    // Only the printed value is held at 0; the stored state keeps the step back. Module stamps
    // 1000, 900, 1100 give deltas of 0, 0 and 200, and 0, 0 and 100 since the first.
    since = std::max<int64_t>(since, 0);

    char text[64];
    switch (mode_) {
        case TimestampMode::Absolute:
            // The 32-bit counter ends at 4294 seconds, so four digits are enough.
            if (moduleTime_)
                std::snprintf(text, sizeof text, "(%04u.%06u) ", moduleUs / 1000000,
                              moduleUs % 1000000);
            else
                std::snprintf(text, sizeof text, "(%010lld.%06lld) ",
                              static_cast<long long>(hostUs / 1000000),
                              static_cast<long long>(hostUs % 1000000));
            break;
        // Host time even when module time is chosen, since the module's counter has no date.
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

unsigned busBits(const Frame& f) {
    return canFrameBits(f.extended, f.dlc);
}

// For example, 125000 bits in 0.5 s at 500000 bit/s are 50 percent. The result is not capped at
// 100.
double busLoadPercent(uint64_t bits, uint32_t bitRate, double seconds) {
    if (bitRate == 0 || seconds <= 0) return 0;
    return double(bits) * 100.0 / (double(bitRate) * seconds);
}

}  // namespace talvo::cli
