// The DBC reader: a scanner that reads each statement by what its keyword says comes next, and
// a pass over the whole database at the end that checks what one statement alone cannot (signal
// layouts, references between statements, multiplexors).
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "tools/dbc/dbc.h"

namespace talvo::dbc {
namespace {

// load compares after each chunk it appends, so the text may pass this by up to one chunk before
// it is refused.
constexpr size_t kMaxFileBytes = 64u << 20;
// Bit 31 of an ID as the file writes it; message() takes it off and keeps it as Message::extended.
constexpr uint32_t kExtendedFlag = 0x80000000u;
constexpr uint32_t kPseudoId = 0xC0000000u;  // VECTOR__INDEPENDENT_SIG_MSG's
// Keeps the uint32_t arithmetic in layout far from overflow: the first byte is at most 8191 and
// the length at most 14280 bits.
constexpr uint32_t kMaxStartBit = 65535;

// Thrown from any depth of the reader and caught in parse, which turns it into an Error. It does
// not derive from std::exception.
struct Failure {
    size_t line;
    std::string message;
};

// Statements that carry nothing a decoder needs; each runs to its ';'.
const std::set<std::string_view> kSkipped = {
    "EV_",        "ENVVAR_DATA_",   "EV_DATA_",      "SGTYPE_",    "SGTYPE_VAL_",
    "BA_SGTYPE_", "BA_DEF_SGTYPE_", "SIG_TYPE_REF_", "SIG_GROUP_", "SIGTYPE_VALTYPE_",
    "CAT_DEF_",   "CAT_",           "FILTER",        "BA_REL_",    "BA_DEF_DEF_REL_",
};

// Walks the text by token. The look-ahead methods skip blanks first, so pos_ then stands on a
// token or at the end. Taking a token records the line it ended on in lastLine_, which is what
// sameLine compares with. The text is viewed, not copied, and has to outlive the scanner.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {
        // A UTF-8 byte order mark, which some editors write.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    }

    // Callers that put describeNext() in the message have already skipped to the offending token
    // by the time line_ is read, so the error names that token's line and not the one before.
    [[noreturn]] void fail(const std::string& message) const { throw Failure{line_, message}; }
    [[noreturn]] void failAt(size_t line, const std::string& message) const {
        throw Failure{line, message};
    }

    // Skips blanks and line ends; true when something is left.
    bool more() {
        skip();
        return pos_ < text_.size();
    }
    // Skips first, so this is the line of the next token, not of the last one taken.
    size_t line() {
        skip();
        return line_;
    }
    // Whether the next token is on the line where the previous one ended.
    bool sameLine() {
        // Some lists end with their line and not with a ';': node names, receivers, a message's
        // transmitter. Without this test the keyword of the next line would be taken as one more
        // name.
        skip();
        return pos_ < text_.size() && line_ == lastLine_;
    }
    // Whether the next token begins its line in the first column.
    bool atColumnZero() {
        skip();
        return pos_ == lineStart_;
    }

