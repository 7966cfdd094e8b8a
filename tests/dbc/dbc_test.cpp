// The DBC reader: what it keeps of a file with every section, what it refuses and where it
// says the fault is, and decoded values that the layouts fix bit by bit. (The comparison with
// canmatrix, compare_canmatrix.py, covers random data over many more layouts.)
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/dbc/dbc.h"

namespace talvo::dbc {
namespace {

// Feeds DBC text to parse and checks the Database that comes back, or the Error when the text is
// broken. Good texts go through read, which hands the parsed result by value to the test; the
// decoding tests then look up a message with find and turn frame bytes into "name=value" strings
// through present, so one comparison covers which signals appear, their order and their values.
// Broken texts sit in a table that drives one parameterised test, with the expected line and part
// of the message for each. A last test covers load, whose failures come from the file system and
// not from the text.
Database read(const std::string& text) {
    Database db;
    Error e;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void function.
    // A failed parse is therefore reported here while the test goes on with whatever db holds,
    // which is one reason to assert sizes before indexing.
    EXPECT_TRUE(parse(text, &db, &e)) << "line " << e.line << ": " << e.message;
    return db;
}

// A file with every section a real one carries, the way generators write them.
const char kFull[] = R"(VERSION "1.2"


NS_ :
	NS_DESC_
	CM_
	BA_DEF_
	BA_
	VAL_
	SIG_VALTYPE_
	SG_MUL_VAL_

BS_:

BU_: Engine Gateway Dash

VAL_TABLE_ OnOff 1 "On" 0 "Off" ;

BO_ 100 EngineData: 8 Engine
 SG_ Speed : 0|16@1+ (0.25,0) [0|16383.75] "rpm" Gateway,Dash
 SG_ Temp : 16|8@1- (1,-40) [-40|87] "degC"  Dash
 SG_ State : 24|2@1+ (1,0) [0|3] "" Vector__XXX

BO_ 2566844926 Ext: 8 Gateway
 SG_ Mode M : 0|8@1+ (1,0) [0|255] "" Dash
 SG_ Low m1 : 8|8@1+ (1,0) [0|255] "" Dash
 SG_ High m2M : 16|8@1+ (1,0) [0|255] "" Dash
 SG_ Deep m7 : 24|8@1+ (1,0) [0|255] "" Dash

BO_ 3221225472 VECTOR__INDEPENDENT_SIG_MSG: 0 Vector__XXX
 SG_ Unused : 0|8@1+ (1,0) [0|0] "" Vector__XXX

BO_TX_BU_ 100 : Engine,Gateway;

EV_ EnvSpeed: 0 [0|100] "" 0 1 DUMMY_NODE_VECTOR0 Vector__XXX;

CM_ "The whole network";
CM_ BU_ Engine "The engine controller";
CM_ BO_ 100 "Sent every 10 ms;
on two lines, with a \"quote\"";
CM_ SG_ 100 Speed "Crankshaft";
CM_ EV_ EnvSpeed "unused";
BA_DEF_ BO_ "GenMsgCycleTime" INT 0 65535;
BA_DEF_ SG_ "SPN" INT 0 524287;
BA_DEF_  "BusType" STRING ;
BA_DEF_ BU_ "NodeLayer" ENUM "A","B";
BA_DEF_REL_ BU_SG_REL_ "GenSigTimeoutTime" INT 0 65535;
BA_DEF_DEF_ "GenMsgCycleTime" 100;
BA_DEF_DEF_ "BusType" "CAN";
BA_DEF_DEF_REL_ "GenSigTimeoutTime" 0;
BA_ "BusType" "CAN FD";
BA_ "GenMsgCycleTime" BO_ 100 10;
BA_ "SPN" SG_ 100 Speed 190;
BA_ "NodeLayer" BU_ Engine 1;
BA_REL_ "GenSigTimeoutTime" BU_SG_REL_ Dash SG_ 100 Speed 500;
VAL_ 100 State 0 "Off" 1 "Idle" 2 "Running" 3 "Error" ;
VAL_ EnvSpeed 0 "Stopped" ;
SIG_VALTYPE_ 100 Speed : 0;
SG_MUL_VAL_ 2566844926 Deep High 3-4, 7-7;
)";

// The counts matter as much as the values: they show what is left out. When a section is added to
// kFull, the indices and sizes below have to follow, since they rest on the order of the
// statements in the text.
TEST(DbcReader, KeepsEverySectionOfAFullFile) {
    const Database db = read(kFull);
    EXPECT_EQ(db.version, "1.2");
    EXPECT_EQ(db.comment, "The whole network");
    EXPECT_EQ(db.nodes, (std::vector<std::string>{"Engine", "Gateway", "Dash"}));
    ASSERT_EQ(db.nodeComments.size(), 1u);
    EXPECT_EQ(db.nodeComments[0].second, "The engine controller");
    ASSERT_EQ(db.valueTables.size(), 1u);
    // Entries keep the order of the file: 1 "On" is written before 0 "Off", so it comes first.
    EXPECT_EQ(db.valueTables[0].values[0].name, "On");
    ASSERT_EQ(db.messages.size(), 3u);

    const Message* e = db.find(100, false);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, "EngineData");
    EXPECT_EQ(e->transmitter, "Engine");
    // The BO_TX_BU_ list is kept whole, so Engine appears here although it is also the transmitter
    // named on the BO_ line.
    EXPECT_EQ(e->otherTransmitters, (std::vector<std::string>{"Engine", "Gateway"}));
    // The string runs across a line break, which stays in the comment, while each \" loses its
    // backslash. The semicolon inside the quotes must not end the statement.
    EXPECT_EQ(e->comment, "Sent every 10 ms;\non two lines, with a \"quote\"");
    const Signal& speed = e->signals[0];
    // 0.25 and 16383.75 are exact in binary, so comparing doubles for equality is sound here.
    EXPECT_EQ(speed.factor, 0.25);
    EXPECT_EQ(speed.maximum, 16383.75);
    EXPECT_EQ(speed.unit, "rpm");
    EXPECT_EQ(speed.comment, "Crankshaft");
    EXPECT_EQ(speed.receivers, (std::vector<std::string>{"Gateway", "Dash"}));
    EXPECT_EQ(e->signals[1].offset, -40);
    EXPECT_TRUE(e->signals[1].isSigned);
    ASSERT_NE(e->signals[2].label(2), nullptr);
    EXPECT_EQ(*e->signals[2].label(2), "Running");

