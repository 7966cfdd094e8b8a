// The text grammar of the talvo tools, written once, as can-utils' tools share one lib.c: the
// talvo command reads all its text here, talvo-socketcan its numbers, serial numbers and ports,
// talvo-emulator its numbers; the interface names the bridge gives ports (portName) are made
// here too. Every parser takes the whole text and either accepts all of it or rejects it: on
// success it writes *out, on failure it leaves *out alone and, if why is given, says what is
// wrong in a few words. Nothing here touches a device.
//
// The forms, each with its parser and examples of what it accepts:
// Numbers
//   parseDecimal      digits only                 500000  0  007
//   parseUnsigned     decimal, or hex after 0x    500000  0x7A120  0X7a120
//   parseHex          hex, no prefix              7FF  c0ffee  00000123
//     HexPrefix::Allowed   0x allowed too         0xC0FFEE  C0FFEE
//   parseOnOff                                    on  off
//   parseSamplePoint  0 to 1, in thousandths      0  0.8  0.875  1.000  1
//     SamplePointSyntax::Decimal                  .875  00.875  0.8750
// Modules and ports
//   parseModule       serial, tv<serial>, #index  C0FFEE  c0ffee  tvc0ffee  #0  #12
//   parsePort                                     1  2
//   parseModulePort   <module>:<port>             C0FFEE:1  #0:2  tvc0ffee.2  (C0FFEE, where the
//                                                 port may be left out)
//   parseSerialList   --virtual's serial numbers  C0FFEE,BEEF  1,2,3
// Frames and filters, as can-utils' cansend, candump and canplayer write them
//   parseFrame        <id>#<data>                 123#DEADBEEF  123#DE.AD.BE.EF  123#
//                     remote, extended            123#R  123#R4  12345678#R  12345678#11
//                     DLC above 8 (longDlc)       123#1122334455667788_C
//   parseFilter       <id>:<mask>, <id>~<mask>    123:7FF  123~7FF  12345678:1FFFFFFF
//   parseDumpInput    <module>[:<port>][,filter]  C0FFEE  C0FFEE:2,123:7FF,j  any
//   parseIdList                                   100,200,1FFFFFFF  none
//   parseLogLine      candump -l's lines          (1700000000.123456) can0 123#DEADBEEF
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/codes.h"
#include "stream/records.h"