    bool peek(char c) {
        skip();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    bool eat(char c) {
        if (!peek(c)) return false;
        ++pos_;
        // Each method that takes a token has to do this, or sameLine would compare with an older
        // token.
        lastLine_ = line_;
        return true;
    }
    void expect(char c, const char* what) {
        if (!eat(c))
            fail(std::string("expected '") + c + "' " + what + ", found " + describeNext());
    }

    bool peekIdentifier() {
        skip();
        return pos_ < text_.size() && identStart(text_[pos_]);
    }
    // The identifier that comes next, not taken.
    std::string_view peekWord() {
        // An empty view stands for "no identifier", so the result can be compared with a keyword
        // without a check.
        if (!peekIdentifier()) return {};
        size_t end = pos_;
        while (end < text_.size() && identChar(text_[end]))
            ++end;
        return text_.substr(pos_, end - pos_);
    }
    std::string identifier(const char* what) {
        if (!peekIdentifier()) fail(std::string("expected ") + what + ", found " + describeNext());
        const size_t begin = pos_;
        while (pos_ < text_.size() && identChar(text_[pos_]))
            ++pos_;
        lastLine_ = line_;
        return std::string(text_.substr(begin, pos_ - begin));
    }

    // Looks at one character only; a lone '-' or '.' gets through here and is refused by
    // numberText.
    bool peekNumber() {
        skip();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        return isDigit(c) || c == '-' || c == '+' || c == '.';
    }
    // A number as written: sign, digits, fraction, exponent.
    std::string_view numberText(const char* what) {
        // Scans with p and moves pos_ only on success, so that a failure describes the token from
        // its beginning.
        skip();
        const size_t begin = pos_;
        size_t p = pos_;
        if (p < text_.size() && (text_[p] == '-' || text_[p] == '+')) ++p;
        const size_t digitsAt = p;
        while (p < text_.size() && isDigit(text_[p]))
            ++p;
        if (p < text_.size() && text_[p] == '.') {
            ++p;
            while (p < text_.size() && isDigit(text_[p]))
                ++p;
        }
        // Refuses text without a digit: "", "-" and "." fail, while ".5" and "5." pass.
        if (p == digitsAt || (p == digitsAt + 1 && text_[digitsAt] == '.'))
            fail(std::string("expected ") + what + ", found " + describeNext());
        // An 'e' belongs to the number only if digits follow it; of "3em" the 3 is taken and "em"
        // is left.
        if (p < text_.size() && (text_[p] == 'e' || text_[p] == 'E')) {
            size_t q = p + 1;
            if (q < text_.size() && (text_[q] == '-' || text_[q] == '+')) ++q;
            if (q < text_.size() && isDigit(text_[q])) {
                while (q < text_.size() && isDigit(text_[q]))
                    ++q;
                p = q;
            }
        }
        pos_ = p;
        lastLine_ = line_;
        return text_.substr(begin, p - begin);
    }
    // A real number; with `clamp`, one beyond a double's range is taken as infinite (files
    // give the maximum of a 1600-bit signal as 4.4E+481).
    double real(const char* what, bool clamp = false) {
        const size_t at = line();
        std::string_view t = numberText(what);
        // std::from_chars accepts a leading '-' but no '+'.
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        double v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // from_chars reports overflow and underflow with the same error and leaves v alone, so the
        // sign of the exponent tells them apart: 4.4E+481 becomes infinity, -1E+999 negative
        // infinity, and 1E-400 becomes 0.
        if (r.ec == std::errc::result_out_of_range && clamp && r.ptr == t.data() + t.size()) {
            // Too large, or too small to be anything but 0.
            const bool large = t.find_first_of("eE") == std::string_view::npos ||
                               t[t.find_first_of("eE") + 1] != '-';
            return !large ? 0.0 : t[0] == '-' ? -HUGE_VAL : HUGE_VAL;
        }
        // Without clamp the result has to be finite, as a factor or an offset must be.
        if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(v))
            failAt(at, std::string(what) + " " + std::string(t) + " is out of range");
        return v;
    }
    // An unsigned integer up to max, in decimal.
    uint64_t unsignedNumber(const char* what, uint64_t max) {
        // Takes no sign: "-1" fails as a missing number, and in "1+" the '+' is left for the
        // caller.
        skip();
        const size_t begin = pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_]))
            ++pos_;
        if (pos_ == begin) fail(std::string("expected ") + what + ", found " + describeNext());
        lastLine_ = line_;
        const std::string_view t = text_.substr(begin, pos_ - begin);
        uint64_t v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // ec catches what does not fit 64 bits, the comparison what fits but exceeds the caller's
        // limit.
        if (r.ec != std::errc() || v > max)
            fail(std::string(what) + " " + std::string(t) + " is out of range (at most " +
                 std::to_string(max) + ")");
        return v;
    }
    // An integer as VAL_ writes it: negative ones for signed signals, and values written as
    // whole-number reals (3.0), which some generators emit. Kept as 64 bits.
    uint64_t integer(const char* what) {
        const size_t at = line();
        std::string_view t = numberText(what);
        if (!t.empty() && t[0] == '+') t.remove_prefix(1);
        const bool negative = !t.empty() && t[0] == '-';
        const std::string_view digits = negative ? t.substr(1) : t;
        uint64_t magnitude = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // Plain digits take this exact path; going through a double would round values above 2^53.
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
            // A negative number may go down to -2^63, whose magnitude is one more than the largest
            // positive int64_t.
            if (negative && magnitude > (uint64_t(1) << 63))
                failAt(at, std::string(what) + " " + std::string(t) + " is out of range");
            // Gives two's complement: -1 becomes 0xFFFFFFFFFFFFFFFF, the same bits as a
            // sign-extended raw value, so Signal::label can compare the two directly.
            return negative ? uint64_t(0) - magnitude : magnitude;
        }
        // Reached by "3.0" or "1e3", and by digits too large for 64 bits. The bounds -2^63 and
        // 2^64 are tested before the conversion below, because converting a double outside the
        // target's range is undefined.
        double v = 0;
        const auto d = std::from_chars(t.data(), t.data() + t.size(), v);
        if (d.ec != std::errc() || d.ptr != t.data() + t.size() || v != std::floor(v) ||
            v < -9223372036854775808.0 || v >= 18446744073709551616.0)
            failAt(at, std::string(what) + " " + std::string(t) + " is not an integer");
        // A negative double goes through int64_t, since converting it straight to an unsigned type
        // is undefined.
        return v < 0 ? uint64_t(int64_t(v)) : uint64_t(v);
    }

    bool peekString() { return peek('"'); }
    // A quoted string; it may span lines, and \" and \\ stand for " and \.
    std::string string(const char* what) {
        if (!peekString()) fail(std::string("expected ") + what + ", found " + describeNext());
        // Kept because the text may run over many lines; a missing closing quote is reported where
        // the string began.
        const size_t startLine = line_;
        ++pos_;
        std::string out;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            // A backslash before any other character is ordinary text and stays in the string.
            if (c == '\\' && pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\\'))
                c = text_[pos_++];
            // skip() does not see line ends inside a string, so they have to be counted here, or
            // later errors would name too low a line. pos_ is already past the line end.
            if (c == '\n') newLine(pos_);
            out += c;
        }
        if (pos_ >= text_.size()) failAt(startLine, std::string(what) + " has no closing quote");
        ++pos_;
        // The line of the closing quote, so sameLine is right after a string of several lines.
        lastLine_ = line_;
        return out;
    }

    // Any one token, for statements kept as written.
    std::string token(const char* what) {
        // The first character decides the kind. Quotes are dropped from a string; a number keeps
        // its spelling, so 1.50 stays "1.50".
        if (peekString()) return string(what);
        if (peekIdentifier()) return identifier(what);
        if (peekNumber()) return std::string(numberText(what));
        fail(std::string("expected ") + what + ", found " + describeNext());
    }

    // Skips to just past the next ';' outside a string.
    void skipStatement(size_t startLine, std::string_view keyword) {
        for (;;) {
            if (!more())
                failAt(startLine,
                       std::string(keyword) + " statement has no ';' before the end of the file");
            // Strings are taken whole, so a ';' inside quotes does not end the statement.
            if (peekString()) {
                string("string");
                continue;
            }
            if (eat(';')) return;
            // more() has already gone past line ends, so stepping one character here cannot lose a
            // line from the count.
            ++pos_;
        }
    }
    // Skips what is left of the current line.
    void skipLine() {
        // Stops on the line end and leaves it for skip() to count.
        while (pos_ < text_.size() && text_[pos_] != '\n')
            ++pos_;
    }

    std::string describeNext() {
        skip();
        if (pos_ >= text_.size()) return "the end of the file";
        const char c = text_[pos_];
        // Control characters and bytes above ASCII are shown in hex so that the message stays
        // printable. The & 15 below keeps the table index in range where char is signed.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            static const char hex[] = "0123456789abcdef";
            return std::string("byte 0x") + hex[(c >> 4) & 15] + hex[c & 15];
        }
        // An identifier is shown up to 40 characters, anything else as one character.
        size_t end = pos_ + 1;
        if (identChar(c))
            while (end < text_.size() && identChar(text_[end]) && end - pos_ < 40)
                ++end;
        std::string quoted(1, '\'');
        quoted.append(text_.substr(pos_, end - pos_));
        quoted += '\'';
        return quoted;
    }

  private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool identStart(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    }
    static bool identChar(char c) { return identStart(c) || isDigit(c); }

    void newLine(size_t nextPos) {
        ++line_;
        lineStart_ = nextPos;
    }
    void skip() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                // The new line starts just past the '\n'. A '\r' counts as a blank, so CRLF ends
                // one line, not two.
                newLine(++pos_);
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else {
                return;
            }
        }
    }

    std::string_view text_;
    size_t pos_ = 0;
    // Counted from 1, as Error::line is.
    size_t line_ = 1;
    size_t lineStart_ = 0;
    // 0 until a token is taken, which matches no line, so sameLine is false at the start.
    size_t lastLine_ = 0;
};