    // The extended ID is found without its flag, and not as a standard one.
    EXPECT_EQ(db.find(0x18FEF1FE, false), nullptr);
    // 2566844926 is 0x98FEF1FE: bit 31 marks the extended format, and the other bits give
    // 0x18FEF1FE.
    const Message* x = db.find(0x18FEF1FE, true);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->name, "Ext");
    // The pseudo-message of unassigned signals is kept and matches no frame, not even ID 0.
    EXPECT_TRUE(db.messages[2].pseudo);
    // The pseudo-message's ID, 3221225472, is 0xC0000000. With its two top bits masked off it
    // would be 0, so a lookup that compared IDs alone could return it for a real frame with ID 0.
    EXPECT_EQ(db.find(0, true), nullptr);
    EXPECT_EQ(db.find(0, false), nullptr);

    // Four BA_DEF_ and one BA_DEF_REL_, in file order.
    ASSERT_EQ(db.attributeDefinitions.size(), 5u);
    EXPECT_EQ(db.attributeDefinitions[0].defaultValue, "100");
    EXPECT_EQ(db.attributeDefinitions[3].parameters, (std::vector<std::string>{"A", "B"}));
    // Only the four BA_ statements count; the value set by BA_REL_ is not among them, although its
    // definition is kept above.
    ASSERT_EQ(db.attributes.size(), 4u);
    EXPECT_EQ(db.attributes[0].value, "CAN FD");
    EXPECT_EQ(db.attributes[2].target, "100 Speed");
}

