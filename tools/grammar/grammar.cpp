/*
 * Turns the tools' text into values and prints frames, port names and log lines back. Numbers go
 * down to digits(), which finds the reason for a refusal, and each caller puts the quoted text
 * around that reason. The larger forms cut their text into pieces for the smaller parsers: a dump
 * input is split at its commas, its first part goes through parseModulePort to parseModule and
 * parsePort, the others to parseFilter, while a log line hands its second word to parseFrame.
 * Parsers that read in steps fill a local and copy it out at the end, which is how a half-read
 * text leaves the caller's value alone.
 */
#include "tools/grammar/grammar.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "discovery/hex.h"

namespace talvo::grammar {
namespace {

// Returns false in every case, so a refusal is one return statement. The text is built by the
// caller even when why is null; parseFrame and parseLogLine, which run once per log line, use
// lambdas that build it only on demand.
bool fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// parseDigits in the given base, with the reason for a refusal in the tool's words. The shared
// reader only says whether; the reason is found by looking at the refused text again: the first
// character that is not a digit, unless the digits before it are already worth more than max,
// which is where the reader stopped.
bool digits(std::string_view text, unsigned base, uint64_t max, uint64_t* out, std::string* why) {
    if (parseDigits(text, base, max, out)) return true;
    if (text.empty()) return fail(why, "a number is missing");
    size_t bad = 0;
    // One loop serves both bases: a letter such as 'a' has the value 10, which is a digit in base
    // 16 and stops the scan in base 10.
    while (bad < text.size() && unsigned(hexDigit(text[bad])) < base)  // -1 wraps to no digit
        ++bad;
    uint64_t prefix = 0;
    // With max 255, "12x4" stops at 'x' after a prefix of 12, which fits, so 'x' is named; "999x"
    // has a prefix that is refused itself, so the text is too large. When the scan reaches the
    // end, each character was a digit and only the size can be wrong. The value in prefix is not
    // used.
    if (bad < text.size() && (bad == 0 || parseDigits(text.substr(0, bad), base, max, &prefix)))
        return fail(why, std::string("'") + text[bad] + "' is not a " +
                             (base == 16 ? "hex" : "decimal") + " digit");
    // number() and parseHex() compare the reason with exactly these words to put the limit in
    // their place, so the three must change together.
    return fail(why, "too large");
}

// Empty parts are kept: "a,,b" gives three, "a," gives two and an empty text gives one empty part.
// The result therefore has at least one element, which parseDumpInput relies on, and the callers
// see stray commas as empty parts to refuse. The parts are views into text and live no longer than
// it does.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Something must follow the prefix. A bare "0x" does not count as prefixed, so it is read as plain
// digits and refused at its 'x'.
bool hexPrefixed(std::string_view text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// A number of parseDecimal's or parseUnsigned's: its digits in base, refused with the whole text.
bool number(std::string_view text, std::string_view digitsOnly, unsigned base, uint64_t max,
            uint64_t* out, std::string* why) {
    uint64_t v = 0;
    std::string reason;
    if (!digits(digitsOnly, base, max, &v, &reason)) {
        if (reason == "too large") reason = "larger than " + std::to_string(max);
        return fail(why, "bad number " + inQuotes(text) + ": " + reason);
    }
    *out = v;
    return true;
}

}  // namespace

bool parseDecimal(std::string_view text, uint64_t max, uint64_t* out, std::string* why) {
    return number(text, text, 10, max, out, why);
}

// The whole text goes along for the message while the digits are read without the prefix. A
// leading zero does not mean octal: "010" is ten.
bool parseUnsigned(std::string_view text, uint64_t max, uint64_t* out, std::string* why) {
    return hexPrefixed(text) ? number(text, text.substr(2), 16, max, out, why)
                             : number(text, text, 10, max, out, why);
}

std::string inQuotes(std::string_view text) {
    // Built by appends: GCC 12 at -O3 misreads the operator+ chain that would do the same (a
    // false -Wrestrict).
    const bool cut = text.size() > kQuotedMax;
    std::string s;
    // The 5 is for the two quotes and the three dots.
    s.reserve(std::min(text.size(), kQuotedMax) + 5);
    s += '\'';
    s.append(text.substr(0, kQuotedMax));
    if (cut) s += "...";
    s += '\'';
    return s;
}

bool parseHex(std::string_view text, size_t maxDigits, uint64_t max, uint64_t* out,
              std::string* why, HexPrefix prefix) {
    const std::string_view all = text;
    if (prefix == HexPrefix::Allowed && hexPrefixed(text)) text.remove_prefix(2);
    // The length is taken after the prefix is gone, so "0x" does not use up digits, but leading
    // zeros do: "000000001" is refused with maxDigits 8 although its value is 1.
    if (text.size() > maxDigits)
        return fail(why,
                    inQuotes(all) + " has more than " + std::to_string(maxDigits) + " hex digits");
    std::string reason;
    uint64_t v = 0;
    if (!digits(text, 16, max, &v, &reason)) {
        if (reason == "too large") {
            // The longest text is "above " with 16 hex digits and the terminator, 23 characters.
            char text2[24];
            std::snprintf(text2, sizeof text2, "above %llX", static_cast<unsigned long long>(max));
            reason = text2;
        }
        return fail(why, "bad hex value " + inQuotes(all) + ": " + reason);
    }
    *out = v;
    return true;
}

bool parseOnOff(std::string_view text, bool* out, std::string* why) {
    if (text == "on") return *out = true, true;
    if (text == "off") return *out = false, true;
    return fail(why, inQuotes(text) + " is neither on nor off");
}

bool parseFrame(std::string_view text, Frame* out, std::string* why, bool longDlc) {
    // The message is made only for a refusal: replay parses every line of a log here.
    auto refuse = [&](std::string_view reason) {
        if (why) *why = "frame " + inQuotes(text) + ": " + std::string(reason);
        return false;
    };
    const size_t hash = text.find('#');
    if (hash == std::string_view::npos) return refuse("expected <id>#<data>, <id>#R or <id>#");
    Frame f;
    std::string_view idText = text.substr(0, hash);
    uint64_t id = 0;
    std::string reason;
    // The number of digits, not the value, decides the kind of frame: "123" is standard,
    // "00000123" is extended with the same number. The limits still apply, so "800" is refused as
    // a standard identifier.
    if (idText.size() == 3) {
        if (!parseHex(idText, 3, kStandardIdMax, &id, &reason)) return refuse(reason);
    } else if (idText.size() == 8) {
        if (!parseHex(idText, 8, kExtendedIdMax, &id, &reason)) return refuse(reason);
        f.extended = true;
    } else {
        return refuse("the identifier has 3 hex digits (standard) or 8 (extended)");
    }
    f.id = uint32_t(id);

    std::string_view rest = text.substr(hash + 1);
    if (!rest.empty() && rest[0] == '#') return refuse("CAN FD frames are not supported");
    // 'R' is not a hex digit, so a remote frame cannot be confused with data. "R" alone means
    // length 0, the same as "R0".
    if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
        f.remote = true;
        if (rest.size() > 2 || (rest.size() == 2 && (rest[1] < '0' || rest[1] > '8')))
            return refuse("a remote frame takes one length digit, 0 to 8");
        f.dlc = rest.size() == 2 ? uint8_t(rest[1] - '0') : 0;
        *out = f;
        return true;
    }
    // As the cansend of can-utils 2020.11 takes them: a dot may stand before, between and after
    // the bytes, one at a time (it refuses 11..22).
    size_t i = 0;
    // f.dlc is both the count of bytes read and the index of the next one. The checks for 8 below
    // must stay ahead of the store, or a ninth byte would be written past data.
    while (i < rest.size()) {
        if (rest[i] == '.') {
            if (i + 1 < rest.size() && rest[i + 1] == '.')
                return refuse("two dots in a row; one may stand between two bytes");
            ++i;
            continue;
        }
        // The mark is recognised only after 8 bytes; earlier, '_' fails as a data digit. It must
        // be followed by exactly one character, the last of the text; otherwise dlc is -1 and the
        // test for less than 9 refuses it.
        if (f.dlc == 8 && rest[i] == '_') {
            // candump's mark of a DLC above 8 on a frame of 8 bytes.
            const int dlc = rest.size() == i + 2 ? hexDigit(rest[i + 1]) : -1;
            if (!longDlc)
                return refuse(
                    "a DLC of 9 to F (_9) cannot be sent: the module sends "
                    "at most 8 data bytes, with DLC 8");
            if (dlc < 9) return refuse("_<dlc> takes one hex digit, 9 to F");
            f.dlc = uint8_t(dlc);
            // The digit was the last character, so nothing is left unread. Going round again would
            // take '_' for data, because f.dlc is no longer 8.
            break;
        }
        if (f.dlc == 8) return refuse("more than 8 data bytes");
        int hi = hexDigit(rest[i]);
        // An odd digit at the end gives -1 here, so "123#1" is refused; so is a dot inside a byte,
        // as in "1.1".
        int lo = i + 1 < rest.size() ? hexDigit(rest[i + 1]) : -1;
        if (hi < 0 || lo < 0)
            return refuse("data bytes are pairs of hex digits, dots allowed between them");
        f.data[f.dlc++] = uint8_t(hi << 4 | lo);
        i += 2;
    }
    *out = f;
    return true;
}

std::string formatFrame(const Frame& frame) {
    char text[40];
    // The zero padding is part of the syntax: parseFrame tells extended from standard by 8 or 3
    // digits, so identifier 1 must print as 00000001 or 001.
    int n = frame.extended ? std::snprintf(text, sizeof text, "%08X#", frame.id)
                           : std::snprintf(text, sizeof text, "%03X#", frame.id);
    std::string out(text, size_t(n));
    if (frame.remote) {
        out += 'R';
        if (frame.dlc) out += char('0' + std::min<int>(frame.dlc, 8));
        return out;
    }
    // data holds 8 bytes while dlc may be up to 15, so the loop stops at 8 and the real length
    // follows as a mark: a dlc of 12 prints 8 bytes and "_C".
    for (int i = 0; i < std::min<int>(frame.dlc, 8); ++i) {
        std::snprintf(text, sizeof text, "%02X", frame.data[i]);
        out += text;
    }
    if (frame.dlc > 8) {
        std::snprintf(text, sizeof text, "_%X", unsigned(frame.dlc & 0xF));
        out += text;
    }
    return out;
}

// Only the style comes from typed; the number printed is serialNumber, since typed.value may be a
// list index. Both formats take the same two arguments in the same order.
std::string portName(const ModuleRef& typed, uint32_t serialNumber, unsigned port) {
    char text[32];
    std::snprintf(text, sizeof text, typed.interfaceName ? "tv%x.%u" : "%X:%u", serialNumber, port);
    return text;
}

bool parseLogLine(std::string_view line, LogLine* out, std::string* why) {
    if (line.empty() || line[0] != '(') {
        *out = LogLine{};
        out->isComment = true;
        return true;
    }
    auto refuse = [&](std::string_view reason) {
        if (why) *why = "log line " + inQuotes(line) + ": " + std::string(reason);
        return false;
    };
    const size_t dot = line.find('.');
    const size_t close = line.find(')');
    if (dot == std::string_view::npos || close == std::string_view::npos || dot > close)
        return refuse("expected (SECONDS.MICROSECONDS) INTERFACE FRAME");
    // The line begins with '(' and the point was found before the ')', so neither length below can
    // wrap under zero.
    std::string_view secondsText = line.substr(1, dot - 1);
    std::string_view fraction = line.substr(dot + 1, close - dot - 1);
    uint64_t seconds = 0, fractionValue = 0;
    if (secondsText.empty() || secondsText.size() > 20 ||
        !parseDigits(secondsText, 10, UINT64_MAX, &seconds))
        return refuse("the seconds of the time stamp are not a number");
    if (fraction.empty() || fraction.size() > 9 ||
        !parseDigits(fraction, 10, 999999999, &fractionValue))
        return refuse("the time stamp needs 1 to 9 digits after the point");
    // The digits count from the point, so they are scaled to six places: "5" becomes 500000, and
    // "123456789" is cut to 123456, not rounded. Nine digits at most keep the value within 32
    // bits.
    uint32_t micros = uint32_t(fractionValue);
    for (size_t n = fraction.size(); n < 6; ++n)
        micros *= 10;
    for (size_t n = fraction.size(); n > 6; --n)
        micros /= 10;

    // The interface and the frame, separated by blanks; what follows the frame is ignored.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t at = close + 1;
    std::string_view words[2];
    // The second pass goes on where the first stopped. At the end of the line a word comes out
    // empty, which is refused below. Line ends count as blanks, so a line may still carry its
    // "\r\n".
    for (std::string_view& word : words) {
        while (at < line.size() && blank(line[at]))
            ++at;
        const size_t start = at;
        while (at < line.size() && !blank(line[at]))
            ++at;
        word = line.substr(start, at - start);
    }
    if (words[0].empty() || words[1].empty())
        return refuse("expected an interface name and a frame after the time stamp");
    if (words[0].size() > 64) return refuse("the interface name is too long");
    Frame f;
    std::string reason;
    // candump -e logs the bus's error frames with the error flag in an 8-digit identifier
    // (20000080#...); the rest of the line is read as any frame's.
    uint64_t errorId = 0;
    const bool errorFrame = words[1].size() > 8 && words[1][8] == '#' &&
                            parseDigits(words[1].substr(0, 8), 16, kErrorIdMax, &errorId) &&
                            (errorId & kErrorFlag);
    // parseFrame would refuse an identifier with the error flag as too large, so it gets eight
    // zeros and the text from '#' on, and the real bits are put in afterwards. The eight digits
    // also make the frame extended.
    const bool parsed =
        errorFrame ? parseFrame("00000000" + std::string(words[1].substr(8)), &f, &reason, true)
                   : parseFrame(words[1], &f, &reason, true);
    if (!parsed) return refuse(reason);
    // Drops the flag and keeps the class bits: 20000080 becomes 80.
    if (errorFrame) f.id = uint32_t(errorId) & kExtendedIdMax;
    LogLine l;
    l.isErrorFrame = errorFrame;
    l.seconds = seconds;
    l.microseconds = micros;
    l.interface = std::string(words[0]);
    l.frame = f;
    *out = std::move(l);
    return true;
}

std::string formatLogLine(int64_t unixMicroseconds, std::string_view interface,
                          const Frame& frame) {
    char stamp[48];
    // The fraction must be padded to six digits: 5 microseconds print as ".000005", where ".5"
    // would be read back as half a second.
    std::snprintf(stamp, sizeof stamp, "(%010lld.%06lld) ",
                  static_cast<long long>(unixMicroseconds / 1000000),
                  static_cast<long long>(unixMicroseconds % 1000000));
    std::string line = stamp;
    line.append(interface);
    line += ' ';
    line += formatFrame(frame);
    return line;
}

namespace {

// cmd.exe has no single quotes: '#0', as the other shells want it, reaches the tool with them.
bool cameWithQuotes(std::string_view text, const std::string& quoted, std::string* why) {
    if (text.size() <= 2 || text.front() != '\'' || text.back() != '\'') return false;
    return !fail(why, quoted + "the quotes came with it, as cmd.exe passes them on; there, write " +
                          std::string(text.substr(1, text.size() - 2)) + " without them");
}

}  // namespace

bool parseModule(std::string_view text, ModuleRef* out, std::string* why) {
    const std::string quoted = "module " + inQuotes(text) + ": ";
    std::string reason;
    uint64_t v = 0;
    // 't' is not a hex digit, so this form cannot hide a serial number. "tv" alone falls through
    // and is refused as one.
    if (text.size() > 2 && text.substr(0, 2) == "tv") {
        if (!parseHex(text.substr(2), 8, 0xFFFFFFFF, &v, &reason))
            return fail(why, quoted + "tv is followed by the serial number in hex, 1 to 8 digits");
        *out = {false, uint32_t(v), true};
        return true;
    }
    if (cameWithQuotes(text, quoted, why)) return false;
    if (!text.empty() && text[0] == '#') {
        // '#' and at most three digits: "#0012" is refused for its length, "#256" for its value.
        if (text.size() > 4 || !parseDigits(text.substr(1), 10, 255, &v))
            return fail(why, quoted + "#N takes a list index from 0 to 255");
        *out = {true, uint32_t(v)};
        return true;
    }
    if (!parseHex(text, 8, 0xFFFFFFFF, &v, &reason)) {
        PortRef port;
        // Tried only to give a better message: "C0FFEE:1" would be good with a port.
        // parseModulePort calls back into this function, but with the text before the first colon,
        // so the recursion ends there.
        if (text.find(':') != std::string_view::npos && parseModulePort(text, true, &port))
            return fail(why, quoted + "names a port; a module is wanted here, without the port");
        return fail(why, quoted + "expected a serial number (1 to 8 hex digits), tv<serial> or #N");
    }
    *out = {false, uint32_t(v), false};
    return true;
}

bool parseModulePort(std::string_view text, bool portRequired, PortRef* out, std::string* why) {
    // The quotes must be looked for before the text is cut: the module part of "'#0:2'" would be
    // "'#0", with no closing quote to recognise.
    if (cameWithQuotes(text, inQuotes(text) + ": ", why)) return false;
    size_t colon = text.find(':');
    // tvc0ffee.2, the bridge's interface name. Serial numbers have no dot, so no other name
    // is taken for one.
    if (colon == std::string_view::npos && text.substr(0, 2) == "tv") colon = text.find('.');
    PortRef r;
    // Without a separator colon is npos and the whole text is the module; r.port then stays 0,
    // which stands for a port left out.
    if (!parseModule(text.substr(0, colon), &r.module, why)) return false;
    if (colon == std::string_view::npos) {
        if (portRequired) return fail(why, inQuotes(text) + ": a port is needed, <module>:1 or :2");
        *out = r;
        return true;
    }
    std::string reason;
    // Everything after the first separator must be the port, so "C0FFEE:" and "C0FFEE:1:2" are
    // both refused here.
    if (!parsePort(text.substr(colon + 1), &r.port, &reason))
        return fail(why, inQuotes(text) + ": " + reason);
    *out = r;
    return true;
}

bool parsePort(std::string_view text, uint8_t* out, std::string* why) {
    if (text != "1" && text != "2") return fail(why, "the port is 1 or 2");
    *out = uint8_t(text[0] - '0');
    return true;
}

bool parseFilter(std::string_view text, Filter* out, std::string* why) {
    const std::string quoted = "filter " + inQuotes(text) + ": ";
    const size_t at = text.find_first_of(":~");
    if (at == std::string_view::npos)
        return fail(why, quoted + "expected <id>:<mask> or <id>~<mask>");
    uint64_t id = 0, mask = 0;
    std::string reason;
    if (!parseHex(text.substr(0, at), 8, 0xFFFFFFFF, &id, &reason) ||
        !parseHex(text.substr(at + 1), 8, 0xFFFFFFFF, &mask, &reason))
        return fail(why, quoted + reason);
    Filter f;
    // at is also the number of digits before the separator, so "00000123" gets the flag and "123"
    // does not. The flag counts only if the mask covers it: 123:7FF also passes extended frames
    // whose low 11 bits are 123, while 123:C00007FF wants a standard data frame.
    f.id = uint32_t(id) | (at == 8 ? kExtendedFlag : 0);
    f.mask = uint32_t(mask) & ~0x20000000u;  // bit 29 of an identifier word carries nothing
    f.inverted = text[at] == '~';
    *out = f;
    return true;
}

bool passes(const FilterSet& set, const Frame& frame) {
    // any_of is false for an empty set, so without this line no frame would pass when no filter is
    // given.
    if (set.filters.empty()) return true;
    const uint32_t word =
        frame.id | (frame.extended ? kExtendedFlag : 0) | (frame.remote ? kRemoteFlag : 0);
    auto one = [word](const Filter& f) {
        // The id is masked as well, so its bits outside the mask do not matter: with 123:7F0 both
        // sides are 120 for frame 12F, which passes. The comparison with inverted turns the answer
        // round for '~'.
        return ((word & f.mask) == (f.id & f.mask)) != f.inverted;
    };
    return set.join ? std::all_of(set.filters.begin(), set.filters.end(), one)
                    : std::any_of(set.filters.begin(), set.filters.end(), one);
}

bool parseDumpInput(std::string_view text, DumpInput* out, std::string* why) {
    std::vector<std::string_view> parts = split(text, ',');
    DumpInput in;
    if (parts[0] == "any")
        in.any = true;
    else if (!parseModulePort(parts[0], false, &in.where, why))
        return false;
    for (size_t i = 1; i < parts.size(); ++i) {
        // The letter may stand anywhere after the first part and holds for the whole set,
        // including filters before it.
        if (parts[i] == "j" || parts[i] == "J") {
            in.filters.join = true;
            continue;
        }
        // Must come before the look at the first character below, which an empty part does not
        // have.
        if (parts[i].empty()) return fail(why, inQuotes(text) + ": an empty filter");
        if (parts[i][0] == '#')
            return fail(why, inQuotes(text) + ": error frame filters do not apply");
        Filter f;
        if (!parseFilter(parts[i], &f, why)) return false;
        in.filters.filters.push_back(f);
    }
    *out = std::move(in);
    return true;
}

bool parseIdList(std::string_view text, std::vector<uint32_t>* out, std::string* why) {
    // An empty list has to be asked for by this word; an empty text splits into one empty part and
    // is refused as an empty ID.
    if (text == "none") {
        out->clear();
        return true;
    }
    std::vector<std::string_view> parts = split(text, ',');
    if (parts.size() > kMaxIdsInReport)
        return fail(why, "more than " + std::to_string(kMaxIdsInReport) + " IDs in a list");
    std::vector<uint32_t> ids;
    for (std::string_view p : parts) {
        uint64_t id = 0;
        std::string reason;
        // The digit count does not matter here, unlike in a frame or filter: "123" and "00000123"
        // give the same entry. Order and duplicates are kept.
        if (!parseHex(p, 8, kExtendedIdMax, &id, &reason))
            return fail(why, "ID list " + inQuotes(text) + ": " +
                                 (p.empty() ? std::string("an empty ID") : reason));
        ids.push_back(uint32_t(id));
    }
    *out = std::move(ids);
    return true;
}

bool parseSamplePoint(std::string_view text, uint32_t* perMille, std::string* why,
                      SamplePointSyntax syntax) {
    const std::string bad = "sample point " + inQuotes(text) + ": expected 0 to 1, e.g. 0.875";
    const size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view decimals =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (syntax == SamplePointSyntax::Decimal) {
        // Zeros do not count where they add nothing: before the digit of ones, after the third
        // decimal. Some digit must be there.
        if (whole.empty() && decimals.empty()) return fail(why, bad);
        // The last zero stays, so "00.875" keeps "0" as its digit of ones.
        while (whole.size() > 1 && whole[0] == '0')
            whole.remove_prefix(1);
        if (whole.empty()) whole = "0";
        // Only zeros past the third decimal go: "0.8750" becomes 875, while "0.8755" keeps four
        // decimals and is refused below.
        while (decimals.size() > 3 && decimals.back() == '0')
            decimals.remove_suffix(1);
    } else if (point != std::string_view::npos && decimals.empty()) {
        return fail(why, bad);  // "0."
    }
    uint64_t ones = 0, fraction = 0;
    // A second point, as in "0.8.5", ends up in decimals and is refused there as a non-digit.
    if (whole.size() != 1 || !parseDigits(whole, 10, 1, &ones) || decimals.size() > 3 ||
        (!decimals.empty() && !parseDigits(decimals, 10, 999, &fraction)))
        return fail(why, bad);
    // Missing places count as zeros: "0.8" reads 8 and becomes 800.
    for (size_t i = decimals.size(); i < 3; ++i)
        fraction *= 10;
    const uint64_t v = ones * 1000 + fraction;
    // The digit of ones may be 1 with decimals after it, so "1.000" passes and "1.001", 1001, is
    // refused here.
    if (v > 1000) return fail(why, bad);
    *perMille = uint32_t(v);
    return true;
}

bool parseSerialList(std::string_view text, std::vector<uint32_t>* out, std::string* why) {
    std::vector<std::string_view> parts = split(text, ',');
    if (parts.size() > kMaxVirtualModules)
        return fail(why, "at most " + std::to_string(kMaxVirtualModules) + " virtual modules");
    std::vector<uint32_t> serials;
    for (std::string_view p : parts) {
        uint64_t v = 0;
        std::string reason;
        if (!parseHex(p, 8, 0xFFFFFFFF, &v, &reason))
            return fail(why, "virtual serial number " + inQuotes(p) + ": " +
                                 (p.empty() ? std::string("empty") : reason));
        // Compared by value, not by text: "C0FFEE,00c0ffee" names the same number twice.
        if (std::find(serials.begin(), serials.end(), uint32_t(v)) != serials.end())
            return fail(why, "virtual serial number " + inQuotes(p) + " given twice");
        serials.push_back(uint32_t(v));
    }
    *out = std::move(serials);
    return true;
}

}  // namespace talvo::grammar