// What later statements refer to before the whole file is checked.
struct Pending {
    // This and the other entries carry the line of their statement, because by the time resolve
    // finds a bad reference the scanner is at the end of the file.
    struct ValType {
        size_t line;
        uint32_t fileId;
        std::string signal;
        // 0, 1 or 2; checked when read.
        uint64_t type;
    };
    struct MuxRanges {
        size_t line;
        uint32_t fileId;
        std::string signal, multiplexor;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
    };
    struct Values {
        size_t line;
        uint32_t fileId;
        std::string signal;
        std::vector<ValueName> values;
    };
    struct Comment {
        size_t line;
        uint32_t fileId;
        std::string signal;  // empty: the message's
        std::string text;
    };
    struct Transmitters {
        size_t line;
        uint32_t fileId;
        std::vector<std::string> names;
    };
    struct Mux {
        size_t line;
        std::string text;  // as written: M, m3, m3M
    };
    std::vector<ValType> valTypes;
    std::vector<MuxRanges> muxRanges;
    std::vector<Values> values;
    std::vector<Comment> comments;
    std::vector<Transmitters> transmitters;
    // muxes[i][j] belongs to messages[i].signals[j]. message() and signal() append to both sides
    // together, and multiplexing relies on the indices matching.
    std::vector<std::vector<Mux>> muxes;  // per message, per signal
};

// Leading zeros are left out: 0x100 prints nothing until shift is 8 and then 1, 0, 0. The test for
// shift 0 makes an ID of 0 print as 0x0.
std::string hexId(uint32_t id) {
    char s[16];
    static const char hex[] = "0123456789ABCDEF";
    int n = 0;
    for (int shift = 28; shift >= 0; shift -= 4)
        if (n || (id >> shift) || shift == 0) s[n++] = hex[(id >> shift) & 15];
    return "0x" + std::string(s, size_t(n));
}

// Works in two passes: statement() fills db_ and, for what refers to a message or signal,
// pending_; resolve() then applies pending_ once all messages are known, so such statements may
// come before the BO_ they mean. An object serves for one read(), which moves the database out.
class Reader {
  public:
    explicit Reader(std::string_view text) : in_(text) {}

    Database read() {
        while (in_.more()) {
            // Taken before the keyword, so an error about the whole statement names the line where
            // it starts.
            const size_t line = in_.line();
            if (!in_.peekIdentifier()) in_.fail("expected a keyword, found " + in_.describeNext());
            const std::string keyword = in_.identifier("a keyword");
            statement(keyword, line);
        }
        resolve();
        db_.index();
        // The index holds positions in the messages vector, not pointers, so it stays right after
        // the move.
        return std::move(db_);
    }