// The symbols listed under NS_ are spelled like section keywords (CM_, VAL_), so neither the word
// nor its indentation alone tells a listed symbol from a new section. The three texts cover
// symbols on lines of their own, symbols on the NS_ line followed by a BS_ with values, and a list
// followed directly by BU_.
TEST(DbcReader, NewSymbolsEndWhereTheNextSectionBegins) {
    // Generators indent the symbols; some indent what follows as well.
    for (const char* text :
         {"NS_ :\n\tCM_\n\tVAL_\n\nBS_:\n\nBU_: A B\n",
          "NS_ : CM_ VAL_\n  BS_: 500 : 1,2\n  BU_: A B\n", "NS_ :\n  NS_DESC_\n  BU_: A B\n"}) {
        const Database db = read(text);
        EXPECT_EQ(db.nodes, (std::vector<std::string>{"A", "B"})) << text;
    }
}

// The same text is built in both encodings and must give the same result: 0xB0 becomes C2 B0, 0x80
// the euro sign and 0x96 an en dash, while text already in UTF-8 must not be converted a second
// time. The literals are split before "C" because C is a hex digit and would otherwise be taken
// into the escape.
TEST(DbcReader, StringsOfWindows1252FilesBecomeUtf8) {
    const char* unit = "BO_ 1 A: 8 X\n SG_ T : 0|8@1+ (1,0) [0|0] \"%s\" X\nCM_ SG_ 1 T \"%s\";\n";
    char windows[200], utf8[200];
    std::snprintf(windows, sizeof windows, unit,
                  "\xB0"
                  "C",
                  "\x80 5 \x96 10");
    std::snprintf(utf8, sizeof utf8, unit,
                  "\xC2\xB0"
                  "C",
                  "\xE2\x82\xAC 5 \xE2\x80\x93 10");
    for (const char* text : {windows, utf8}) {
        const Database db = read(text);
        ASSERT_EQ(db.messages.size(), 1u);
        EXPECT_EQ(db.messages[0].signals[0].unit,
                  "\xC2\xB0"
                  "C");
        EXPECT_EQ(db.messages[0].signals[0].comment, "\xE2\x82\xAC 5 \xE2\x80\x93 10");
    }
}

// Decodes one frame and lists its signals as "name=value". The vector's size is the frame length,
// so a shorter list tests a short frame. Each Decoded refers to its signal by pointer, so the
// Database that owns the message must outlive the call.
std::vector<std::string> present(const Message& m, std::vector<uint8_t> data) {
    std::vector<Decoded> d;
    decode(m, data.data(), data.size(), &d);
    std::vector<std::string> out;
    for (const Decoded& x : d)
        out.push_back(x.signal->name + "=" + formatValue(x));
    return out;
}

// In kFull, Mode selects Low at 1 and High at 2, and High is itself a multiplexor for Deep. The
// SG_MUL_VAL_ line gives Deep the ranges 3-4 and 7-7 of High, in place of the plain m7 on its SG_
// line.
TEST(DbcDecoder, MultiplexorsSelectTheirSignalsAndRangesFromSgMulVal) {
    const Database db = read(kFull);
    const Message& m = *db.find(0x18FEF1FE, true);
    using V = std::vector<std::string>;
    EXPECT_EQ(present(m, {1, 11, 22, 33}), (V{"Mode=1", "Low=11"}));
    // High is 22, outside both ranges, so Deep stays out.
    EXPECT_EQ(present(m, {2, 11, 22, 33}), (V{"Mode=2", "High=22"}));
    // Deep is selected by High (3 to 4, or 7), which only Mode 2 brings.
    EXPECT_EQ(present(m, {2, 11, 4, 33}), (V{"Mode=2", "High=4", "Deep=33"}));
    EXPECT_EQ(present(m, {2, 11, 7, 33}), (V{"Mode=2", "High=7", "Deep=33"}));
    // 5 lies in the gap between the ranges, so they must not be merged into 3 to 7.
    EXPECT_EQ(present(m, {2, 11, 5, 33}), (V{"Mode=2", "High=5"}));
    // Byte 2 holds 7, but Mode 7 does not select High, so that byte counts for nothing. Mode being
    // 7 does not bring Deep through its m7 either.
    EXPECT_EQ(present(m, {7, 11, 7, 33}), (V{"Mode=7"}));
    // A short frame carries only the signals that lie in it.
    EXPECT_EQ(present(m, {2, 11, 4}), (V{"Mode=2", "High=4"}));
    EXPECT_EQ(present(m, {}), V{});
}

