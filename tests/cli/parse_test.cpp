// The tool's text syntax: what each parser accepts, what it makes of it, and what it refuses;
// the filters' matching; the lines dump prints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "talvo.h"
#include "talvo_ex.h"
#include "tools/cli/format.h"
#include "tools/cli/parse.h"

namespace talvo::cli {
namespace {

// Builds a frame for the tables below. The DLC is stored as given and is not derived from data,
// because the two differ on purpose in places: a remote request has a DLC of 3 and no bytes, and a
// logged frame may have a DLC of 12 with only eight. Bytes not given keep what a
// default-constructed Frame holds.
Frame frame(bool extended, bool remote, uint32_t id, uint8_t dlc, std::vector<uint8_t> data = {}) {
    Frame f;
    f.extended = extended;
    f.remote = remote;
    f.id = id;
    f.dlc = dlc;
    // The second bound stops the copy after eight bytes, so a longer list is cut without notice
    // while dlc still says what the caller passed.
    for (size_t i = 0; i < data.size() && i < 8; ++i)
        f.data[i] = data[i];
    return f;
}

// The limit itself is accepted and one above it is not: 255 passes with a maximum of 255, 256 does
// not. The two longest numbers guard against overflow. 18446744073709551616 is 2^64, which would
// wrap round to 0 in 64 bits and then pass a check against the maximum, so the parser has to
// notice the overflow while it reads the digits.
TEST(CliNumbers, UnsignedAcceptsDecimalAndPrefixedHexUpToTheLimit) {
    struct Case {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 10, true, 0},
        {"42", 100, true, 42},
        {"0x2A", 100, true, 42},
        {"0X2a", 100, true, 42},
        {"007", 10, true, 7},
        {"4294967295", 0xFFFFFFFF, true, 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF, false, 0},
        {"0x100000000", 0xFFFFFFFF, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"255", 255, true, 255},
        {"256", 255, false, 0},
        {"0", 0, true, 0},
        {"1", 0, false, 0},
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"0x", 10, false, 0},
        {"0x1g", 100, false, 0},
        {"1e3", 10000, false, 0},
        {"12a", 1000, false, 0},
    };
    for (const Case& c : cases) {
        // 12345 is no case's expected value, so finding it afterwards proves that a refusal wrote
        // nothing, not even a partial number. The value column of refused cases is a filler that
        // is not compared.
        uint64_t v = 12345;
        EXPECT_EQ(parseUnsigned(c.text, c.max, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
    }
}

// The digit count and the largest value are separate limits, and a text has to meet both. 800 has
// the three digits allowed but is 2048, above 0x7FF (2047); 000000001 is small enough but one
// digit too long. Without the prefix option, the x of 0x10 is simply not a hex digit.
TEST(CliNumbers, HexTakesBoundedDigitsWithoutPrefix) {
    struct Case {
        const char* text;
        size_t digits;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"c0ffee", 8, 0xFFFFFFFF, true, 0xC0FFEE},
        {"FFFFFFFF", 8, 0xFFFFFFFF, true, 0xFFFFFFFF},
        {"000000001", 8, 0xFFFFFFFF, false, 0},  // nine digits, however small
        {"7FF", 3, 0x7FF, true, 0x7FF},
        {"800", 3, 0x7FF, false, 0},
        {"0x10", 8, 0xFFFFFFFF, false, 0},
        {"", 8, 0xFFFFFFFF, false, 0},
        {"12 3", 8, 0xFFFFFFFF, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t v = 12345;
        EXPECT_EQ(parseHex(c.text, c.digits, c.max, &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.text;
    }
}

// The forms talvo-socketcan and talvo-emulator read besides: numbers in decimal only, hex that
// may carry 0x (as the IDs a build prints), a port alone, and sample points as C writes
// decimals. Each is all or nothing, and a refusal leaves the output alone.
TEST(CliNumbers, TheDaemonsFormsTakeAllOrNothing) {
    // Chooses the parser and the limits a row goes through; the lambda below turns each form into
    // a call.
    enum Form { Decimal, PrefixedHex, LongHex, Port, LooseSamplePoint };
    struct Case {
        Form form;
        const char* text;
        bool ok;
        uint64_t value;
    } cases[] = {
        {Decimal, "500000", true, 500000},
        {Decimal, "0500000", true, 500000},
        {Decimal, "1000000", true, 1000000},
        {Decimal, "1000001", false, 0},
        {Decimal, "0x100", false, 0},
        {Decimal, "+5", false, 0},
        {Decimal, " 5", false, 0},
        {Decimal, "", false, 0},
        {PrefixedHex, "C0FFEE", true, 0xC0FFEE},
        {PrefixedHex, "0xc0ffee", true, 0xC0FFEE},
        {PrefixedHex, "0XFFFFFFFF", true, 0xFFFFFFFF},
        {PrefixedHex, "0x123456789", false, 0},
        {PrefixedHex, "0x", false, 0},
        {PrefixedHex, "0x0xC", false, 0},
        {PrefixedHex, "", false, 0},
        {LongHex, "0000000000001209", true, 0x1209},
        {LongHex, "0x0000000000001209", true, 0x1209},
        {LongHex, "10000", false, 0},
        {Port, "1", true, 1},
        {Port, "2", true, 2},
        {Port, "0", false, 0},
        {Port, "3", false, 0},
        {Port, "01", false, 0},
        {Port, "", false, 0},
        {LooseSamplePoint, "0.875", true, 875},
        {LooseSamplePoint, ".875", true, 875},
        {LooseSamplePoint, "00.875", true, 875},
        {LooseSamplePoint, "0.87500", true, 875},
        {LooseSamplePoint, "1", true, 1000},
        {LooseSamplePoint, "0.", true, 0},
        {LooseSamplePoint, "0.0010", true, 1},
        {LooseSamplePoint, ".", false, 0},
        {LooseSamplePoint, "", false, 0},
        {LooseSamplePoint, "0.8755", false, 0},
        {LooseSamplePoint, "0.0001", false, 0},
        {LooseSamplePoint, "1.0010", false, 0},
        {LooseSamplePoint, "10.5", false, 0},
        {LooseSamplePoint, "+0.5", false, 0},
        {LooseSamplePoint, "8.75e-1", false, 0},
        {LooseSamplePoint, "0.8.7", false, 0},
    };
    // Brings parsers with different output types to one signature, so that one loop can check them
    // all. Port and sample point are read into locals and copied to *v only if the parser accepts,
    // since && stops at a refusal; that keeps the check for an untouched output meaningful for
    // them too.
    auto parse = [](Form form, std::string_view text, uint64_t* v) {
        uint8_t port = 0;
        uint32_t perMille = 0;
        switch (form) {
            case Decimal:
                return parseDecimal(text, 1000000, v);
            case PrefixedHex:
                return parseHex(text, 8, 0xFFFFFFFF, v, nullptr, HexPrefix::Allowed);
            case LongHex:
                // SIZE_MAX lifts the limit on digits, leaving the value as the only bound: sixteen
                // digits that come to 0x1209 pass, while the five of 10000 are 65536, one above
                // 0xFFFF.
                return parseHex(text, SIZE_MAX, 0xFFFF, v, nullptr, HexPrefix::Allowed);
            case Port:
                // The comma expression yields true whatever was assigned. Using the assigned value
                // itself as the result would turn an accepted zero into a refusal, which matters
                // for the sample point below, where 0. is accepted as 0.
                return parsePort(text, &port) && (*v = port, true);
            case LooseSamplePoint:
                // The Decimal syntax allows a missing whole part, a bare trailing dot and extra
                // zeros, but it does not round. 0.0010 is exactly 1 per mille and passes; 0.0001
                // and 0.8755 would lose a digit and are refused, and 1.0010 is 1001, above the
                // limit of 1000.
                return parseSamplePoint(text, &perMille, nullptr, SamplePointSyntax::Decimal) &&
                       (*v = perMille, true);
        }
        // Each form returns from the switch, so control gets here only with a value outside the
        // enumeration; the line gives the lambda a result on that path as well.
        return false;
    };
    for (const Case& c : cases) {
        uint64_t v = 12345;
        EXPECT_EQ(parse(c.form, c.text, &v), c.ok) << c.form << " " << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345) << c.form << " " << c.text;
    }
    // The message is an optional last argument, left out in the loop above. Whole strings are
    // compared here, so a change of wording in the parser has to be made here too.
    std::string why;
    uint64_t v = 0;
    // In a decimal-only number the 0 of 0x100 is a good digit, so the message names the x as the
    // first character that is wrong.
    EXPECT_FALSE(parseDecimal("0x100", 1000000, &v, &why));
    EXPECT_EQ(why, "bad number '0x100': 'x' is not a decimal digit");
    EXPECT_FALSE(parseDecimal("2000000", 1000000, &v, &why));
    EXPECT_EQ(why, "bad number '2000000': larger than 1000000");
    uint8_t port = 0;
    EXPECT_FALSE(parsePort("3", &port, &why));
    EXPECT_EQ(why, "the port is 1 or 2");
}

// The number of ID digits, not the value, decides the kind of frame: three make a standard ID and
// eight an extended one, so 00000123 is extended although 0x123 would fit a standard frame. The
// largest IDs of both kinds, 7FF and 1FFFFFFF, are among the cases. An R without a digit means a
// remote request with DLC 0.
TEST(CliFrames, ValidFramesInCansendSyntax) {
    struct Case {
        const char* text;
        Frame expected;
    } cases[] = {
        {"123#DEADBEEF", frame(false, false, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"123#deadbeef", frame(false, false, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"123#11.22.33", frame(false, false, 0x123, 3, {0x11, 0x22, 0x33})},
        // Dots as Debian's cansend (can-utils 2020.11) takes them: before, between and after
        // bytes, one at a time.
        {"5A1#11.2233.44556677.88",
         frame(false, false, 0x5A1, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
        {"123#1122334455667788.",
         frame(false, false, 0x123, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
        {"123#.11.", frame(false, false, 0x123, 1, {0x11})},
        {"123#.", frame(false, false, 0x123, 0)},
        {"7FF#1122334455667788",
         frame(false, false, 0x7FF, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88})},
        {"000#", frame(false, false, 0, 0)},
        {"123#", frame(false, false, 0x123, 0)},
        {"12345678#00", frame(true, false, 0x12345678, 1, {0})},
        {"00000123#", frame(true, false, 0x123, 0)},
        {"1FFFFFFF#FF", frame(true, false, 0x1FFFFFFF, 1, {0xFF})},
        {"123#R", frame(false, true, 0x123, 0)},
        {"123#r", frame(false, true, 0x123, 0)},
        {"123#R3", frame(false, true, 0x123, 3)},
        {"123#R8", frame(false, true, 0x123, 8)},
        {"12345678#R0", frame(true, true, 0x12345678, 0)},
    };
    for (const Case& c : cases) {
        Frame f;
        // An ASSERT leaves the test at the first refusal, because comparing a frame that was not
        // parsed would tell nothing; the cases after it are then not run.
        ASSERT_TRUE(parseFrame(c.text, &f)) << c.text;
        EXPECT_EQ(f, c.expected) << c.text;
        // Formats the parsed frame and parses the result again. Frames are compared rather than
        // texts, since several spellings, such as lower case or dots between bytes, stand for the
        // same frame and the formatter has to settle on one.
        Frame again;
        ASSERT_TRUE(parseFrame(formatFrame(f), &again)) << formatFrame(f);
        EXPECT_EQ(again, f) << c.text << " -> " << formatFrame(f);
    }
}

// Several cases lie just past a limit: 800 is one above the largest standard ID, 20000000 one
// above the largest extended ID, 112233445566778899 has nine bytes, and R9 asks for more than
// eight. IDs of two, four or nine digits are refused because only three or eight tell the kind of
// frame.
TEST(CliFrames, InvalidFramesAreRefusedAndLeaveTheOutputAlone) {
    const char* cases[] = {
        "",
        "#",
        "123",
        "12#00",
        "1234#00",
        "800#",
        "20000000#",
        "123456789#",
        "12G#",
        "-12#",
        "123#1",
        "123#123",
        "123#112233445566778899",
        // A dot within a byte, and two in a row, which that cansend refuses too.
        "123#1.1",
        "123#11.2",
        "123#11..22",
        "123#..11",
        "123#R9",
        "123#R10",
        "123#RR",
        "123#R-",
        "123##11",
        "123#1 2",
        "123#0x11",
        "123#_8",
        " 123#",
        "123#11 ",
        "123#11#22",
        "0x123#",
        "123#R3.",
    };
    // Each field is set to something a fresh frame would hardly have, so a parser that clears the
    // output first, or fills part of it before it finds the error, fails the comparison.
    const Frame untouched = frame(true, true, 0xABC, 5, {9, 9, 9, 9, 9});
    for (const char* text : cases) {
        Frame f = untouched;
        std::string why;
        EXPECT_FALSE(parseFrame(text, &f, &why)) << text;
        EXPECT_EQ(f, untouched) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

// In the expected values the first flag marks a list index written with #, the third marks the tv
// form, and port 0 means that none was given. The port is exactly one character, so :01 is
// refused. A dot separates the port only after a tv name, while a colon works after either:
// tvc0ffee:1 is accepted but c0ffee.2 is not.
TEST(CliModules, SerialNumbersIndexesAndPorts) {
    struct Case {
        const char* text;
        // With this set, a module without a port is refused. Otherwise the port may be absent, but
        // a port that is present still has to be valid, as C0FFEE:0 and C0FFEE: show.
        bool portRequired;
        bool ok;
        PortRef expected;
    } cases[] = {
        {"C0FFEE", false, true, {{false, 0xC0FFEE}, 0}},
        {"00c0ffee", false, true, {{false, 0xC0FFEE}, 0}},
        {"FFFFFFFF", false, true, {{false, 0xFFFFFFFF}, 0}},
        {"#0", false, true, {{true, 0}, 0}},
        {"#255", false, true, {{true, 255}, 0}},
        {"C0FFEE:1", true, true, {{false, 0xC0FFEE}, 1}},
        {"#3:2", true, true, {{true, 3}, 2}},
        {"C0FFEE", true, false, {}},
        {"C0FFEE:0", false, false, {}},
        {"C0FFEE:3", false, false, {}},
        {"C0FFEE:", false, false, {}},
        {"C0FFEE:01", false, false, {}},
        {"C0FFEE:1:2", false, false, {}},
        {":1", false, false, {}},
        {"", false, false, {}},
        {"#", false, false, {}},
        {"#256", false, false, {}},
        {"#0001", false, false, {}},
        {"#-1", false, false, {}},
        {"#1a", false, false, {}},
        {"123456789", false, false, {}},
        {"0xC0FFEE", false, false, {}},
        {"talvo0", false, false, {}},
        // The SocketCAN bridge's interface names: tv, the serial number in hex, dot, port.
        {"tvc0ffee.2", true, true, {{false, 0xC0FFEE, true}, 2}},
        {"tvC0FFEE.1", true, true, {{false, 0xC0FFEE, true}, 1}},
        {"tvc0ffee:1", true, true, {{false, 0xC0FFEE, true}, 1}},
        {"tvc0ffee", false, true, {{false, 0xC0FFEE, true}, 0}},
        {"tv1.1", true, true, {{false, 1, true}, 1}},
        {"tvc0ffee", true, false, {}},
        {"tvc0ffee.3", true, false, {}},
        {"tvc0ffee.", true, false, {}},
        {"tv.1", true, false, {}},
        {"tv", false, false, {}},
        {"tv123456789.1", true, false, {}},
        {"tvxyz.1", true, false, {}},
        {"c0ffee.2", true, false, {}},
        {"can0", true, false, {}},
    };
    for (const Case& c : cases) {
        // Index 99 and port 9 occur in no expected result, and 9 is not a valid port, so a refused
        // text that changes either part of the reference is noticed.
        const PortRef untouched{{true, 99}, 9};
        PortRef r = untouched;
        EXPECT_EQ(parseModulePort(c.text, c.portRequired, &r), c.ok) << c.text;
        EXPECT_EQ(r, c.ok ? c.expected : untouched) << c.text;
    }
}

// cmd.exe passes single quotes on, as the advice for the other shells would have them: the
// refusal says what to write there instead.
TEST(CliModules, QuotesThatReachTheToolAreNamed) {
    // Only parts of the messages are looked up, so the rest of the wording may change. The same
    // string serves all the calls, so each refusal has to replace the previous text for the later
    // lookups to mean anything.
    ModuleRef m;
    std::string why;
    EXPECT_FALSE(parseModule("'#0'", &m, &why));
    EXPECT_NE(why.find("cmd.exe"), std::string::npos) << why;
    EXPECT_NE(why.find("write #0 without them"), std::string::npos) << why;
    PortRef p;
    // The quotes may enclose the module alone or the port with it. The advice repeats just what
    // stood between them: #1 here, and #1:2 in the next call.
    EXPECT_FALSE(parseModulePort("'#1':2", true, &p, &why));
    EXPECT_NE(why.find("write #1 without them"), std::string::npos) << why;
    EXPECT_FALSE(parseModulePort("'#1:2'", true, &p, &why));
    EXPECT_NE(why.find("write #1:2 without them"), std::string::npos) << why;
}

// A filter passes a frame when ID and filter agree in the bits set in the mask; with ~ instead of
// : the answer is reversed. For 120:7F0 and ID 0x124, 0x124 & 0x7F0 is 0x120, which equals the
// filter's value, so the frame passes. Above the ID bits, 0x80000000 stands for an extended frame
// and 0x40000000 for a remote request. C00007FF therefore tests both flags, and with the
// three-digit ID 123 both have to be clear.
TEST(CliFilters, MatchLikeCandump) {
    const Frame std123 = frame(false, false, 0x123, 0);
    const Frame std124 = frame(false, false, 0x124, 0);
    const Frame ext123 = frame(true, false, 0x123, 0);
    const Frame rtr123 = frame(false, true, 0x123, 0);
    const Frame ext12345678 = frame(true, false, 0x12345678, 0);
    struct Case {
        const char* filter;
        Frame frame;
        bool passes;
    } cases[] = {
        {"123:7FF", std123, true},
        {"123:7FF", std124, false},
        {"123:7FF", ext123, true},  // the mask does not test the extended flag
        {"123:7FF", rtr123, true},
        {"123~7FF", std123, false},
        {"123~7FF", std124, true},
        {"120:7F0", std124, true},
        {"12345678:1FFFFFFF", ext12345678, true},
        {"00000123:800007FF", ext123, true},  // 8 digits: the id carries the extended flag
        {"00000123:800007FF", std123, false},
        {"123:C00007FF", std123, true},  // standard data frames only
        {"123:C00007FF", rtr123, false},
        {"123:C00007FF", ext123, false},
        {"40000000:40000000", rtr123, true},
        {"40000000:40000000", std123, false},
        {"0:0", ext12345678, true},
        {"20000000:20000000", std123, true},  // bit 29 carries nothing, so the mask drops it
    };
    for (const Case& c : cases) {
        // The set holds a single filter, so whether filters are joined makes no difference here;
        // the combination of several has its own test below.
        FilterSet set;
        set.filters.resize(1);
        ASSERT_TRUE(parseFilter(c.filter, &set.filters[0])) << c.filter;
        EXPECT_EQ(passes(set, c.frame), c.passes) << c.filter << " on " << formatFrame(c.frame);
    }
}

// ID and mask both have to be present and have at most eight hex digits, without 0x, and only :
// and ~ may stand between them.
TEST(CliFilters, InvalidFilters) {
    const char* cases[] = {
        "123",     "123:",      ":7FF",      "123:7FG", "123456789:7FF", "123:7FF0000000",
        "123-7FF", "123:7FF:1", "0x123:7FF", ""};
    for (const char* text : cases) {
        // A filled filter with its last member set, so that a refusal that resets or half writes
        // it shows in the comparison.
        Filter f{1, 2, true};
        EXPECT_FALSE(parseFilter(text, &f)) << text;
        EXPECT_EQ(f, (Filter{1, 2, true})) << text;
    }
}

// Parses the same two filters with and without the trailing j and runs the same IDs through both
// sets. 100:7F0 passes 0x100 to 0x10F, and 10F~7FF passes standard IDs other than 0x10F. So 0x105
// passes both, 0x10F only the first, and 0x200 only the second.
TEST(CliFilters, AFramePassesAnyFilterOrWithJoinEveryOne) {
    DumpInput any, all;
    ASSERT_TRUE(parseDumpInput("C0FFEE:2,100:7F0,10F~7FF", &any));
    ASSERT_TRUE(parseDumpInput("C0FFEE,100:7F0,10F~7FF,j", &all));
    EXPECT_EQ(any.where, (PortRef{{false, 0xC0FFEE}, 2}));
    // Dump's argument does not need a port; 0 tells the caller that none was named.
    EXPECT_EQ(all.where.port, 0);
    // An ASSERT on the count, because the checks that follow depend on both filters having been
    // read.
    ASSERT_EQ(any.filters.filters.size(), 2u);
    EXPECT_FALSE(any.filters.join);
    EXPECT_TRUE(all.filters.join);
    struct Case {
        uint32_t id;
        bool any, all;
    } cases[] = {
        {0x105, true, true},   // both
        {0x10F, true, false},  // the first only
        {0x200, true, false},  // the second only
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passes(any.filters, frame(false, false, c.id, 0)), c.any) << std::hex << c.id;
        EXPECT_EQ(passes(all.filters, frame(false, false, c.id, 0)), c.all) << std::hex << c.id;
    }
    // A set without filters passes everything, here an extended remote request with the largest
    // ID. Were an empty set treated as no match, a dump without filters would print nothing.
    EXPECT_TRUE(passes(FilterSet{}, frame(true, true, 0x1FFFFFFF, 8)));

    // An empty item is an error and is not skipped, wherever it stands in the list. The #mask item
    // with which candump selects error frames is not taken, and j is the only letter that may
    // stand as an item.
    const char* invalid[] = {"C0FFEE,",  "C0FFEE,,123:7FF", "C0FFEE:3,123:7FF", "C0FFEE,#FFFF",
                             ",123:7FF", "C0FFEE,123",      "C0FFEE,k"};
    for (const char* text : invalid) {
        DumpInput in;
        EXPECT_FALSE(parseDumpInput(text, &in)) << text;
    }
}

TEST(CliLists, IdListsSamplePointsAndSerials) {
    // The list starts with an entry so that none has to clear it. Later calls reuse the same
    // vector, which also shows that an accepted list replaces the old content and does not add to
    // it.
    std::vector<uint32_t> ids = {7};
    EXPECT_TRUE(parseIdList("none", &ids));
    EXPECT_TRUE(ids.empty());
    // The digits are hex although they have no prefix, and neither order nor duplicates are
    // changed: 100 stays in the list twice.
    EXPECT_TRUE(parseIdList("300,100,1FFFFFFF,100", &ids));
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x300, 0x100, 0x1FFFFFFF, 0x100}));  // as given
    // Builds a list of exactly 126 IDs, the longest accepted. The numbers are written in decimal
    // and read as hex, so the last one, 125, becomes 0x125; all are valid IDs, and only the count
    // is under test. Adding ",7" below makes 127 and has to be refused.
    std::string many = "0";
    for (int i = 1; i < 126; ++i)
        many += "," + std::to_string(i);
    EXPECT_TRUE(parseIdList(many, &ids));
    EXPECT_EQ(ids.size(), 126u);
    for (std::string bad : {many + ",7", std::string(""), std::string("100,"), std::string(",100"),
                            std::string("100,,200"), std::string("20000000"),
                            std::string("100;200"), std::string("NONE"), std::string("none,100")}) {
        // A fresh list for each bad text, so that one case that wrongly writes to it cannot affect
        // the next.
        std::vector<uint32_t> kept = {7};
        EXPECT_FALSE(parseIdList(bad, &kept)) << bad;
        EXPECT_EQ(kept, std::vector<uint32_t>{7}) << bad;
    }

    // The default syntax is stricter than the Decimal one tested earlier: .875, 0. and 00.5 are
    // refused here. Decimals are filled up to three places, so 0.8 and 0.80 both become 800, while
    // a fourth decimal is refused and not rounded.
    struct SamplePoint {
        const char* text;
        bool ok;
        uint32_t perMille;
    } points[] = {
        {"0.875", true, 875}, {"0.8", true, 800},    {"0.80", true, 800}, {"0.001", true, 1},
        {"1", true, 1000},    {"1.000", true, 1000}, {"0", true, 0},      {"", false, 0},
        {".875", false, 0},   {"0.8755", false, 0},  {"1.001", false, 0}, {"2", false, 0},
        {"87.5", false, 0},   {"0.", false, 0},      {"0,875", false, 0}, {"-0.5", false, 0},
        {"0.8a", false, 0},   {"00.5", false, 0},
    };
    for (const SamplePoint& p : points) {
        uint32_t v = 4242;
        EXPECT_EQ(parseSamplePoint(p.text, &v), p.ok) << p.text;
        EXPECT_EQ(v, p.ok ? p.perMille : 4242) << p.text;
    }

    // Serial numbers come out in the order given, and 0 is accepted as one.
    std::vector<uint32_t> serials;
    EXPECT_TRUE(parseSerialList("C0FFEE,beef,0", &serials));
    EXPECT_EQ(serials, (std::vector<uint32_t>{0xC0FFEE, 0xBEEF, 0}));
    EXPECT_TRUE(parseSerialList("1,2,3,4,5,6,7,8", &serials));
    // Eight serial numbers are the most a list may have, so the one with nine is refused. Unlike
    // IDs, they may not repeat, and they are compared by value: 1 and 01 are the same module.
    for (const char* bad : {"1,2,3,4,5,6,7,8,9", "1,01", "", "1,", "G", "123456789"}) {
        std::vector<uint32_t> kept = {5};
        EXPECT_FALSE(parseSerialList(bad, &kept)) << bad;
        EXPECT_EQ(kept, std::vector<uint32_t>{5}) << bad;
    }
}

// Whatever bytes come in, the parsers answer without touching memory they do not own (the
// sanitizer builds make that a test) and never accept something their syntax excludes.
TEST(CliGarbage, RandomTextNeverCrashesTheParsers) {
    // A fixed seed, and a generator whose sequence the C++ standard defines, give the same texts
    // in every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    // Mostly characters that mean something to one of the parsers, so that a fair share of the
    // texts gets past the first check. The \xff is a negative value where char is signed, which
    // catches code that uses a character as a table index without converting it.
    const std::string alphabet = "0123456789abcdefABCDEFxXrR#:~,.;j- \t\xff";
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 23. Roughly one character in four is an arbitrary byte, possibly a
        // zero byte; as text is a std::string, that does not end it.
        std::string text(random() % 24, ' ');
        for (char& c : text)
            c = random() % 4 ? alphabet[random() % alphabet.size()] : char(random());
        Frame f;
        // Most random texts are refused, which is fine; only an accepted one has to obey the
        // limits. The bound on the ID depends on the kind of frame the parser chose.
        if (parseFrame(text, &f)) {
            EXPECT_LE(f.dlc, 8) << text;
            EXPECT_LE(f.id, f.extended ? kExtendedIdMax : kStandardIdMax) << text;
        }
        DumpInput in;
        if (parseDumpInput(text, &in)) {
            EXPECT_LE(in.where.port, 2) << text;
        }
        std::vector<uint32_t> ids;
        if (parseIdList(text, &ids)) {
            EXPECT_LE(ids.size(), kMaxIdsInReport) << text;
        }
        uint32_t sp = 0;
        if (parseSamplePoint(text, &sp)) {
            EXPECT_LE(sp, 1000u) << text;
        }
        LogLine l;
        // The fixed start gets the line past the time and the interface, so the random part
        // reaches the frame at its end. The limit is 15 and not 8, because a log line may carry a
        // DLC of 9 to 15 as a suffix.
        if (parseLogLine("(1.5) can0 " + text, &l) && !l.isComment) {
            EXPECT_LE(l.frame.dlc, 15) << text;
        }
        uint64_t v = 0;
        if (parseUnsigned(text, 1000, &v)) {
            EXPECT_LE(v, 1000u) << text;
        }
    }
}

// candump's log lines, as log2asc, log2long and canplayer read them, and as dump -L writes them.
TEST(CliLog, LogLinesParse) {
    // The fraction counts from the left, so .5 is 500000 microseconds and not 5. Up to nine
    // decimals are read and those after the sixth are dropped without rounding: .123456789 becomes
    // 123456. The suffix _C gives a DLC of 12 while the data stays at eight bytes. The interface
    // is kept as the word it is, whether it names a module or a network interface.
    struct Case {
        const char* line;
        uint64_t seconds;
        uint32_t micros;
        const char* interface;
        Frame frame;
    } cases[] = {
        {"(1700000000.123456) can0 123#DEADBEEF", 1700000000, 123456, "can0",
         frame(false, false, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF})},
        {"(0000000001.000001) C0FFEE:2 12345678#R", 1, 1, "C0FFEE:2",
         frame(true, true, 0x12345678, 0)},
        {"(1.5) tvc0ffee.1 7FF#R3", 1, 500000, "tvc0ffee.1", frame(false, true, 0x7FF, 3)},
        // Nanoseconds are cut to microseconds; blanks may be several; after the frame, anything.
        {"(12.123456789)   can1\t001#   R", 12, 123456, "can1", frame(false, false, 1, 0)},
        {"(1.000000) can0 010#0102030405060708_C\r", 1, 0, "can0",
         frame(false, false, 0x10, 12, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"(1.000000) can0 123#11.22", 1, 0, "can0", frame(false, false, 0x123, 2, {0x11, 0x22})},
    };
    for (const Case& c : cases) {
        LogLine l;
        std::string why;
        ASSERT_TRUE(parseLogLine(c.line, &l, &why)) << c.line << ": " << why;
        EXPECT_FALSE(l.isComment) << c.line;
        EXPECT_FALSE(l.isErrorFrame) << c.line;
        EXPECT_EQ(l.seconds, c.seconds) << c.line;
        EXPECT_EQ(l.microseconds, c.micros) << c.line;
        EXPECT_EQ(l.interface, c.interface) << c.line;
        EXPECT_EQ(l.frame, c.frame) << c.line;
    }
    // candump -e's error frames: the error flag in the identifier, the class bits and data kept.
    struct ErrorCase {
        // The flag is 0x20000000, one bit above the 29 bits of an extended ID. It is removed from
        // the ID, so 20000080 becomes 0x80 and 3FFFFFFF becomes 0x1FFFFFFF.
        const char* line;
        Frame frame;
    } errorFrames[] = {
        {"(1.000000) can0 20000080#0000000000000000",
         frame(true, false, 0x80, 8, {0, 0, 0, 0, 0, 0, 0, 0})},
        {"(1.000000) can0 2000000C#00080000", frame(true, false, 0xC, 4, {0, 0x08, 0, 0})},
        {"(1.000000) can0 3FFFFFFF#", frame(true, false, 0x1FFFFFFF, 0)},
    };
    for (const ErrorCase& c : errorFrames) {
        LogLine l;
        std::string why;
        ASSERT_TRUE(parseLogLine(c.line, &l, &why)) << c.line << ": " << why;
        // The frame compares equal to an ordinary extended one, so isErrorFrame is the only sign
        // of what it was; a caller that means to send frames has to look at it first.
        EXPECT_TRUE(l.isErrorFrame) << c.line;
        EXPECT_EQ(l.frame, c.frame) << c.line;
    }
    // Lines that do not begin with '(' are comments, as for canplayer.
    for (const char* comment : {"", "# recorded on the bench", " (1.0) can0 123#11", "date Thu"}) {
        // A comment counts as success, so the return value alone does not say that there is a
        // frame; isComment has to be checked before the frame is used. A blank before the
        // parenthesis is enough to make a line a comment.
        LogLine l;
        ASSERT_TRUE(parseLogLine(comment, &l)) << comment;
        EXPECT_TRUE(l.isComment) << comment;
    }
    const char* bad[] = {
        "(",
        "()",
        "(1) can0 123#11",
        "(1.) can0 123#11",
        "(.5) can0 123#11",
        "(1.1234567890) can0 123#11",
        "(1.000000)",
        "(1.000000) can0",
        "(1.000000) can0 ",
        "(1.000000) can0 123",
        "(1.000000) can0 123#GG",
        "(1.000000) can0 123##1122",    // CAN FD
        "(1.000000) can0 40000000#11",  // above the error flag
        "(1.000000) can0 20000080#GG",
        "(1.000000) can0 2000080#11",
        "(1.000000) can0 123#112233445566778899",
        "(1.000000) can0 123#1122_9",  // _<dlc> only after 8 bytes
        "(1.000000) can0 123#0102030405060708_8",
        "(1.000000) can0 123#0102030405060708_G",
        "(1a.000000) can0 123#11",
        "(123456789012345678901.0) can0 123#11",
        "(1.0x) can0 123#11",
    };
    for (const char* line : bad) {
        LogLine l;
        // Many of these lines have a good interface name and fail only at the frame. The parser
        // must therefore hold back what it has read until the whole line is accepted.
        l.interface = "untouched";
        std::string why;
        EXPECT_FALSE(parseLogLine(line, &l, &why)) << line;
        EXPECT_EQ(l.interface, "untouched") << line;
        EXPECT_FALSE(why.empty()) << line;
    }
}

// A bad word or log line of any size makes a message of a line: the text is quoted cut, the
// frame within a log line as the line itself.
TEST(CliLog, MessagesQuoteTextCut) {
    // A mebibyte of A, which is also a hex digit: the text is wrong as a frame because of its
    // length, not its characters.
    const std::string huge(1 << 20, 'A');
    struct Case {
        const char* what;
        std::string why;
    } cases[4];
    // The calls are made for their messages alone, each written straight into its row, and the
    // loop below then checks all of them alike.
    Frame f;
    parseFrame("123#" + huge, &f, &cases[0].why);
    cases[0].what = "frame";
    LogLine l;
    parseLogLine("(1.000000) can0 123#" + huge, &l, &cases[1].why);
    cases[1].what = "log line";
    // The G puts a character that is no hex digit ahead of the long run, so this line covers a bad
    // digit in an overlong frame.
    parseLogLine("(1.000000) can0 123#G" + huge, &l, &cases[2].why);
    cases[2].what = "log line with a bad digit";
    uint64_t v = 0;
    parseUnsigned(huge, 10, &v, &cases[3].why);
    cases[3].what = "number";
    for (const Case& c : cases) {
        // The bound leaves room for three quotations and some wording, and does not grow with the
        // input. The message is cut here as well, so that a failure does not itself print a
        // megabyte.
        EXPECT_LT(c.why.size(), 3 * kQuotedMax + 120) << c.what << ": " << c.why.substr(0, 400);
        EXPECT_NE(c.why.find("AAA...'"), std::string::npos)
            << c.what << ": " << c.why.substr(0, 400);
    }
    // Checks the edge: exactly kQuotedMax characters are quoted whole, and one more brings the
    // cut. The dots come on top of the kQuotedMax characters and do not replace any.
    EXPECT_EQ(inQuotes(std::string(kQuotedMax, 'B')), "'" + std::string(kQuotedMax, 'B') + "'");
    EXPECT_EQ(inQuotes(std::string(kQuotedMax + 1, 'B')),
              "'" + std::string(kQuotedMax, 'B') + "...'");
}

// Seconds are filled with zeros to ten digits and the fraction to six, so 1000001 microseconds
// becomes 0000000001.000001. The ID's width keeps the kind of frame: the extended ID 0x1F is
// written as 0000001F, the standard ID 5 as 005. A DLC above 8 is added after the data as one hex
// digit, _F for 15.
TEST(CliLog, WrittenLinesReadBack) {
    struct Case {
        int64_t us;
        const char* name;
        Frame frame;
        const char* line;
    } cases[] = {
        {1700000000123456, "C0FFEE:2", frame(false, false, 0x123, 4, {0xDE, 0xAD, 0xBE, 0xEF}),
         "(1700000000.123456) C0FFEE:2 123#DEADBEEF"},
        {1000001, "tvc0ffee.1", frame(true, true, 0x1F, 0),
         "(0000000001.000001) tvc0ffee.1 0000001F#R"},
        {0, "C0FFEE:1", frame(false, true, 0x7FF, 8), "(0000000000.000000) C0FFEE:1 7FF#R8"},
        {5, "C0FFEE:1", frame(false, false, 0x5, 0), "(0000000000.000005) C0FFEE:1 005#"},
        {5, "C0FFEE:1", frame(false, false, 0x10, 15, {1, 2, 3, 4, 5, 6, 7, 8}),
         "(0000000000.000005) C0FFEE:1 010#0102030405060708_F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatLogLine(c.us, c.name, c.frame), c.line);
        LogLine l;
        ASSERT_TRUE(parseLogLine(c.line, &l)) << c.line;
        // Puts the two parts together again as microseconds, which have to be the very number the
        // line was written from; nothing is lost on the way.
        EXPECT_EQ(int64_t(l.seconds * 1000000 + l.microseconds), c.us);
        EXPECT_EQ(l.interface, c.name);
        EXPECT_EQ(l.frame, c.frame) << c.line;
    }
    // send refuses what the module cannot send, and says why.
    Frame f;
    std::string why;
    // The same ending is accepted in a log line, as the _F above shows. Only parseFrame, which
    // reads what is to be sent, refuses it.
    EXPECT_FALSE(parseFrame("123#0102030405060708_9", &f, &why));
    EXPECT_NE(why.find("DLC of 9 to F"), std::string::npos) << why;
}

// The name is set to the right within the width, after one blank: a width of 9 puts two blanks
// before the eight characters of talvo0.1, which keeps the columns of ports with different name
// lengths in line. A remote request shows its DLC and a note in place of data, and a frame without
// data ends after the bracket, with no trailing blanks.
TEST(CliFormat, DumpLines) {
    struct Case {
        const char* name;
        size_t width;
        Frame frame;
        const char* line;
    } cases[] = {
        {"talvo0.2", 8,
         frame(false, false, 0x123, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
         " talvo0.2  123   [8]  11 22 33 44 55 66 77 88"},
        {"talvo0.1", 8, frame(true, false, 0x1234, 2, {0xAB, 0x01}),
         " talvo0.1  00001234   [2]  AB 01"},
        {"talvo0.1", 8, frame(false, true, 0x7FF, 3), " talvo0.1  7FF   [3]  remote request"},
        {"talvo0.1", 8, frame(false, false, 0x5, 0), " talvo0.1  005   [0]"},
        {"talvo0.1", 9, frame(false, false, 0x5, 0), "  talvo0.1  005   [0]"},
        // A DLC of 9 to 15 is shown as it came, with the 8 bytes such a frame carries.
        {"talvo1.2", 8, frame(false, false, 0x10, 12, {1, 2, 3, 4, 5, 6, 7, 8}),
         " talvo1.2  010   [12]  01 02 03 04 05 06 07 08"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dumpLine(c.name, c.width, c.frame), c.line);
    // Ports are named as the user named the module, and by serial number when by list index:
    // the same module has the same name in every run, whatever else is plugged in.
    EXPECT_EQ(portName({false, 0xC0FFEE}, 0xC0FFEE, 2), "C0FFEE:2");
    // The reference says index 0, but the name is made from the serial number passed beside it. A
    // tv reference gets its own form back, in lower case with a dot, and serial numbers are not
    // filled with zeros.
    EXPECT_EQ(portName({true, 0}, 0xBEEF, 1), "BEEF:1");
    EXPECT_EQ(portName({false, 0xC0FFEE, true}, 0xC0FFEE, 2), "tvc0ffee.2");
    EXPECT_EQ(portName({false, 1, true}, 1, 1), "tv1.1");
}

// candump's -x, -a and -c, as Debian's candump 2020.11 printed these frames on vcan (its
// lines begin with one more blank, which talvo's never had; its -x says TX for the frames
// the host itself sent, which the module never hands back).
TEST(CliFormat, DumpLinesWithCandumpsExtras) {
    const Frame one = frame(false, false, 0x001, 1, {0x01});
    // Two printable bytes and a zero, to show that the text column replaces what cannot be printed
    // with a dot.
    const Frame text = frame(false, false, 0x123, 3, {'A', 'b', 0x00});
    // Eight bytes fill the data column, which fixes where the text column begins; shorter frames
    // are padded to the same place.
    const Frame eight = frame(false, false, 0x008, 8, {8, 0, 0, 0, 0, 0, 0, 0});
    const Frame empty = frame(false, false, 0x7FF, 0);
    const Frame remote = frame(false, true, 0x100, 2);
    struct Case {
        // The first member adds the RX column, the second the text column, and the third says how
        // far the colour reaches: 1 the name, with the RX column if shown, 2 the line from the
        // name on, 3 the whole line with its stamp and leading blank.
        DumpView view;
        const char* stamp;
        Frame frame;
        // Picks the colour by number. 6 gives the same escape sequence as 0, so the palette has
        // come round by then and the number may exceed its size.
        size_t colour;
        const char* line;
    } cases[] = {
        {{true, false, 0}, "", one, 0, " vcan0  RX - -  001   [1]  01"},
        {{false, true, 0}, "", one, 0, " vcan0  001   [1]  01                        '.'"},
        {{false, true, 0}, "", text, 0, " vcan0  123   [3]  41 62 00                  'Ab.'"},
        {{false, true, 0}, "", eight, 0, " vcan0  008   [8]  08 00 00 00 00 00 00 00   '........'"},
        {{false, true, 0}, "", empty, 0, " vcan0  7FF   [0]                            ''"},
        {{false, true, 0}, "", remote, 0, " vcan0  100   [2]  remote request"},
        {{true, true, 0},
         "(000.019772) ",
         one,
         0,
         "(000.019772)  vcan0  RX - -  001   [1]  01                        '.'"},
        {{false, false, 1}, "", one, 0, " \33[1m\33[34mvcan0\33[0m  001   [1]  01"},
        {{true, false, 1}, "", one, 1, " \33[1m\33[31mvcan0  RX - -\33[0m  001   [1]  01"},
        {{false, false, 2}, "", one, 0, " \33[1m\33[34mvcan0  001   [1]  01\33[0m"},
        {{false, false, 3}, "", one, 0, "\33[1m\33[34m vcan0  001   [1]  01\33[0m"},
        {{false, false, 3},
         "(000.000000) ",
         one,
         6,
         "\33[1m\33[34m(000.000000)  vcan0  001   [1]  01\33[0m"},
    };
    // The width of 5 is the length of vcan0, so the only padding before the name is the usual
    // single blank.
    for (const Case& c : cases)
        EXPECT_EQ(dumpLine(c.view, c.stamp, "vcan0", 5, c.frame, c.colour), c.line) << c.line;
}

// Codes up to 255 are error bytes from the module and are printed as such, with an explanation
// where one is known. Larger ones are looked up by name, and those without one, such as 0x100 just
// past the byte range, are reported as unknown with their number.
TEST(CliFormat, StatusCodesByName) {
    struct Case {
        uint32_t status;
        const char* text;
    } cases[] = {
        {TALVO_ErrNoReply, "TALVO_ErrNoReply (0x10100): the module did not reply within 1000 ms"},
        {TALVO_ErrTxFull, "TALVO_ErrTxFull (0x10103): the transmit ring of the port is full"},
        {TALVO_ErrNotListed,
         "TALVO_ErrNotListed (0x10003): no listed module with that product ID and serial"},
        {2,
         "the module refused, error byte 0x02 (bad length: the request's payload does not fit "
         "the command)"},
        {1, "the module refused, error byte 0x01 (unknown command, or a port other than 1 or 2)"},
        {4, "the module refused, error byte 0x04"},  // 4 is the module's own, except from a scan
        {255, "the module refused, error byte 0xFF"},
        {0x10004, "unknown status 0x10004"},
        {0x100, "unknown status 0x100"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describeStatus(c.status), c.text);
    // The code 4 means something else when it comes from a scan, so the caller has to choose the
    // function by where the status came from. The explicit std::string is needed because two C
    // strings cannot be joined with +.
    EXPECT_EQ(describeScanStatus(4),
              std::string("TALVO_ErrEnumeration (4): ") + TALVO_ExStatusText(4));
    // The comparison before takes its text from the library and would hold for any wording; this
    // one makes sure that the text says what went wrong.
    EXPECT_NE(describeScanStatus(4).find("enumeration cannot start"), std::string::npos);
    EXPECT_STREQ(statusName(TALVO_ErrTooManyIds), "TALVO_ErrTooManyIds");
    EXPECT_STREQ(statusName(0), "TALVO_NoError");
    // A code without a name yields a null pointer and not an empty string, so a caller has to
    // check before printing it.
    EXPECT_EQ(statusName(7), nullptr);
}

TEST(CliFormat, TimestampsLikeCandump) {
#if defined(_WIN32)
    // The expected date is in UTC, so the time zone is fixed before any stamp is made; otherwise
    // the result would depend on the machine. The setting belongs to the process and stays in
    // force after this test.
    _putenv_s("TZ", "UTC");
    _tzset();
#else
    // The 1 replaces a TZ that is already set, and tzset makes the C library read the new value.
    setenv("TZ", "UTC", 1);
    tzset();
#endif
    // Each step carries both clocks, the host's and the module's; moduleTime in the case decides
    // which of them the stamp is made from, and the other is ignored.
    struct Step {
        int64_t hostUs;
        // A 32-bit count of microseconds, which wraps after about 4295 seconds. From 0xFFFFFF00 to
        // 0x100 the difference modulo 2^32 is 0x200, or 512. The same arithmetic would turn a step
        // from 1000 back to 900 into more than an hour, so a small step backwards has to be told
        // from a wrap; it gives zero.
        uint32_t moduleUs;
        const char* stamp;
    };
    // Delta measures from the previous frame and Zero from the first: at 7001250, after 5000000
    // and 5000250, Delta gives 2.001000 seconds and Zero 2.001250.
    struct Case {
        TimestampMode mode;
        bool moduleTime;
        std::vector<Step> steps;
    } cases[] = {
        {TimestampMode::None, false, {{1, 2, ""}}},
        {TimestampMode::Absolute, false, {{1700000000123456, 0, "(1700000000.123456) "}}},
        {TimestampMode::AbsoluteDate,
         false,
         {{1700000000123456, 0, "(2023-11-14 22:13:20.123456) "}}},
        {TimestampMode::Delta,
         false,
         {{5000000, 0, "(000.000000) "},
          {5000250, 0, "(000.000250) "},
          {7001250, 0, "(002.001000) "}}},
        {TimestampMode::Zero,
         false,
         {{5000000, 0, "(000.000000) "},
          {5000250, 0, "(000.000250) "},
          {7001250, 0, "(002.001250) "}}},
        {TimestampMode::Absolute, true, {{0, 4294967295u, "(4294.967295) "}}},
        // The module's counter wraps: 0xFFFFFF00 to 0x100 is 512 µs.
        {TimestampMode::Delta,
         true,
         {{0, 0xFFFFFF00u, "(000.000000) "}, {0, 0x100, "(000.000512) "}}},
        // A frame of the other port stamped a little earlier: no negative time, no wrap.
        {TimestampMode::Zero,
         true,
         {{0, 1000, "(000.000000) "},
          {0, 900, "(000.000000) "},
          {0, 2000, "(000.001000) "},
          {0, 0xFFFFFFFFu, "(000.000000) "}}},
    };
    for (const Case& c : cases) {
        // A new object for each case, because it remembers earlier frames. Within a case the steps
        // have to run in order, as the first one sets the start and later stamps depend on it.
        Timestamper t(c.mode, c.moduleTime);
        // The mode is converted to int for the message, as a scoped enumeration has no output
        // operator of its own.
        for (const Step& s : c.steps)
            EXPECT_EQ(t.next(s.hostUs, s.moduleUs), s.stamp)
                << int(c.mode) << " module " << c.moduleTime << " at " << s.hostUs << "/"
                << s.moduleUs;
    }
}

}  // namespace
}  // namespace talvo::cli
