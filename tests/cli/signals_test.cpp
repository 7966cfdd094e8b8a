// dump's --dbc and --signals: how they are taken from the command's words, and the lines and
// rows printed for decoded frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tools/cli/args.h"
#include "tools/cli/signals.h"

namespace talvo::cli {
namespace {

// Feeds word lists to the option parsers, and small DBC files plus hand-made frames to
// SignalDecoder, and compares the results with exact text. The parsing tests first call
// takeSignalOptions alone, then parseInvocation, where the signal options meet dump's other flags.
// The output tests share a fixture that owns one DBC file per test: a test may overwrite that
// file, but has to do so before it calls load. The decoded text, CSV and JSON are checked against
// the same frame, so the three forms can be compared value by value.
TEST(CliSignals, OptionsAreTakenFromTheWords) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> rest;
        std::vector<std::string> files;
        SignalOptions::Rows rows;
    };
    // Words that are not signal options, such as -n 5 or -L, stay behind in their order, and
    // repeated --dbc options add up in the order given.
    const Case cases[] = {
        {{"-n", "5", "--dbc", "a.dbc", "C0FFEE:2"},
         {"-n", "5", "C0FFEE:2"},
         {"a.dbc"},
         SignalOptions::Rows::None},
        {{"--dbc=a.dbc", "--dbc", "b.dbc", "1"},
         {"1"},
         {"a.dbc", "b.dbc"},
         SignalOptions::Rows::None},
        {{"--signals=csv", "--dbc", "a", "1"}, {"1"}, {"a"}, SignalOptions::Rows::Csv},
        {{"1", "--dbc", "a", "--signals", "json"}, {"1"}, {"a"}, SignalOptions::Rows::Json},
        {{"-L", "1"}, {"-L", "1"}, {}, SignalOptions::Rows::None},
    };
    for (const Case& c : cases) {
        // takeSignalOptions removes the words it takes from the list itself, so it works on a copy
        // that can then be compared with rest.
        std::vector<std::string> words = c.words;
        SignalOptions o;
        std::string why;
        ASSERT_TRUE(takeSignalOptions(&words, &o, &why)) << why;
        EXPECT_EQ(words, c.rest);
        EXPECT_EQ(o.dbcFiles, c.files);
        EXPECT_EQ(o.rows, c.rows);
    }
    // In the yaml, doubled and missing --dbc cases the fault shows only after a valid option was
    // seen, which is what makes the checks for unchanged arguments below meaningful.
    const std::pair<std::vector<std::string>, const char*> refused[] = {
        {{"--dbc"}, "dump: --dbc needs a value"},
        {{"--dbc="}, "dump --dbc: a file name is missing"},
        {{"--dbc", "a", "--signals=yaml"}, "dump: --signals takes csv or json"},
        {{"--dbc", "a", "--signals=csv", "--signals=json"}, "dump: --signals once"},
        {{"--signals=csv", "1"}, "dump: --signals goes with --dbc FILE"},
    };
    for (const auto& [given, message] : refused) {
        std::vector<std::string> words = given;
        SignalOptions o;
        // A marker value: a refused call has to leave the options as they were, not half filled
        // with the files it had already met.
        o.dbcFiles = {"untouched"};
        std::string why;
        EXPECT_FALSE(takeSignalOptions(&words, &o, &why));
        EXPECT_EQ(why, message);
        EXPECT_EQ(words, given);
        EXPECT_EQ(o.dbcFiles, std::vector<std::string>{"untouched"});
    }
}