// Bit numbers count from the lowest bit of byte 0, eight to a byte. With @0 (big-endian) the start
// bit is the signal's highest bit, and with @1 its lowest: MotoS at 23 is byte 2 from its top bit,
// while IntelS at 32 begins at the lowest bit of byte 4.
TEST(DbcDecoder, ValuesFromLayoutsBitByBit) {
    const Database db = read(R"(
BO_ 1 M: 8 X
 SG_ Moto12 : 3|12@0+ (1,0) [0|0] "" X
 SG_ MotoS : 23|8@0- (1,0) [0|0] "" X
 SG_ IntelS : 32|9@1- (1,0) [0|0] "" X
 SG_ Scaled : 48|8@1+ (0.1,-5) [0|0] "km/h" X
 SG_ Bit : 63|1@1+ (1,0) [0|0] "" X
BO_ 2 U: 8 X
 SG_ U64 : 0|64@1+ (1,0) [0|0] "" X
BO_ 3 S: 8 X
 SG_ S64 : 7|64@0- (1,0) [0|0] "" X
BO_ 4 F: 8 X
 SG_ F : 0|32@1- (1,0) [0|0] "" X
 SG_ D : 39|32@0- (2,1) [0|0] "" X
SIG_VALTYPE_ 4 F : 1;
SIG_VALTYPE_ 4 D : 1;
)");
    using V = std::vector<std::string>;
    // Moto12: bits 3..0 of byte 0, then all of byte 1: 0xA, 0xBC. MotoS: byte 2. IntelS: byte 4
    // and bit 0 of byte 5 (0x1FF is -1). Scaled: 0x32 * 0.1 - 5 = 0.
    EXPECT_EQ(present(*db.find(1, false), {0xFA, 0xBC, 0x80, 0, 0xFF, 0x01, 0x32, 0x80}),
              (V{"Moto12=2748", "MotoS=-128", "IntelS=-1", "Scaled=0", "Bit=1"}));
    // A double has 53 bits of mantissa and would round this to 18446744073709551616, so the last
    // digit shows that the integer is printed without a detour through one.
    EXPECT_EQ(present(*db.find(2, false), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
              (V{"U64=18446744073709551615"}));
    // Byte 0 is the most significant, so 0x80 there sets only the sign bit: the smallest 64-bit
    // integer.
    EXPECT_EQ(present(*db.find(3, false), {0x80, 0, 0, 0, 0, 0, 0, 0}),
              (V{"S64=-9223372036854775808"}));
    // 1.5f little-endian; 2.5f big-endian, scaled to 6.
    EXPECT_EQ(present(*db.find(4, false), {0x00, 0x00, 0xC0, 0x3F, 0x40, 0x20, 0x00, 0x00}),
              (V{"F=1.5", "D=6"}));
    // 0x7FC00000 is a quiet NaN and 0x7F800000 is positive infinity, which D's factor 2 and offset
    // 1 leave infinite.
    EXPECT_EQ(present(*db.find(4, false), {0x00, 0x00, 0xC0, 0x7F, 0x7F, 0x80, 0x00, 0x00}),
              (V{"F=nan", "D=inf"}));
}

// Broken files: each gives its line and a message that names the fault.
struct Broken {
    // Also becomes the test's name, so it must stay unique once punctuation and spaces are
    // replaced by underscores.
    const char* name;
    const char* text;
    // Counted from 1.
    size_t line;
    const char* message;  // a part of it
};

const Broken kBroken[] = {
    {"unknown keyword", "VERSION \"\"\n\nBO_ 1 A: 8 X\n\nB0_ 2 B: 8 X\n", 5,
     "unknown keyword 'B0_'"},
    {"signal before any message", "BU_: X\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" X\n", 2,
     "SG_ before any BO_"},
    {"no colon after the message name", "BO_ 1 A 8 X\n", 1, "expected ':' after the message name"},
    {"standard ID above 0x7FF", "BO_ 2048 A: 8 X\n", 1, "above 0x7FF"},
    {"extended ID beyond 29 bits", "BO_ 3758096384 A: 8 X\n", 1, "no 29-bit extended ID"},
    {"ID beyond 32 bits", "BO_ 4294967296 A: 8 X\n", 1, "out of range"},
    {"message too long", "BO_ 1 A: 1786 X\n", 1, "message size 1786 is out of range"},
    {"duplicate ID", "BO_ 1 A: 8 X\nBO_ 2 B: 8 X\n\nBO_ 1 C: 8 X\n", 4, "defined twice"},
    {"byte order 2", "BO_ 1 A: 8 X\n SG_ S : 0|8@2+ (1,0) [0|0] \"\" X\n", 2, "byte order"},
    {"no sign", "BO_ 1 A: 8 X\n SG_ S : 0|8@1 (1,0) [0|0] \"\" X\n", 2,
     "expected '+' or '-' after the byte order"},
    {"zero length", "BO_ 1 A: 8 X\n SG_ S : 0|0@1+ (1,0) [0|0] \"\" X\n", 2, "has length 0"},
    {"factor not a number", "BO_ 1 A: 8 X\n SG_ S : 0|8@1+ (x,0) [0|0] \"\" X\n", 2,
     "expected factor, found 'x'"},
    {"factor out of range", "BO_ 1 A: 8 X\n SG_ S : 0|8@1+ (1e999,0) [0|0] \"\" X\n", 2,
     "factor 1e999 is out of range"},
    {"unit not quoted", "BO_ 1 A: 8 X\n SG_ S : 0|8@1+ (1,0) [0|0] rpm X\n", 2,
     "expected the unit, found 'rpm'"},
    {"bad multiplexer indicator", "BO_ 1 A: 8 X\n SG_ S Q : 0|8@1+ (1,0) [0|0] \"\" X\n", 2,
     "'Q' is no multiplexer indicator"},
    {"multiplexed without a multiplexor", "BO_ 1 A: 8 X\n SG_ S m1 : 0|8@1+ (1,0) [0|0] \"\" X\n",
     2, "has no multiplexor"},
    {"two multiplexors",
     "BO_ 1 A: 8 X\n SG_ S M : 0|8@1+ (1,0) [0|0] \"\" X\n SG_ T M : 8|8@1+ (1,0) [0|0] \"\" X\n",
     3, "two multiplexors"},
    {"multiplexors in a cycle",
     "BO_ 1 A: 8 X\n SG_ P M : 0|8@1+ (1,0) [0|0] \"\" X\n"
     " SG_ S m1M : 8|8@1+ (1,0) [0|0] \"\" X\n SG_ T m1M : 16|8@1+ (1,0) [0|0] \"\" X\n"
     "SG_MUL_VAL_ 1 S T 1-1;\nSG_MUL_VAL_ 1 T S 1-1;\n",
     3, "select each other"},
    {"empty multiplexor range",
     "BO_ 1 A: 8 X\n SG_ P M : 0|8@1+ (1,0) [0|0] \"\" X\n SG_ S m1 : 8|8@1+ (1,0) [0|0] \"\" X\n"
     "SG_MUL_VAL_ 1 S P 5-2;\n",
     4, "5-2 is empty"},
    {"float of 16 bits",
     "BO_ 1 A: 8 X\n SG_ F : 0|16@1- (1,0) [0|0] \"\" X\n\nSIG_VALTYPE_ 1 F : 1;\n", 2,
     "float (SIG_VALTYPE_ 1) of 16 bits"},
    {"value type 3", "BO_ 1 A: 8 X\n SG_ F : 0|32@1- (1,0) [0|0] \"\" X\nSIG_VALTYPE_ 1 F : 3;\n",
     3, "out of range"},
    {"value table of an unknown signal",
     "BO_ 1 A: 8 X\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" X\n\nVAL_ 1 T 0 \"Off\" ;\n", 4,
     "VAL_ for signal T, which message A does not have"},
    {"comment of an unknown message", "BO_ 1 A: 8 X\nCM_ BO_ 2 \"text\";\n", 2,
     "CM_ BO_ for message 2, which no BO_ defines"},
    {"comment never closed", "BO_ 1 A: 8 X\n\nCM_ BO_ 1 \"text\n;\n", 3, "no closing quote"},
    {"value table without its semicolon", "VAL_TABLE_ T 0 \"a\" 1 \"b\"\n", 2,
     "no ';' before the end"},
    {"value description not a string", "VAL_TABLE_ T 0 a ;\n", 1,
     "expected the value's description, found 'a'"},
    {"skipped statement never ends", "BO_ 1 A: 8 X\n\nEV_ E: 0 [0|1] \"\" 0 1 X\n", 3,
     "EV_ statement has no ';'"},
    {"attribute default of no attribute", "BA_DEF_DEF_ \"Nothing\" 1;\n", 1,
     "which no BA_DEF_ defines"},
    {"attribute of an unknown type", "BA_DEF_ BO_ \"A\" LONG 0 1;\n", 1, "unknown type 'LONG'"},
    {"attribute on an unknown object", "BA_ \"A\" XX_ 1 2;\n", 1, "unknown object type 'XX_'"},
    {"a stray byte", "BO_ 1 A: 8 X\n\x01\n", 2, "byte 0x01"},
    {"missing value after a comma", "BO_ 1 A: 8 X\nBO_TX_BU_ 1 : X,;\n", 2, "a node name"},
};

// Holds no state; it only makes each row of kBroken a test of its own, so one failing row does not
// hide the others.
class DbcBroken : public testing::TestWithParam<Broken> {};

TEST_P(DbcBroken, GivesTheLineAndLeavesTheDatabaseAlone) {
    const Broken& b = GetParam();
    Database db;
    db.version = "untouched";
    Error e;
    ASSERT_FALSE(parse(b.text, &db, &e));
    EXPECT_EQ(e.line, b.line) << e.message;
    // A search and not an equality, since the table holds only the telling part of each message.
    EXPECT_NE(e.message.find(b.message), std::string::npos) << e.message;
    EXPECT_EQ(db.version, "untouched");
    EXPECT_TRUE(db.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, DbcBroken, testing::ValuesIn(kBroken),
                         [](const testing::TestParamInfo<Broken>& info) {
                             // googletest accepts only letters, digits and underscores in these
                             // names, so "no sign" becomes "no_sign". The cast is needed because
                             // isalnum is undefined for negative char values.
                             std::string n;
                             for (const char* c = info.param.name; *c; ++c)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

TEST(DbcReader, ReadsAFileAndSaysWhenItCannot) {
    Database db;
    Error e;
    EXPECT_FALSE(load("/nonexistent/file.dbc", &db, &e));
    // Lines count from 1, so 0 says that the fault belongs to the file as a whole.
    EXPECT_EQ(e.line, 0u);
    EXPECT_EQ(e.message, std::string("cannot open the file: ") + std::strerror(ENOENT));
#if !defined(_WIN32)
    // A folder opens as a stream, and reading it fails.
    EXPECT_FALSE(load("/", &db, &e));
    EXPECT_EQ(e.message, std::string("cannot read the file: ") + std::strerror(EISDIR));
#endif
}

}  // namespace
}  // namespace talvo::dbc