  private:
    void statement(const std::string& k, size_t line) {
        if (k == "VERSION") {
            db_.version = in_.string("the version");
        } else if (k == "NS_") {
            // The new-symbols list: indented names, each on a line of its own or on NS_'s line.
            in_.expect(':', "after NS_");
            // The sections that follow it are never in the list, wherever they begin.
            while (in_.peekIdentifier() && (in_.sameLine() || !in_.atColumnZero()) &&
                   in_.peekWord() != "BS_" && in_.peekWord() != "BU_" && in_.peekWord() != "BO_")
                in_.identifier("a symbol");
        } else if (k == "BS_") {
            // The bit timing, obsolete and always empty in practice.
            in_.expect(':', "after BS_");
            // What follows on the line is dropped unread, whatever it is.
            in_.skipLine();
        } else if (k == "BU_") {
            in_.expect(':', "after BU_");
            // The list has no closing mark; the end of the line ends it, and it may be empty.
            while (in_.sameLine() && in_.peekIdentifier())
                db_.nodes.push_back(in_.identifier("a node name"));
        } else if (k == "BO_") {
            message(line);
        } else if (k == "SG_") {
            signal(line);
        } else if (k == "CM_") {
            comment(line);
        } else if (k == "BA_DEF_" || k == "BA_DEF_REL_") {
            attributeDefinition(k == "BA_DEF_REL_");
        } else if (k == "BA_DEF_DEF_") {
            attributeDefault(line);
        } else if (k == "BA_") {
            attribute();
        } else if (k == "VAL_TABLE_") {
            ValueTable t;
            t.name = in_.identifier("a value table name");
            t.values = valueNames();
            db_.valueTables.push_back(std::move(t));
        } else if (k == "VAL_") {
            valueDescriptions(line);
        } else if (k == "SIG_VALTYPE_") {
            // The parts of a braced list are evaluated from left to right, so the ID is read
            // before the signal name. The other Pending entries count on this too; with
            // parentheses the order would be open.
            Pending::ValType v{line, fileId(), in_.identifier("a signal name"), 0};
            // The result is ignored because the colon is optional here.
            in_.eat(':');
            v.type = in_.unsignedNumber("a value type (0, 1 or 2)", 2);
            in_.expect(';', "at the end of SIG_VALTYPE_");
            pending_.valTypes.push_back(std::move(v));
        } else if (k == "SG_MUL_VAL_") {
            muxRanges(line);
        } else if (k == "BO_TX_BU_") {
            Pending::Transmitters t{line, fileId(), {}};
            in_.expect(':', "after the message ID");
            // At least one node name is required.
            do {
                t.names.push_back(in_.identifier("a node name"));
            } while (in_.eat(','));
            in_.expect(';', "at the end of BO_TX_BU_");
            pending_.transmitters.push_back(std::move(t));
        } else if (kSkipped.count(k)) {
            in_.skipStatement(line, k);
        } else {
            // One unknown keyword fails the whole file; a statement that may be passed over has to
            // be listed in kSkipped.
            in_.failAt(line, "unknown keyword '" + k + "'");
        }
    }

    // The ID as written, with the flag still in bit 31. Pending entries and byFileId_ use this
    // form.
    uint32_t fileId() { return uint32_t(in_.unsignedNumber("a message ID", 0xFFFFFFFFu)); }

    void message(size_t line) {
        Message m;
        m.line = line;
        m.fileId = fileId();
        // Tested before the flag: 0xC0000000 has bit 31 set as well, and without it would be
        // 0x40000000, which the 29-bit check refuses.
        if (m.fileId == kPseudoId) {
            m.pseudo = true;
        } else if (m.fileId & kExtendedFlag) {
            // 2147483939 is 0x80000123 and gives extended ID 0x123, while a plain 291 gives
            // standard ID 0x123. The two are different messages.
            m.extended = true;
            m.id = m.fileId & ~kExtendedFlag;
            if (m.id > 0x1FFFFFFF)
                in_.failAt(line, "message ID " + std::to_string(m.fileId) +
                                     " is no 29-bit extended ID after the 0x80000000 flag");
        } else {
            m.id = m.fileId;
            if (m.id > 0x7FF)
                in_.failAt(line, "message ID " + std::to_string(m.fileId) +
                                     " is above 0x7FF; extended IDs carry the 0x80000000 flag");
        }
        m.name = in_.identifier("a message name");
        in_.expect(':', "after the message name");
        m.size = uint32_t(in_.unsignedNumber("a message size", kMaxMessageBytes));
        // The transmitter may be missing; without sameLine the SG_ on the next line would be taken
        // for it.
        if (in_.sameLine() && in_.peekIdentifier()) m.transmitter = in_.identifier("a node");
        db_.messages.push_back(std::move(m));
        // Opens this message's list of indicators, which keeps pending_.muxes level with
        // db_.messages.
        pending_.muxes.emplace_back();
    }

    // Belongs to the latest BO_. In: SG_ Speed m3 : 8|16@1+ (0.1,0) [0|250] "km/h" ECU, the
    // indicator is m3, the start bit 8, the length 16, the order Intel, the sign unsigned, the
    // factor 0.1 and the receiver ECU.
    void signal(size_t line) {
        if (db_.messages.empty()) in_.failAt(line, "SG_ before any BO_");
        Signal s;
        s.line = line;
        s.name = in_.identifier("a signal name");
        Pending::Mux mux{line, ""};
        // Any word is taken here; multiplexing() checks its form once the message has all its
        // signals.
        if (in_.peekIdentifier()) mux.text = in_.identifier("a multiplexer indicator");
        in_.expect(':', "after the signal name");
        s.startBit = uint32_t(in_.unsignedNumber("a start bit", kMaxStartBit));
        in_.expect('|', "after the start bit");
        s.length = uint32_t(in_.unsignedNumber("a signal length", kMaxMessageBytes * 8));
        // Decoding works with length - 1, which has no meaning for 0 bits.
        if (s.length == 0) in_.failAt(line, "signal " + s.name + " has length 0");
        in_.expect('@', "after the signal length");
        const uint64_t order = in_.unsignedNumber("a byte order (0 or 1)", 1);
        s.motorola = order == 0;
        if (in_.eat('-')) {
            s.isSigned = true;
        } else if (!in_.eat('+')) {
            in_.fail("expected '+' or '-' after the byte order, found " + in_.describeNext());
        }
        in_.expect('(', "before the factor");
        s.factor = in_.real("factor");
        in_.expect(',', "after the factor");
        s.offset = in_.real("offset");
        in_.expect(')', "after the offset");
        in_.expect('[', "before the minimum");
        // Unlike the factor and the offset, the limits may be clamped to infinity; decoding does
        // not use them.
        s.minimum = in_.real("minimum", true);
        in_.expect('|', "after the minimum");
        s.maximum = in_.real("maximum", true);
        in_.expect(']', "after the maximum");
        s.unit = in_.string("the unit");
        while (in_.sameLine() && in_.peekIdentifier()) {
            s.receivers.push_back(in_.identifier("a receiver"));
            // The comma is optional, so receivers may be separated by blanks or commas.
            in_.eat(',');
        }
        db_.messages.back().signals.push_back(std::move(s));
        pending_.muxes.back().push_back(std::move(mux));
    }

