// The serial-line CAN protocol (slcan) as the Linux kernel's slcan line discipline speaks it on
// its tty: one ASCII line per frame or command, each ended by a carriage return.
//
//   t1238DEADBEEF00112233   standard frame: 3 hex digits of identifier, DLC digit, data
//   T123456788...           extended frame: 8 hex digits of identifier
//   r1230 / R123456780      remote frames: DLC digit, no data
//   O  C  S0..S8            open the channel, close it, choose one of nine bit rates
//
// The codec has no state beyond the line being collected and no I/O: the bridge feeds it what
// it read, and writes what it encodes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::slcan {

struct Frame {
    uint32_t id = 0;  // 11 bits for a standard frame, 29 for an extended one
    bool extended = false;
    bool remote = false;
    uint8_t dlc = 0;  // 0 to 8
    uint8_t data[8] = {};
};

// The longest line encode() writes: 'T', 8 identifier digits, the DLC, 16 data digits, '\r'.
constexpr size_t kMaxFrameLine = 27;
// The longest line the parser keeps; a longer one is reported as Item::Bad once it ends.
constexpr size_t kMaxLine = 64;

// Writes the frame's line, '\r' included, to out (room for kMaxFrameLine bytes) and returns its
// length. The identifier is masked to its width and a DLC above 8 is sent as 8.
size_t encode(const Frame& frame, char* out);

// The bit rates of S0 to S8, in bit/s.
constexpr uint32_t kBitrates[9] = {10000,  20000,  50000,  100000, 125000,
                                   250000, 500000, 800000, 1000000};

// One line, as the parser understood it.
struct Item {
    enum Kind { FrameLine, Command, Bad } kind = Bad;
    Frame frame;             // FrameLine
    char command = 0;        // Command: the line's first character ('O', 'C', 'S', ...)
    char argument[16] = {};  // Command: the rest of the line, NUL-terminated, cut to 15
    size_t argumentLength = 0;
};

// Parses one line without its '\r'. Frames must be well formed: hex digits, a DLC of 0 to 8,
// exactly 2 * DLC data digits (none for remote frames), an identifier within its width. The
// kernel's optional 4-digit timestamp after the data is accepted and ignored. An empty line
// is Bad; a line that starts with a letter other than t, T, r, R is a Command.
Item parseLine(const char* line, size_t length);

// Cuts a byte stream into lines at '\r' (and '\n', which the kernel never sends but a person
// typing does) and parses each. A line longer than kMaxLine is reported as one Bad item when
// it ends.
class Parser {
  public:
    template <class Sink>
    size_t feed(const char* bytes, size_t n, Sink&& sink) {
        size_t items = 0;
        for (size_t i = 0; i < n; ++i) {
            const char c = bytes[i];
            if (c == '\r' || c == '\n') {
                if (overlong_) {
                    sink(Item{});
                    ++items;
                } else if (length_ > 0) {
                    sink(parseLine(line_, length_));
                    ++items;
                }
                length_ = 0;
                overlong_ = false;
            } else if (length_ < kMaxLine) {
                line_[length_++] = c;
            } else {
                overlong_ = true;
            }
        }
        return items;
    }

  private:
    char line_[kMaxLine];
    size_t length_ = 0;
    bool overlong_ = false;
};

}  // namespace talvo::slcan