namespace talvo::grammar {

// Identifier word flags and widths: the module's frame records' (SocketCAN's can_id has the
// same two flags).
constexpr uint32_t kExtendedFlag = kIdExtendedBit;
constexpr uint32_t kRemoteFlag = kIdRtrBit;
constexpr uint32_t kStandardIdMax = kStandardIdMask;
constexpr uint32_t kExtendedIdMax = kExtendedIdMask;
// SocketCAN's error flag, which candump writes into the identifier of an error frame.
constexpr uint32_t kErrorFlag = 0x20000000;
constexpr uint32_t kErrorIdMax = kErrorFlag | kExtendedIdMax;
constexpr size_t kMaxVirtualModules = 8;

// Text quoted in a message, 'like this', cut after kQuotedMax characters with "..." so that a
// huge word or log line makes a message of a line, not of its own size.
constexpr size_t kQuotedMax = 80;
std::string inQuotes(std::string_view text);

// Decimal digits, at most max. No sign, prefix or spaces.
bool parseDecimal(std::string_view text, uint64_t max, uint64_t* out, std::string* why = nullptr);
// A decimal number, or a hexadecimal one after "0x". No sign, no spaces, at most max.
bool parseUnsigned(std::string_view text, uint64_t max, uint64_t* out, std::string* why = nullptr);
// 1 to maxDigits hexadecimal digits (SIZE_MAX: any number), at most max. With
// HexPrefix::Allowed they may follow "0x" or "0X", as the IDs a build prints carry it.
enum class HexPrefix { None, Allowed };
bool parseHex(std::string_view text, size_t maxDigits, uint64_t max, uint64_t* out,
              std::string* why = nullptr, HexPrefix prefix = HexPrefix::None);
// "on" or "off".
bool parseOnOff(std::string_view text, bool* out, std::string* why = nullptr);

struct Frame {
    bool extended = false;
    bool remote = false;
    uint32_t id = 0;
    uint8_t dlc = 0;  // 0 to 8 when parsed; received frames may carry 9 to 15
    uint8_t data[8] = {};
    bool operator==(const Frame&) const = default;
};

// cansend syntax: <id>#<data>, <id>#R[<dlc>] or <id>#. The identifier has 3 hex digits
// (standard, up to 7FF) or 8 (extended, up to 1FFFFFFF); the data 0 to 8 bytes of two hex
// digits each, optionally separated by single dots. With longDlc, 8 data bytes may be followed
// by _<dlc> for a DLC of 9 to F, as candump logs such frames; the module sends 8 bytes then.
bool parseFrame(std::string_view text, Frame* out, std::string* why = nullptr,
                bool longDlc = false);
// The same syntax back; parseFrame(formatFrame(f)) == f for every frame with dlc 0 to 8, and
// parseFrame(..., true) for received frames with a DLC of 9 to 15 (8 data bytes and _<dlc>).
std::string formatFrame(const Frame& frame);

// A module as the user names it: "#N", the index in the list (0 to 255), its serial number as
// 1 to 8 hex digits, or "tv" and the serial number, the stem of the network interface names
// that the SocketCAN bridge gives the module's ports ("tvc0ffee").
struct ModuleRef {
    bool byIndex = false;
    uint32_t value = 0;          // index or serial number
    bool interfaceName = false;  // named as tv<serial>: its ports print as tv<serial>.<port>
    bool operator==(const ModuleRef&) const = default;
};
bool parseModule(std::string_view text, ModuleRef* out, std::string* why = nullptr);

// A port of a module: "1" or "2".
bool parsePort(std::string_view text, uint8_t* out, std::string* why = nullptr);

// <module>:<port> with port 1 or 2, or the interface name tv<serial>.<port>; where the port may
// be left out, <module> (port 0).
struct PortRef {
    ModuleRef module;
    uint8_t port = 0;
    bool operator==(const PortRef&) const = default;
};
bool parseModulePort(std::string_view text, bool portRequired, PortRef* out,
                     std::string* why = nullptr);

// The name a port has in output: "C0FFEE:2" after its serial number, or "tvc0ffee.2" when the
// module was named that way. Modules named by list index get the serial number, which stays
// the same from run to run.
std::string portName(const ModuleRef& typed, uint32_t serialNumber, unsigned port);

// A line of a candump log file: "(1700000000.123456) can0 123#DEADBEEF". The seconds have 1 to
// 20 digits, the fraction 1 to 9 (candump writes 6); anything after the frame, past a blank,
// is ignored, as canplayer does. Lines that do not begin with '(' are comments: isComment.
// An error frame, as candump -e logs it (20000080#0000000000000000), is isErrorFrame, with its
// error class bits as an extended frame's identifier and its data.
struct LogLine {
    bool isComment = false;
    bool isErrorFrame = false;
    uint64_t seconds = 0;
    uint32_t microseconds = 0;
    std::string interface;
    Frame frame;
};
bool parseLogLine(std::string_view line, LogLine* out, std::string* why = nullptr);
// One log line, without the newline: absolute time in µs since the epoch, the port's name and
// the frame in cansend syntax.
std::string formatLogLine(int64_t unixMicroseconds, std::string_view interface, const Frame& frame);

// candump's filters. <id>:<mask> passes a frame when (frame & mask) == (id & mask), <id>~<mask>
// when it does not; frame is the identifier with kExtendedFlag and kRemoteFlag, so a mask can
// test them too. Both are 1 to 8 hex digits; an id of 8 digits gets kExtendedFlag.
struct Filter {
    uint32_t id = 0;
    uint32_t mask = 0;
    bool inverted = false;
    bool operator==(const Filter&) const = default;
};
bool parseFilter(std::string_view text, Filter* out, std::string* why = nullptr);

// A frame passes a set when the set is empty, or when any filter passes it, or with join when
// every filter does.
struct FilterSet {
    std::vector<Filter> filters;
    bool join = false;
    bool operator==(const FilterSet&) const = default;
};
bool passes(const FilterSet& set, const Frame& frame);

// dump's inputs: <module>[:<port>][,<filter>|j|J]... A missing port means both; candump's
// "any" (any: true) every port of every listed module.
struct DumpInput {
    PortRef where;
    FilterSet filters;
    bool any = false;
    bool operator==(const DumpInput&) const = default;
};
bool parseDumpInput(std::string_view text, DumpInput* out, std::string* why = nullptr);

// A comma-separated list of 1 to kMaxIdsInReport (126) CAN identifiers (hex, up to 1FFFFFFF),
// or "none".
bool parseIdList(std::string_view text, std::vector<uint32_t>* out, std::string* why = nullptr);

// A sample point as a fraction of the bit time, "0.875", into thousandths (875); 0 to 1.
// Short: one digit, 0 or 1, and optionally a point and 1 to 3 decimals. Decimal: any decimal
// number of that range in steps of 0.001, with or without digits before the point and with
// zeros after the third decimal.
enum class SamplePointSyntax { Short, Decimal };
bool parseSamplePoint(std::string_view text, uint32_t* perMille, std::string* why = nullptr,
                      SamplePointSyntax syntax = SamplePointSyntax::Short);

// --virtual's serial numbers: 1 to 8 different ones, comma-separated, hex.
bool parseSerialList(std::string_view text, std::vector<uint32_t>* out, std::string* why = nullptr);

}  // namespace talvo::grammar