    void comment(size_t line) {
        // A string straight after CM_ is the database's own comment; a later one replaces it.
        if (in_.peekString()) {
            db_.comment = in_.string("the comment");
        } else {
            const std::string object = in_.identifier("BU_, BO_, SG_, EV_ or a string");
            if (object == "BU_") {
                std::string node = in_.identifier("a node name");
                // The node's name is not looked up among the BU_ nodes.
                db_.nodeComments.emplace_back(std::move(node), in_.string("the comment"));
            } else if (object == "BO_") {
                // The empty signal name marks a comment on the message itself, which resolve()
                // tests for.
                Pending::Comment c{line, fileId(), "", ""};
                c.text = in_.string("the comment");
                pending_.comments.push_back(std::move(c));
            } else if (object == "SG_") {
                Pending::Comment c{line, fileId(), in_.identifier("a signal name"), ""};
                c.text = in_.string("the comment");
                pending_.comments.push_back(std::move(c));
            } else if (object == "EV_") {
                // Read and dropped: the reader keeps no environment variables, but the scanner has
                // to get to the ';'.
                in_.identifier("a variable name");
                in_.string("the comment");
            } else {
                in_.failAt(line, "CM_ " + object + ": expected BU_, BO_, SG_ or EV_");
            }
        }
        in_.expect(';', "at the end of CM_");
    }

    void attributeDefinition(bool relation) {
        AttributeDefinition d;
        if (in_.peekIdentifier()) d.object = in_.identifier("an object type");
        // A relation needs an object type and may use any word for it; a plain definition may have
        // none, or one of four.
        if (relation ? d.object.empty()
                     : !(d.object.empty() || d.object == "BU_" || d.object == "BO_" ||
                         d.object == "SG_" || d.object == "EV_"))
            in_.fail("BA_DEF_: unknown object type '" + d.object + "'");
        d.name = in_.string("the attribute name");
        d.type = in_.identifier("an attribute type");
        if (d.type != "INT" && d.type != "HEX" && d.type != "FLOAT" && d.type != "STRING" &&
            d.type != "ENUM")
            in_.fail("attribute " + d.name + ": unknown type '" + d.type + "'");
        // Commas are only stepped over: ENUM "Off","On" gives the parameters Off and On, and the
        // list may be empty.
        while (!in_.peek(';')) {
            if (!in_.more()) in_.fail("BA_DEF_ has no ';' before the end of the file");
            if (in_.eat(',')) continue;
            d.parameters.push_back(in_.token("an attribute parameter"));
        }
        in_.expect(';', "at the end of BA_DEF_");
        db_.attributeDefinitions.push_back(std::move(d));
    }

    void attributeDefault(size_t line) {
        const std::string name = in_.string("the attribute name");
        const std::string value = in_.token("a default value");
        in_.expect(';', "at the end of BA_DEF_DEF_");
        // Looked up at once and not in resolve(), so the BA_DEF_ has to come first in the file. Of
        // several definitions with one name the first gets the default.
        for (AttributeDefinition& d : db_.attributeDefinitions) {
            if (d.name != name) continue;
            d.defaultValue = value;
            return;
        }
        in_.failAt(line, "BA_DEF_DEF_ for attribute " + name + ", which no BA_DEF_ defines");
    }

    void attribute() {
        AttributeValue a;
        a.name = in_.string("the attribute name");
        if (in_.peekIdentifier()) {
            a.object = in_.identifier("an object type");
            if (a.object == "BU_" || a.object == "EV_") {
                a.target = in_.identifier("a name");
            } else if (a.object == "BO_") {
                // The number keeps the extended flag: extended ID 0x123 gives "2147483939", and
                // for a signal "2147483939 Speed".
                a.target = std::to_string(fileId());
            } else if (a.object == "SG_") {
                a.target = std::to_string(fileId());
                a.target += " " + in_.identifier("a signal name");
            } else {
                in_.fail("BA_: unknown object type '" + a.object + "'");
            }
        }
        a.value = in_.token("an attribute value");
        in_.expect(';', "at the end of BA_");
        db_.attributes.push_back(std::move(a));
    }

    // Reads pairs up to and including the ';', for value tables and signals alike. The list may be
    // empty, and duplicate values are kept.
    std::vector<ValueName> valueNames() {
        std::vector<ValueName> out;
        while (!in_.peek(';')) {
            if (!in_.more()) in_.fail("value descriptions have no ';' before the end of the file");
            ValueName v;
            v.raw = in_.integer("a value");
            v.name = in_.string("the value's description");
            out.push_back(std::move(v));
        }
        in_.expect(';', "at the end of the value descriptions");
        return out;
    }

    void valueDescriptions(size_t line) {
        // A number here is a message ID, a word the name of an environment variable.
        if (in_.peekIdentifier()) {
            // An environment variable's.
            in_.identifier("a variable name");
            // The result is dropped, but the pairs are still checked and the scanner ends up past
            // the ';'.
            valueNames();
            return;
        }
        Pending::Values v{line, fileId(), in_.identifier("a signal name"), {}};
        v.values = valueNames();
        pending_.values.push_back(std::move(v));
    }

    void muxRanges(size_t line) {
        Pending::MuxRanges m{line, fileId(), in_.identifier("a signal name"), "", {}};
        m.multiplexor = in_.identifier("the multiplexor's name");
        // "0-3, 7-7" gives {0,3} and {7,7}. Both ends belong to the range, so equal ends select
        // one value.
        do {
            const uint64_t low = in_.unsignedNumber("a range's low end", ~uint64_t(0));
            in_.expect('-', "in a multiplexor range");
            const uint64_t high = in_.unsignedNumber("a range's high end", ~uint64_t(0));
            if (high < low)
                in_.fail("multiplexor range " + std::to_string(low) + "-" + std::to_string(high) +
                         " is empty");
            m.ranges.emplace_back(low, high);
        } while (in_.eat(','));
        in_.expect(';', "at the end of SG_MUL_VAL_");
        pending_.muxRanges.push_back(std::move(m));
    }

