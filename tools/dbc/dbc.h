// DBC files: a reader that keeps what a decoder needs (messages, signals, multiplexing, value
// tables, comments) and the node and attribute sections that real files carry, and a decoder of
// received frames into signal values. The talvo tools share it; the driver library does not
// use it.
//
// Why a reader of our own: Debian packages no maintained C++ DBC library, and the tools are
// built from Debian's packages alone. The file format is small enough to read with a
// hand-written scanner that bounds every index by the frame it decodes.
//
// A file is read whole or not at all: a statement the reader does not understand, a reference to
// a message or signal that the file does not define, or a duplicate ID gives an error with the
// line it is on, and no database. What real files do and other readers accept is accepted:
// signals past their message's size and of more than 64 bits (J1939's multi-frame groups), two
// signals of one name in a message (names cut to 32 characters).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace talvo::dbc {

// The largest message a DBC file may describe: J1939's transport protocol carries up to 1785
// bytes in a train of frames, and J1939 files describe such groups as messages.
constexpr uint32_t kMaxMessageBytes = 1785;

enum class ValueType { Integer, Float32, Float64 };  // SIG_VALTYPE_ 0, 1 and 2

struct ValueName {
    uint64_t raw;  // the raw value's bits, as decodeSignal gives them (sign-extended if signed)
    std::string name;
};

struct Signal {
    std::string name;
    uint32_t startBit = 0;  // as written: Intel's least significant bit, Motorola's most
    uint32_t length = 0;    // bits; longer than 64 (J1939's strings) is kept, never decoded
    bool motorola = false;  // @0: big-endian
    bool isSigned = false;
    ValueType type = ValueType::Integer;
    double factor = 1, offset = 0, minimum = 0, maximum = 0;
    std::string unit;
    std::vector<std::string> receivers;
    std::string comment;
    std::vector<ValueName> values;  // VAL_, in the file's order

    bool isMultiplexor = false;  // M, or the M of mNM
    bool multiplexed = false;    // mN, or named by SG_MUL_VAL_
    // Present only when the multiplexor (an index into the message's signals) is present and
    // its raw value lies in one of these ranges. mN gives {N, N} under the message's multiplexor.
    int multiplexor = -1;
    std::vector<std::pair<uint64_t, uint64_t>> multiplexRanges;

    size_t line = 0;  // where the SG_ line is, for messages about it

    // Where its bits are, worked out once the file is read: `byteCount` bytes from `firstByte`,
    // assembled little-endian (Intel) or big-endian (Motorola), shifted right by `shift`.
    uint32_t firstByte = 0, byteCount = 0, shift = 0;
    // For a signal within the first 8 bytes: its shift in those bytes read as one 64-bit word,
    // little-endian (Intel) or big-endian (Motorola).
    uint32_t wordShift = 0;
    uint32_t endByte() const { return firstByte + byteCount; }
    bool decodable() const { return length <= 64; }
    // The value-table name of a raw value, or nullptr.
    const std::string* label(uint64_t raw) const;
};

struct Message {
    uint32_t id = 0;  // without the 0x80000000 flag
    bool extended = false;
    // The file's pseudo-message for signals that belong to no frame (VECTOR__INDEPENDENT_SIG_MSG,
    // ID 0xC0000000): kept, never matched to a frame.
    bool pseudo = false;
    uint32_t fileId = 0;  // as written in the file
    std::string name;
    uint32_t size = 0;  // bytes
    std::string transmitter;
    std::vector<std::string> otherTransmitters;  // BO_TX_BU_
    std::string comment;
    std::vector<Signal> signals;
    // Signal indices with every multiplexor before the signals it selects.
    std::vector<uint32_t> decodeOrder;
    size_t line = 0;
};

struct ValueTable {
    std::string name;
    std::vector<ValueName> values;
};

// BA_DEF_ and BA_DEF_REL_: a user-defined attribute. Parameters and values are kept as written.
struct AttributeDefinition {
    std::string object;  // "", BU_, BO_, SG_, EV_, or a relation (BU_SG_REL_, ...)
    std::string name;
    std::string type;  // INT, HEX, FLOAT, STRING or ENUM
    std::vector<std::string> parameters;
    std::string defaultValue;  // from BA_DEF_DEF_, or empty
};

// BA_: an attribute's value on the database, a node, a message or a signal.
struct AttributeValue {
    std::string name;
    std::string object;  // "", BU_, BO_, SG_ or EV_
    std::string target;  // node or variable name, message ID, or "ID signal"
    std::string value;
};

struct Database {
    std::string version;
    std::string comment;
    std::vector<std::string> nodes;
    std::vector<std::pair<std::string, std::string>> nodeComments;
    std::vector<Message> messages;
    std::vector<ValueTable> valueTables;
    std::vector<AttributeDefinition> attributeDefinitions;
    std::vector<AttributeValue> attributes;

    // The message that decodes frames of this ID, or nullptr.
    const Message* find(uint32_t id, bool extended) const;
    // Builds the index that find uses; parse does it, a hand-built database calls it.
    void index();

  private:
    std::unordered_map<uint64_t, size_t> byId_;
};

struct Error {
    size_t line = 0;  // 1-based; 0 when the file could not be read at all
    std::string message;
};

// Reads a DBC file's text: UTF-8, or else Windows-1252 (as most tools save DBC files), whose
// strings are kept as UTF-8. On failure *out is left alone and *error says why and where.
bool parse(std::string_view text, Database* out, Error* error);
// Reads the file at path (any size up to 64 MB).
bool load(const std::string& path, Database* out, Error* error);

// ---- Decoding ---------------------------------------------------------------------------------

struct Decoded {
    const Signal* signal;
    uint64_t raw;  // the signal's bits; sign-extended to 64 bits when signed
    double value;  // raw * factor + offset (raw read as IEEE float or double for those types)
};

// The raw bits of a decodable() signal from a frame's data, which must hold its endByte() bytes.
uint64_t extractRaw(const Signal& s, const uint8_t* data);
// The physical value of raw bits.
double physical(const Signal& s, uint64_t raw);

// Decodes the signals of `message` (one that parse made, with its layouts worked out) that the
// frame carries: a signal whose bits lie beyond the `length` bytes received is left out, as is
// one of more than 64 bits, and a multiplexed one is left out unless its multiplexor is present
// and selects it. Appends them to *out in the file's order; returns how many.
size_t decode(const Message& message, const uint8_t* data, size_t length,
              std::vector<Decoded>* out);

// The value as text: integers of unscaled signals exactly, unscaled floats in their shortest
// form that reads back the same, scaled values in up to 15 significant digits; "nan", "inf",
// "-inf" for those.
std::string formatValue(const Decoded& d);
// The same into a buffer of at least 32 chars; returns the length.
size_t formatValue(const Decoded& d, char* buffer);

}  // namespace talvo::dbc