TEST(CliSignals, TheCommandLineRefusesWhatDoesNotGoTogether) {
    // -L and -l exclude --dbc by itself; the -t, -x and -d cases are refused only in combination
    // with --signals.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"dump", "-L", "--dbc", "a", "1"}, "--dbc does not go with them"},
        {{"dump", "-l", "--dbc", "a", "1"}, "--dbc does not go with them"},
        {{"dump", "--dbc", "a", "--signals=csv", "-t", "z", "1"}, "-t and -m do not go"},
        {{"dump", "--dbc", "a", "--signals=json", "-d", "1"}, "-x, -a, -c and -d do not go"},
        {{"dump", "--dbc", "a", "--signals=csv", "-x", "1"}, "-x, -a, -c and -d do not go"},
    };
    for (const auto& [args, message] : cases) {
        Invocation inv;
        std::string why;
        EXPECT_FALSE(parseInvocation(args, &inv, &why));
        EXPECT_NE(why.find(message), std::string::npos) << why;
    }
    Invocation inv;
    std::string why;
    // Without --signals the same display flags are accepted beside --dbc.
    ASSERT_TRUE(parseInvocation(
        {"dump", "--dbc", "a.dbc", "-t", "d", "-x", "-a", "-c", "-d", "1", "then", "dump", "2"},
        &inv, &why))
        << why;
    ASSERT_EQ(inv.commands.size(), 2u);
    EXPECT_EQ(std::get<DumpCommand>(inv.commands[0]).signals.dbcFiles,
              std::vector<std::string>{"a.dbc"});
    // Signal options belong to one command: the dump after "then" does not inherit a.dbc.
    EXPECT_TRUE(std::get<DumpCommand>(inv.commands[1]).signals.dbcFiles.empty());
}

class CliSignalOutput : public testing::Test {
  protected:
    void SetUp() override {
        // One file per test case: CTest runs the cases as processes of their own, at once, and
        // each removes its file when it ends.
        path_ = testing::TempDir() + "cli_signals_" +
                testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                std::to_string(std::random_device{}()) + ".dbc";
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a test loads it. The fifth line is broken on purpose, with a quote where the message
        // name belongs.
        std::ofstream(path_) << R"(BO_ 291 Door: 8 X
 SG_ State : 0|2@1+ (1,0) [0|3] "" X
 SG_ Temp : 8|8@1+ (0.5,-20) [0|0] "deg,C" X
 SG_ F : 16|32@1- (1,0) [0|0] "" X
BO_ 2147483905 "Ext: 1 X
)";
    }
    void TearDown() override { std::remove(path_.c_str()); }
    std::string path_;
};

TEST_F(CliSignalOutput, BrokenFileNamesItsLine) {
    SignalDecoder d;
    std::string why;
    EXPECT_FALSE(d.load(SignalOptions{{path_}, SignalOptions::Rows::None}, &why));
    EXPECT_EQ(why, path_ + ":5: expected a message name, found '\"'");
}