    // ---- the whole file -----------------------------------------------------------------------

    Message& messageOf(size_t line, uint32_t fileId, const char* what) {
        // Needs byFileId_, which resolve() fills first. The key includes the extended flag, so
        // standard and extended 0x123 are kept apart.
        const auto it = byFileId_.find(fileId);
        if (it != byFileId_.end()) return db_.messages[it->second];
        in_.failAt(line, std::string(what) + " for message " + std::to_string(fileId) +
                             ", which no BO_ defines");
    }
    static int signalIndex(const Message& m, const std::string& name) {
        // Returns the first match; resolve() relies on that for messages with two signals of one
        // name.
        for (size_t i = 0; i < m.signals.size(); ++i)
            if (m.signals[i].name == name) return int(i);
        return -1;
    }
    // The reference stays valid throughout resolve(), which adds no messages or signals.
    Signal& signalOf(size_t line, uint32_t fileId, const std::string& name, const char* what) {
        Message& m = messageOf(line, fileId, what);
        const int i = signalIndex(m, name);
        if (i < 0)
            in_.failAt(line, std::string(what) + " for signal " + name + ", which message " +
                                 m.name + " does not have");
        return m.signals[size_t(i)];
    }

    // The order matters: byFileId_ comes before everything that looks up a message, and the value
    // types come before layout(), which checks lengths against them.
    void resolve() {
        for (size_t i = 0; i < db_.messages.size(); ++i) {
            const Message& m = db_.messages[i];
            // emplace inserts nothing when the key exists and then returns false, which is how a
            // duplicate shows.
            if (!byFileId_.emplace(m.fileId, i).second)
                in_.failAt(m.line, "message " + m.name + ": ID " + std::to_string(m.fileId) +
                                       (m.pseudo ? "" : " (" + hexId(m.id) + ")") +
                                       " is defined twice");
        }
        // Points into pending_.muxRanges, which must not grow or shrink until multiplexing() is
        // done.
        std::unordered_map<uint32_t, std::vector<Pending::MuxRanges*>> ranges;
        for (Pending::MuxRanges& r : pending_.muxRanges) {
            // Called for its check alone: ranges for an undefined message would otherwise go
            // unnoticed, as the loop over messages would not reach them.
            messageOf(r.line, r.fileId, "SG_MUL_VAL_");
            ranges[r.fileId].push_back(&r);
        }
        // Two signals of a message may share a name: J1939 files cut long names to 32 characters
        // (and give the whole in an attribute). What refers to a name means the first.
        for (const Pending::ValType& v : pending_.valTypes) {
            Signal& s = signalOf(v.line, v.fileId, v.signal, "SIG_VALTYPE_");
            s.type = v.type == 0   ? ValueType::Integer
                     : v.type == 1 ? ValueType::Float32
                                   : ValueType::Float64;
        }
        // A second VAL_ for the same signal replaces the first one's list and does not add to it.
        for (Pending::Values& v : pending_.values)
            signalOf(v.line, v.fileId, v.signal, "VAL_").values = std::move(v.values);
        for (Pending::Comment& c : pending_.comments) {
            if (c.signal.empty()) {
                messageOf(c.line, c.fileId, "CM_ BO_").comment = std::move(c.text);
            } else {
                signalOf(c.line, c.fileId, c.signal, "CM_ SG_").comment = std::move(c.text);
            }
        }
        for (Pending::Transmitters& t : pending_.transmitters)
            messageOf(t.line, t.fileId, "BO_TX_BU_").otherTransmitters = std::move(t.names);
        // operator[] makes an empty list for a message that has no SG_MUL_VAL_.
        for (size_t i = 0; i < db_.messages.size(); ++i)
            multiplexing(db_.messages[i], pending_.muxes[i], ranges[db_.messages[i].fileId]);
        for (Message& m : db_.messages)
            for (Signal& s : m.signals)
                layout(s);
    }

