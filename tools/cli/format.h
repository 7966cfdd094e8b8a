// What the talvo tool prints: status codes by name, received frames in candump's layout, and
// candump's timestamps. Pure functions of their arguments, apart from the timestamp state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "talvo_ex.h"
#include "tools/cli/parse.h"

namespace talvo::cli {

// The TALVO_... name of a status code the library makes itself (0 and 0x10000 up), or nullptr
// for the module's error bytes 1 to 255 and for codes the library does not know.
const char* statusName(uint32_t status);
// One line for a message: "TALVO_ErrNoReply (0x10100): the module did not reply within
// 1000 ms", or "the module refused, error byte 0x02".
std::string describeStatus(uint32_t status);
// The same for TALVO_ScanDevice, whose 4 means that enumeration could not start.
std::string describeScanStatus(uint32_t status);

// Why list does not show a converter it saw, for a user to act on: "no access to /dev/hidraw3:
// install the udev rule (see docs/linux.md)", "/dev/hidraw3: in use by process 1234 (talvo)".
// holderName: the name of the process skip.pid, or empty. Empty for interfaces of other
// devices and collections, which are no converters to mention.
std::string describeSkip(const TALVO_ExSkip& skip, const std::string& holderName);

// "  C0FFEE:2  123   [8]  11 22 33 44 55 66 77 88": the name right-aligned in nameWidth, the
// identifier in 3 hex digits (standard) or 8 (extended), the DLC as received, then
// min(dlc, 8) data bytes, or "remote request".
std::string dumpLine(std::string_view name, size_t nameWidth, const Frame& frame);

// The CAN frame's length on the bus in bits with worst-case bit stuffing, as canbusload counts
// it by default: the DLC counts for remote frames too. The emulated bus takes as long.
unsigned busBits(const Frame& frame);
// The bus load in percent of bitRate that `bits` make in `seconds`; 0 when the bit rate is not
// known (0).
double busLoadPercent(uint64_t bits, uint32_t bitRate, double seconds);
// candump's extras on such a line: -x, the direction and the CAN FD flags after the name
// ("RX - -": the module hands the host received frames only, none of them FD); -a, the data
// bytes as ASCII in a column behind them; -c, -c -c, -c -c -c, ANSI colours, one per port, on
// the name, the line, or the line with its time stamp.
struct DumpView {
    bool extraInfo = false;
    bool ascii = false;
    unsigned color = 0;
    bool operator==(const DumpView&) const = default;
};
// The line with its time stamp prefix (or "") and the view's extras; colorIndex picks the
// colour, as the port's place among those dumped.
std::string dumpLine(const DumpView& view, std::string_view stamp, std::string_view name,
                     size_t nameWidth, const Frame& frame, size_t colorIndex);

enum class TimestampMode {
    None,
    Absolute,      // -t a: (1700000000.123456), host time; module time: its µs counter
    AbsoluteDate,  // -t A: (2023-11-14 22:13:20.123456), host local time
    Delta,         // -t d: (000.000250) since the previous frame
    Zero,          // -t z: (000.001250) since the first frame
};

// Turns the times of successive frames into candump's "(...) " prefixes. With module time the
// stamps come from the frame records' trailer word 1, a 32-bit microsecond counter that wraps;
// differences between frames less than 35 minutes apart come out right across a wrap.
class Timestamper {
  public:
    Timestamper(TimestampMode mode, bool moduleTime) : mode_(mode), moduleTime_(moduleTime) {}
    // hostUs: microseconds since the Unix epoch when the frame was taken; moduleUs: its trailer
    // word 1. Empty for TimestampMode::None.
    std::string next(int64_t hostUs, uint32_t moduleUs);

  private:
    TimestampMode mode_;
    bool moduleTime_;
    bool first_ = true;
    int64_t firstHost_ = 0, prevHost_ = 0;
    uint32_t prevModule_ = 0;
    int64_t moduleSinceFirst_ = 0;
};

}  // namespace talvo::cli