TEST_F(CliSignalOutput, LinesAndRows) {
    // Opening the stream truncates the file, so this valid text replaces the broken one from
    // SetUp. SIG_VALTYPE_ with 1 makes F a 32-bit IEEE float instead of an integer.
    std::ofstream(path_) << R"(BO_ 291 Door: 8 X
 SG_ State : 0|2@1+ (1,0) [0|3] "" X
 SG_ Temp : 8|8@1+ (0.5,-20) [0|0] "deg,C" X
 SG_ F : 16|32@1- (1,0) [0|0] "" X
VAL_ 291 State 1 "Open \"wide\"" ;
SIG_VALTYPE_ 291 F : 1;
)";
    Frame f;
    // 0x123 is 291, the ID in the BO_ line.
    f.id = 0x123;
    f.dlc = 8;
    // State is the low two bits of 0x01, so 1. Temp is 0x41 = 65, and 65 * 0.5 - 20 = 12.5. F
    // reads bytes 2 to 5 little-endian as 0x7FC00000, a quiet NaN.
    const uint8_t data[8] = {0x01, 0x41, 0x00, 0x00, 0xC0, 0x7F, 0, 0};  // F is NaN
    std::copy(data, data + 8, f.data);
    std::string why;

    SignalDecoder text;
    ASSERT_TRUE(text.load(SignalOptions{{path_}, SignalOptions::Rows::None}, &why)) << why;
    // In text a label stands in place of the number, while the rows below give both.
    EXPECT_EQ(text.linesBelow(f),
              "    Door.State=Open \"wide\"\n    Door.Temp=12.5 deg,C\n    Door.F=nan\n");
    Frame other = f;
    // The same number as an extended ID is a different message, so nothing is decoded.
    other.extended = true;
    EXPECT_EQ(text.linesBelow(other), "");
    Frame remote = f;
    // A remote frame carries no data to decode, even though its ID matches and its dlc is 8.
    remote.remote = true;
    EXPECT_EQ(text.linesBelow(remote), "");
    // A short frame: only what lies in it.
    Frame shorter = f;
    // Two bytes hold bits 0 to 15: State ends at bit 1 and Temp at bit 15, but F starts at bit 16
    // and is left out.
    shorter.dlc = 2;
    EXPECT_EQ(text.linesBelow(shorter), "    Door.State=Open \"wide\"\n    Door.Temp=12.5 deg,C\n");

    SignalDecoder csv;
    ASSERT_TRUE(csv.load(SignalOptions{{path_}, SignalOptions::Rows::Csv}, &why));
    EXPECT_EQ(csv.rowsHeader(), "time,port,id,message,signal,value,unit,label\n");
    // The time is in microseconds and is printed as seconds with six decimals. Fields holding a
    // comma or a quote are quoted, with inner quotes doubled.
    EXPECT_EQ(csv.rows(1700000000000042, "C0FFEE:2", f),
              "1700000000.000042,C0FFEE:2,123,Door,State,1,,\"Open \"\"wide\"\"\"\n"
              "1700000000.000042,C0FFEE:2,123,Door,Temp,12.5,\"deg,C\",\n"
              "1700000000.000042,C0FFEE:2,123,Door,F,nan,,\n");

    SignalDecoder json;
    ASSERT_TRUE(json.load(SignalOptions{{path_}, SignalOptions::Rows::Json}, &why));
    // Each JSON line carries its own keys, so there is no header.
    EXPECT_EQ(json.rowsHeader(), "");
    // JSON has no NaN, so F's value becomes null; a missing label is null too, whereas a missing
    // unit is an empty string.
    EXPECT_EQ(json.rows(1700000000000042, "C0FFEE:2", f),
              "{\"time\":1700000000.000042,\"port\":\"C0FFEE:2\",\"id\":\"123\",\"message\":"
              "\"Door\",\"signal\":\"State\",\"value\":1,\"unit\":\"\",\"label\":\"Open "
              "\\\"wide\\\"\"}\n"
              "{\"time\":1700000000.000042,\"port\":\"C0FFEE:2\",\"id\":\"123\",\"message\":"
              "\"Door\",\"signal\":\"Temp\",\"value\":12.5,\"unit\":\"deg,C\",\"label\":null}\n"
              "{\"time\":1700000000.000042,\"port\":\"C0FFEE:2\",\"id\":\"123\",\"message\":"
              "\"Door\",\"signal\":\"F\",\"value\":null,\"unit\":\"\",\"label\":null}\n");
}

TEST_F(CliSignalOutput, TheFirstFileThatKnowsAnIdDecodesIt) {
    const std::string second = path_ + ".second";
    std::ofstream(path_) << "BO_ 291 First: 1 X\n SG_ A : 0|8@1+ (1,0) [0|0] \"\" X\n";
    // Both files define 291, but only this one defines 292, whose signal is signed.
    std::ofstream(second) << "BO_ 291 Second: 1 X\n SG_ B : 0|8@1+ (1,0) [0|0] \"\" X\n"
                             "BO_ 292 Other: 1 X\n SG_ C : 0|8@1- (1,0) [0|0] \"\" X\n";
    SignalDecoder d;
    std::string why;
    ASSERT_TRUE(d.load(SignalOptions{{path_, second}, SignalOptions::Rows::None}, &why)) << why;
    Frame f;
    f.id = 0x123;
    f.dlc = 1;
    f.data[0] = 0xFF;
    // Only First appears: the definitions of 291 are not merged, and the order of the files
    // decides.
    EXPECT_EQ(d.linesBelow(f), "    First.A=255\n");
    f.id = 0x124;
    // 0x124 is 292, found in the second file; the same byte 0xFF reads as -1 because C is signed.
    EXPECT_EQ(d.linesBelow(f), "    Other.C=-1\n");
    // TearDown removes only path_, so the second file is removed here.
    std::remove(second.c_str());
}

}  // namespace
}  // namespace talvo::cli