    // Sets which signals select others, by which multiplexor and values, and the order to decode
    // them in. It starts from the indicators, lets SG_MUL_VAL_ replace what they say, checks the
    // outcome and then sorts by depth.
    void multiplexing(Message& m, const std::vector<Pending::Mux>& muxes,
                      const std::vector<Pending::MuxRanges*>& muxRanges) {
        int plain = -1;  // the signal marked M alone: the one mN refers to
        for (size_t i = 0; i < m.signals.size(); ++i) {
            Signal& s = m.signals[i];
            const std::string& t = muxes[i].text;
            if (t.empty()) continue;
            if (t == "M") {
                s.isMultiplexor = true;
                // Two plain M signals would leave open which one mN means. Signals marked mNM do
                // not count here.
                if (plain >= 0)
                    in_.failAt(s.line, "message " + m.name + " has two multiplexors (" +
                                           m.signals[size_t(plain)].name + " and " + s.name + ")");
                plain = int(i);
                continue;
            }
            // m<N> or m<N>M.
            size_t end = t.size();
            // "m3M" is cut to "m3". "mM" is too short to be cut, so its M is read as the number
            // and refused below.
            if (end > 2 && t[end - 1] == 'M') {
                s.isMultiplexor = true;
                --end;
            }
            uint64_t n = 0;
            const auto r = std::from_chars(t.data() + 1, t.data() + end, n);
            // The digits have to fill the rest of the word, so "m", "m3x" and "x3" are all
            // refused.
            if (t[0] != 'm' || end < 2 || r.ec != std::errc() || r.ptr != t.data() + end)
                in_.failAt(s.line, "signal " + s.name + ": '" + t +
                                       "' is no multiplexer indicator (M, mN or mNM)");
            s.multiplexed = true;
            s.multiplexRanges = {{n, n}};
        }
        // Done after the loop because M may stand below the mN signals it selects. Without a plain
        // M this stores -1, which SG_MUL_VAL_ may still replace.
        for (Signal& s : m.signals)
            if (s.multiplexed) s.multiplexor = plain;
        // SG_MUL_VAL_ names each signal's multiplexor and its values, in place of mN's.
        std::vector<bool> ranged(m.signals.size());
        for (const Pending::MuxRanges* p : muxRanges) {
            const Pending::MuxRanges& r = *p;
            const int si = signalIndex(m, r.signal), mi = signalIndex(m, r.multiplexor);
            if (si < 0 || mi < 0)
                in_.failAt(r.line, "SG_MUL_VAL_ for signal " + (si < 0 ? r.signal : r.multiplexor) +
                                       ", which message " + m.name + " does not have");
            Signal& s = m.signals[size_t(si)];
            if (!m.signals[size_t(mi)].isMultiplexor)
                in_.failAt(r.line, "SG_MUL_VAL_: " + r.multiplexor + " is no multiplexor");
            if (!s.multiplexed)
                in_.failAt(r.line, "SG_MUL_VAL_: " + r.signal + " is not multiplexed");
            // The first statement for a signal drops the {N, N} of its mN, and further ones add to
            // it: m3 with the ranges 1-2 and 5-5 is present for 1, 2 and 5, but not for 3.
            if (!ranged[size_t(si)]) s.multiplexRanges.clear();
            ranged[size_t(si)] = true;
            s.multiplexor = mi;
            s.multiplexRanges.insert(s.multiplexRanges.end(), r.ranges.begin(), r.ranges.end());
        }
        // Has to wait for SG_MUL_VAL_, which can supply a multiplexor where the message has no
        // plain M.
        for (const Signal& s : m.signals) {
            if (s.multiplexed && s.multiplexor < 0)
                in_.failAt(s.line, "signal " + s.name + " is multiplexed, but message " + m.name +
                                       " has no multiplexor (M)");
            if (s.multiplexed && &m.signals[size_t(s.multiplexor)] == &s)
                in_.failAt(s.line, "signal " + s.name + " is multiplexed by itself");
        }
        // Multiplexors before what they select; a chain that returns to itself never decodes.
        const size_t n = m.signals.size();
        // depth is the number of multiplexors above a signal; SIZE_MAX means not worked out yet.
        std::vector<size_t> depth(n, SIZE_MAX), path;
        for (size_t i = 0; i < n; ++i) {
            path.clear();
            size_t at = i;
            // Climbs from signal i to its multiplexor, and so on, until a signal that is not
            // multiplexed or whose depth is known.
            while (depth[at] == SIZE_MAX && m.signals[at].multiplexed) {
                path.push_back(at);
                // A path longer than the number of signals has passed one of them twice, so the
                // chain is a loop. This also ends the climb.
                if (path.size() > n)
                    in_.failAt(m.signals[i].line, "signal " + m.signals[i].name +
                                                      ": its multiplexors select each other");
                at = size_t(m.signals[at].multiplexor);
            }
            // If still unknown, the climb ended on a signal that is not multiplexed, the top of
            // its chain.
            if (depth[at] == SIZE_MAX) depth[at] = 0;
            // Goes back down the path, each signal one deeper than its multiplexor. With 0 marked
            // M, 1 selected by 0 and 2 selected by 1, starting at 2 gives the path 2, 1 and the
            // depths 0, 1, 2.
            for (size_t k = path.size(); k-- > 0;)
                depth[path[k]] = depth[k + 1 < path.size() ? path[k + 1] : at] + 1;
        }
        m.decodeOrder.resize(m.signals.size());
        for (size_t i = 0; i < m.signals.size(); ++i)
            m.decodeOrder[i] = uint32_t(i);
        // decode() looks at a multiplexor's result before the signals it selects, so lower depths
        // must come first. The stable sort keeps the file's order within a depth.
        std::stable_sort(m.decodeOrder.begin(), m.decodeOrder.end(),
                         [&](uint32_t a, uint32_t b) { return depth[a] < depth[b]; });
    }

    // Works out where the bits lie so that decoding only has to assemble, shift and mask. The type
    // has to be set by now, as a float or double fits just one length.
    void layout(Signal& s) {
        if (s.type == ValueType::Float32 && s.length != 32)
            in_.failAt(s.line, "signal " + s.name + " is a float (SIG_VALTYPE_ 1) of " +
                                   std::to_string(s.length) + " bits, not 32");
        if (s.type == ValueType::Float64 && s.length != 64)
            in_.failAt(s.line, "signal " + s.name + " is a double (SIG_VALTYPE_ 2) of " +
                                   std::to_string(s.length) + " bits, not 64");
        const uint32_t bit = s.startBit % 8;
        s.firstByte = s.startBit / 8;
        if (!s.motorola) {
            // The + 7 rounds up to whole bytes. Start bit 12 with length 12 gives firstByte 1, bit
            // 4, (4 + 12 + 7) / 8 = 2 bytes and shift 4.
            s.byteCount = (bit + s.length + 7) / 8;
            s.shift = bit;
        } else {
            // The start bit is the most significant; the bits run down to bit 0 of its byte,
            // then on from bit 7 of the next.
            const uint32_t after = s.length > bit + 1 ? s.length - (bit + 1) : 0;
            // Start bit 5 with length 10 takes 6 bits from byte 0, so 4 are left for byte 1:
            // byteCount is 1 + (4 + 7) / 8 = 2, and the shift is 8 + 5 - 9 = 4, the unused low
            // bits of the last byte.
            s.byteCount = 1 + (after + 7) / 8;
            s.shift = (s.byteCount - 1) * 8 + bit - (s.length - 1);
        }
        // In the 64-bit word the Motorola signal above has six more bytes below it, so its
        // wordShift is 4 + 48 = 52. A signal that ends past byte 8 keeps 0 here, and decode()
        // takes it through extractRaw instead.
        if (s.endByte() <= 8)
            s.wordShift = s.motorola ? s.shift + (8 - s.endByte()) * 8 : s.startBit;
        // Beyond the message's size is allowed: J1939 files describe the groups that a transport
        // protocol carries in several frames so (up to 1785 bytes). Such a signal decodes only
        // from data long enough to hold it, which no single frame is.
    }

    Scanner in_;
    Database db_;
    Pending pending_;
    // From the ID as written to the position in db_.messages; used for references between
    // statements, while Database::byId_ serves frames.
    std::unordered_map<uint32_t, size_t> byFileId_;
};

bool validUtf8(std::string_view t) {
    for (size_t i = 0; i < t.size();) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        // The high bits of the first byte give the length of the sequence: 110 means 2 bytes, 1110
        // means 3, 11110 means 4. A continuation byte in first place, such as 0xB0, gives 0 and
        // fails.
        const size_t n = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
        // Refuses a sequence cut off by the end of the text, and 0xC0 and 0xC1, which could only
        // start an overlong form of an ASCII character.
        if (n == 0 || i + n > t.size() || (n == 2 && c < 0xC2)) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(t[i + k]) >> 6) != 2) return false;
        i += n;
    }
    return true;
}

// Windows-1252, in which the tools that write most DBC files save them ("\xB0C" for degrees
// Celsius), into UTF-8, so that units and names print as written and JSON output stays UTF-8.
std::string fromWindows1252(std::string_view t) {
    // 0x80 to 0x9F; the rest of the upper half is Latin-1.
    static const char16_t kHigh[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    // Leaves an eighth to spare, as each non-ASCII byte grows to two or three.
    out.reserve(t.size() + t.size() / 8);
    for (char ch : t) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // From 0xA0 up the byte is the code point itself: 0xB0 is U+00B0 and becomes C2 B0. 0x80
        // goes through the table to U+20AC and becomes E2 82 AC.
        const char32_t u = c < 0x80 ? c : c < 0xA0 ? kHigh[c - 0x80] : c;
        if (u < 0x80) {
            out += char(u);
        } else if (u < 0x800) {
            out += char(0xC0 | (u >> 6));
            out += char(0x80 | (u & 0x3F));
        } else {
            // Three bytes are enough, since no entry of kHigh is above 0xFFFF.
            out += char(0xE0 | (u >> 12));
            out += char(0x80 | ((u >> 6) & 0x3F));
            out += char(0x80 | (u & 0x3F));
        }
    }
    return out;
}

}  // namespace

bool parse(std::string_view text, Database* out, Error* error) {
    try {
        // Declared outside the if because text, and the scanner through it, only points into this
        // string until read() returns.
        std::string converted;
        if (!validUtf8(text)) {
            converted = fromWindows1252(text);
            text = converted;
        }
        // *out is assigned only once read() has returned, so a Failure on the way leaves the
        // caller's database untouched.
        Reader reader(text);
        *out = reader.read();
        return true;
    } catch (const Failure& f) {
        // The caller may pass no Error, and then learns only that parsing failed.
        if (error) *error = Error{f.line, f.message};
    } catch (const std::bad_alloc&) {
        if (error) *error = Error{0, "out of memory"};
    }
    return false;
}

bool load(const std::string& path, Database* out, Error* error) {
    // Cleared so that reason() does not report an error left over from an earlier call.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    // The system's reason, where the stream's open left one: a user who gave the wrong name
    // and one who may not read the file are told apart.
    auto reason = [] { return errno ? std::string(": ") + std::strerror(errno) : std::string(); };
    if (!file) {
        if (error) *error = Error{0, "cannot open the file" + reason()};
        return false;
    }
    std::string text;
    char chunk[65536];
    // The last, short chunk makes read() fail but still has a gcount above 0, so it is appended;
    // the next round reads nothing and ends the loop.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        text.append(chunk, size_t(file.gcount()));
        if (text.size() > kMaxFileBytes) {
            if (error) *error = Error{0, "the file is larger than 64 MB"};
            return false;
        }
    }
    // bad() is set by a read error; reaching the end of the file does not set it.
    if (file.bad()) {
        if (error) *error = Error{0, "cannot read the file" + reason()};
        return false;
    }
    return parse(text, out, error);
}

// Has to run again after messages changes, since the map holds positions. The key is the ID with
// the extended flag in bit 32, so the two kinds of ID cannot meet. Pseudo-messages are left out,
// and of two equal IDs the first is kept.
void Database::index() {
    byId_.clear();
    for (size_t i = 0; i < messages.size(); ++i)
        if (!messages[i].pseudo)
            byId_.emplace(uint64_t(messages[i].id) | (uint64_t(messages[i].extended) << 32), i);
}

// The pointer leads into messages and lasts only as long as that vector is unchanged.
const Message* Database::find(uint32_t id, bool extended) const {
    const auto it = byId_.find(uint64_t(id) | (uint64_t(extended) << 32));
    return it == byId_.end() ? nullptr : &messages[it->second];
}

// Compares all 64 bits, so a signed signal needs its raw value sign-extended. Where a value is
// listed twice, the first name counts.
const std::string* Signal::label(uint64_t raw) const {
    for (const ValueName& v : values)
        if (v.raw == raw) return &v.name;
    return nullptr;
}

}  // namespace talvo::dbc
