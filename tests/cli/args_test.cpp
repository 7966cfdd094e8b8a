// The tool's command line: which lines are accepted, what they mean, and that every bad one is
// refused as a whole before anything could reach a module.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/cli/args.h"

namespace talvo::cli {
namespace {

// Splits on whitespace through stream extraction: runs of spaces collapse, and an empty line gives
// an empty vector, which is how the "" case reaches the parser as no arguments. There is no
// quoting as in a shell, so a test line cannot express an argument that is empty or contains a
// space.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    // The extraction is the loop condition, so the failed read at the end of the line stops the
    // loop before push_back and no empty last word is added.
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Hands the split line to parseInvocation and returns its verdict. Without a why, the message goes
// into a local string, so the parser still gets a valid pointer to write to. Several tests pass
// the same inv again and again and expect each result to stand alone, so a successful parse must
// not leave values from the line before.
bool parse(const std::string& line, Invocation* inv, std::string* why = nullptr) {
    std::string ignored;
    return parseInvocation(words(line), inv, why ? why : &ignored);
}

// Reads command i as the type T that the test expects. A missing command makes at() throw and a
// command of another type makes std::get throw, so a wrong parse ends the test instead of reading
// unrelated memory. The reference points into inv: finish with it before parsing into the same inv
// again, as the tests below do.
template <class T>
const T& command(const Invocation& inv, size_t i = 0) {
    return std::get<T>(inv.commands.at(i));
}

TEST(CliArgs, AcceptedCommandLines) {
    // Only acceptance is checked here; what the options come to is checked in the tests further
    // down. When a line is added, its nearest refused neighbour belongs in the next test: "dump 1
    // -m -t d" stands against "dump -m 1", for example.
    const char* lines[] = {
        "list",
        "--virtual list",
        "--virtual=C0FFEE,BEEF --traffic=1000 list",
        "info #0",
        "info C0FFEE",
        "dump -t z -n 5 -T 100 C0FFEE:1,123:7FF",
        "dump -tz -n5 C0FFEE #1:2",
        "dump 1 -m -t d",
        "dump -t A 1",
        "send 1:1 123#11 12345678# 123#R",
        "gen 1:2",
        "gen -g 0 -n 10 -I i -L 8 -D i -v -eR 1:2",
        "gen -D 1122 -L 2 1:1",
        // cangen's forms: a fixed ID of any length, extended with -e; fixed data with -L.
        "gen -e -I 123 1:1",
        "gen -e -I 12345678 1:1",
        "gen -I 12 1:1",
        "gen -D 11 -L 2 1:1",
        "gen -L 2 -D 11 1:1",
        "gen -D 11 -L r 1:1",
        "gen -D 1122 -L 8 1:1",
        "dump -L 1",
        "dump -l C0FFEE:1",
        "dump -f x.log -n 3 tvc0ffee.2",
        "dump tvc0ffee",
        "send tvc0ffee.1 123#11",
        "replay -I x.log",
        "replay -I x.log -l 3 -t -g 10 -s 5 -v can0=C0FFEE:1 can1=tvc0ffee.2",
        "replay -I x.log -l i",
        "replay",
        "stat 1",
        "stat -i 100 -n 2 C0FFEE:1 tvbeef.2",
        "help dump",
        "--virtual=C0FFEE --virtual-fault=C0FFEE:no-access list",
        "--virtual --virtual-fault=1:held-by=5 --virtual-fault=1:unplug-after=100 dump 1",
        "set 1:1 bitrate 250000 sample-point 0.8 opmode 1:2 filter 123:7FF filter off",
        "set 1:2 whitelist on whitelist-ids 100,200 blacklist off blacklist-ids none",
        "set 1:1 hwsend-msg 123#11 100 5 hwsend on",
        "set 1 sn C0FFEE led 1 qcled 0x10",
        "reset 1",
        "reset --wdt #0",
        "send 1:1 123#11 then dump -n 1 1:2 then info 1",
        "--help",
        "help",
        "--version",
        "dump -x -a -c -c -d -t z 1",
        "dump any",
        "dump any,100:7FF,j",
        "dump 1:1 1:2 2",
        "dump C0FFEE #0",  // the same module perhaps: told once the modules are listed
        "gen -g 4.73 -I e 1:1",
        "gen -I E1 1:1",  // a capital E is hex to every cangen
        "gen -g 0.5 -I o -D 11XX33 1:1",
        "gen -D xX.X1 -L 8 1:1",
        "replay -I x.log -x -n 5 C0FFEE:1=can0",
        "replay -I x.log stdout=can0 C0FFEE:1=can1",
    };
    // Each line gets a new Invocation, so no line can pass on what an earlier one left. EXPECT
    // rather than ASSERT lets one run report each line that fails.
    for (const char* line : lines) {
        Invocation inv;
        std::string why;
        EXPECT_TRUE(parse(line, &inv, &why)) << line << ": " << why;
    }
}

TEST(CliArgs, RefusedCommandLines) {
    // Many of these sit one step past a limit: bitrate 4294967296 is 2^32, opmode 65536 is 2^16,
    // led 256 follows the accepted 255, and -I 800 follows 7FF. Others break a rule between words
    // that are fine alone, such as "dump 1 1:2", where a module named without a port already
    // covers its port 2. In a chain, one bad command refuses the good ones before it too.
    const char* lines[] = {
        "",
        "--bogus list",
        "-x list",
        "--traffic=100 list",  // no virtual modules to make traffic on
        "--virtual --traffic=0 list",
        "--virtual --traffic=1000001 list",
        "--virtual= list",
        "--virtual=1,1 list",
        "--virtual=1,2,3,4,5,6,7,8,9 list",
        "frobnicate",
        "list extra",
        "list then",
        "then list",
        "list then then list",
        "list then frobnicate",
        "info",
        "info 1 2",
        "info xyz",
        "info 1:1",
        "dump",
        "dump -t x 1",
        "dump -t 1",
        "dump -m 1",
        "dump -m -t A 1",
        "dump -n 0 1",
        "dump -n -1 1",
        "dump -n 1",
        "dump -q 1",
        "dump -n abc 1",
        "dump -T 0 1",
        "dump 1:3",
        "dump 1,123",
        "dump 1 -n",
        "send 1 123#11",
        "send 1:1",
        "send 1:1 123#1",
        "send 1:3 123#11",
        "send 1:1 123#11 -v",
        "gen 1",
        "gen 1:1 1:2",
        "gen -R -D 11 1:1",
        "gen -D 112233445566778899 1:1",
        "gen -D R 1:1",
        "gen -L 9 1:1",
        "gen -g -1 1:1",
        "gen -g 3600001 1:1",
        "gen -I 800 1:1",
        "gen -n 0 1:1",
        "set 1:1",
        "set 1:1 bitrate",
        "set 1:1 bitrate 0",
        "set 1:1 bitrate 4294967296",
        "set 1:1 sample-point 87.5",
        "set 1:1 opmode 65536",
        "set 1:1 opmode 1:65536",
        "set 1:1 opmode 1:",
        "set 1:1 filter 123",
        "set 1:1 filter on",
        "set 1:1 filter 123:7FF:0",
        "set 1:1 whitelist maybe",
        "set 1:1 whitelist-ids 20000000",
        "set 1:1 hwsend-msg 123#11 100",
        "set 1:1 hwsend-msg 123#11 100 -1",
        "set 1:1 sn 5",
        "set 1 bitrate 5",
        "set 1 led 256",
        "set 1 sn 123456789",
        "set 1:1 colour red",
        "set 1:1 bitrate 500000 colour",
        "reset",
        "reset 1:1",
        "reset --wdt",
        "reset -w 1",
        "reset 1 2",
        "gen -D 1122 -L 1 1:1",  // -L would cut the data
        "gen -I 7FFG 1:1",
        "gen -e -I 20000000 1:1",
        "dump -L -l 1",
        "dump -f 1",
        "dump -L -t a 1",
        "dump -l -m 1",
        "replay -l 2",  // standard input is read once
        "replay -I x.log -l 0",
        "replay -I x.log can0",
        "replay -I x.log can0=",
        "replay -I x.log =C0FFEE:1",
        "replay -I x.log can0=C0FFEE",
        "replay -I x.log can0=can1",  // neither side is a port
        "replay -I x.log 1:1=can0 1:2=can0",
        "replay -I x.log -n 0",
        "dump -e 1",  // the module reports no error frames
        "dump -L -x 1",
        "dump -a -f x.log 1",
        "dump -l -c 1",
        "dump any 1:1",
        "dump any,100:7FF any",
        // A port named twice is caught with the rest of the line, before anything runs.
        "dump 1:1 1:1",
        "dump 1 1:2",
        "dump C0FFEE:2 tvc0ffee.2",
        "dump #0 #0:1",
        "send 1:1 123#11 then dump 1:2 tv1.2",
        "stat 1 1:1",
        "gen -I e1 1:1",  // random even IDs to cangen, the ID E1 to the older one
        "gen -I o1 1:1",
        "gen -g 4.1234567 1:1",
        "gen -g .5 1:1",
        "gen -g 4. 1:1",
        "gen -g 0x1.5 1:1",
        "gen -g 3600000.1 1:1",
        "gen -D 1X2 1:1",
        "gen -D XXX 1:1",
        "replay -I x.log can0=1:1 can0=1:2",
        "stat",
        "stat 1:3",
        "stat -i 5 1",
        "help frobnicate",
        "--virtual-fault=1:no-access list",  // no virtual module
        "--virtual --virtual-fault=2:no-access list",
        "--virtual --virtual-fault=1:melt list",
        "--virtual --virtual-fault=1 list",
        "--virtual --virtual-fault=1:held-by=x list",
        "--virtual --virtual-fault=1:unplug-after= list",
        "--unlimited-bus list",  // no virtual module
    };
    for (const char* line : lines) {
        Invocation inv;
        std::string why;
        EXPECT_FALSE(parse(line, &inv, &why)) << line;
        // The string starts empty for each line, so this holds only if the parser wrote a reason.
        // A refusal without a message would leave the user with nothing to act on.
        EXPECT_FALSE(why.empty()) << line;
    }
}

// Parses into one Invocation throughout, so it also shows that global options and commands are
// replaced by the next line, not added to.
TEST(CliArgs, GlobalOptionsAndChains) {
    Invocation inv;
    ASSERT_TRUE(parse("--virtual=C0FFEE,beef --traffic=1000 send #1:2 123#11 then dump 1", &inv));
    EXPECT_TRUE(inv.virtualModules);
    EXPECT_EQ(inv.virtualSerials, (std::vector<uint32_t>{0xC0FFEE, 0xBEEF}));
    EXPECT_EQ(inv.trafficRate, 1000u);
    EXPECT_FALSE(inv.unlimitedBus);
    ASSERT_EQ(inv.commands.size(), 2u);
    // In a PortRef the inner flag tells a list position, written with #, from a serial number, and
    // the last number is the port, 0 when none was given. So "#1:2" is {{true, 1}, 2}, while the
    // plain "1" of the second command is {{false, 1}, 0}.
    EXPECT_EQ(command<SendCommand>(inv).where, (PortRef{{true, 1}, 2}));
    EXPECT_EQ(command<DumpCommand>(inv, 1).inputs.at(0).where, (PortRef{{false, 1}, 0}));

    // Without a list of its own, --virtual stands for one module with serial 1. The two serials of
    // the line before must be gone, or this comparison of the whole vector fails.
    ASSERT_TRUE(parse("--virtual list", &inv));
    EXPECT_EQ(inv.virtualSerials, std::vector<uint32_t>{1});
    ASSERT_TRUE(parse("--virtual --unlimited-bus list", &inv));
    EXPECT_TRUE(inv.unlimitedBus);
    // The lines before this one turned virtual modules on in the same inv; a plain "list" must
    // turn them off again.
    ASSERT_TRUE(parse("list", &inv));
    EXPECT_FALSE(inv.virtualModules);
}

TEST(CliArgs, DumpAndGenOptions) {
    Invocation inv;
    // Values may be joined to their option letter, as in -tz and -n5. -m is accepted here because
    // of the z timestamps: alone, or with -t A, it is among the refused lines. The filter follows
    // its port after a comma and belongs to that input only.
    ASSERT_TRUE(parse("dump -tz -n5 -T 250 -m C0FFEE:1,123:7FF #0", &inv));
    const DumpCommand& d = command<DumpCommand>(inv);
    EXPECT_EQ(d.timestamps, TimestampMode::Zero);
    EXPECT_TRUE(d.moduleTime);
    EXPECT_EQ(d.count, 5u);
    EXPECT_EQ(d.timeoutMs, 250u);
    // ASSERT, because inputs[0] below would be out of bounds if the list were empty.
    ASSERT_EQ(d.inputs.size(), 2u);
    EXPECT_EQ(d.inputs[0].filters.filters.at(0), (Filter{0x123, 0x7FF, false}));

    ASSERT_TRUE(parse("gen 1:1", &inv));
    const GenCommand& defaults = command<GenCommand>(inv);
    // -g counts milliseconds and gapNs nanoseconds, so the default is 200 ms.
    EXPECT_EQ(defaults.gapNs, 200000000u);
    // 0 stands for no count given. It cannot be confused with a count the user typed, since "gen
    // -n 0 1:1" is refused.
    EXPECT_EQ(defaults.count, 0u);
    EXPECT_EQ(defaults.idMode, GenMode::Random);
    EXPECT_EQ(defaults.lengthMode, GenMode::Random);
    EXPECT_EQ(defaults.dataMode, GenMode::Random);

    // The eight-digit ID becomes extended without -e, yet "-I 800" is refused: a value above 7FF
    // does not by itself make an ID extended. The dots in the data only separate bytes, so
    // 11.22.33 gives three bytes and a DLC of 3.
    ASSERT_TRUE(parse("gen -I 12345678 -D 11.22.33 -g0 -n 3 1:2", &inv));
    const GenCommand& g = command<GenCommand>(inv);
    EXPECT_EQ(g.idMode, GenMode::Fixed);
    EXPECT_TRUE(g.fixed.extended);
    EXPECT_EQ(g.fixed.id, 0x12345678u);
    EXPECT_EQ(g.lengthMode, GenMode::Fixed);  // fixed data fixes the length
    EXPECT_EQ(g.fixed.dlc, 3);
    EXPECT_EQ(g.fixed.data[2], 0x33);
    EXPECT_EQ(g.gapNs, 0u);
    EXPECT_EQ(g.count, 3u);

    // Flags without a value can share one dash, so -eR sets both. The i after -I and -L chooses a
    // counting mode for each of them separately.
    ASSERT_TRUE(parse("gen -eR -I i -L i 1:2", &inv));
    const GenCommand& r = command<GenCommand>(inv);
    EXPECT_TRUE(r.extended);
    EXPECT_TRUE(r.remote);
    EXPECT_EQ(r.idMode, GenMode::Increment);
    EXPECT_EQ(r.lengthMode, GenMode::Increment);
}

// The messages the issue of can-utils users named: each says what is wrong in its own words.
TEST(CliArgs, MessagesSayWhatIsWrong) {
    // Pairs a refused line with a fragment its message must contain. The fragment is searched for,
    // not compared with the whole text, so the wording around it can change without touching this
    // table.
    struct Case {
        const char* line;
        const char* says;
    } cases[] = {
        {"gen -I 800 1:1", "800 is above 7FF"},
        {"set 1:1 sample-point 0.8755", "expected 0 to 1"},
        {"send 1:1 123#0102030405060708_9", "DLC of 9 to F"},
        {"send 1:1 123#010203040506070809", "more than 8 data bytes"},
        {"info 1:1", "names a port"},
        {"reset C0FFEE:2", "names a port"},
        {"replay -I x can0=can1", "neither side is a port"},
        {"dump -e 1", "no error frames and no bus errors"},
        {"send 1:1 123#11 then dump 1:2 tv1.2", "dump: tv1.2 is named twice"},
        {"stat C0FFEE:1 C0FFEE", "stat: C0FFEE:1 is named twice"},
        {"gen -I e1 1:1", "leading 0 (-I 0e1)"},
        {"dump any 1", "any takes every port"},
    };
    for (const Case& c : cases) {
        Invocation inv;
        std::string why;
        EXPECT_FALSE(parse(c.line, &inv, &why)) << c.line;
        // On failure the actual message is printed beside the line, which shows whether the
        // wording changed or another rule refused the line first.
        EXPECT_NE(why.find(c.says), std::string::npos) << c.line << ": " << why;
    }
}

// talvo COMMAND --help and -h, wherever they stand, ask for that command's usage.
TEST(CliArgs, HelpPerCommand) {
    // Each pair is a line and the topic it must lead to. In a chain the topic is the command that
    // --help stands with: "send 1:1 123#11 then replay --help" asks about replay, and the valid
    // send before it does not count.
    const char* lines[][2] = {
        {"dump --help", "dump"},      {"gen -h", "gen"},
        {"dump -n 1 -h 1:2", "dump"}, {"send 1:1 123#11 then replay --help", "replay"},
        {"help stat", "stat"},        {"--virtual help set", "set"},
    };
    for (const auto& [line, topic] : lines) {
        Invocation inv;
        std::string why;
        // Help is a successful parse with inv.help set, not a refusal, so a caller must look at
        // that flag before it runs commands.
        ASSERT_TRUE(parse(line, &inv, &why)) << line << ": " << why;
        EXPECT_TRUE(inv.help) << line;
        EXPECT_EQ(inv.helpTopic, topic) << line;
        // Must stop the test on failure: the next statement builds a std::string from this
        // pointer, which is undefined for null.
        ASSERT_NE(commandUsage(topic), nullptr);
        EXPECT_NE(std::string(commandUsage(topic)).find(std::string("  ") + topic),
                  std::string::npos);
    }
    // The general usage must list each command at the start of a line: the search includes the
    // newline, the two spaces of indent and the space after the name. A mention of "send" in the
    // middle of a sentence does not satisfy it.
    for (const char* name :
         {"list", "info", "dump", "send", "gen", "replay", "stat", "set", "reset"})
        EXPECT_NE(std::string(kUsage).find(std::string("\n  ") + name + " "), std::string::npos)
            << name;
}

TEST(CliArgs, LogReplayAndStatOptions) {
    Invocation inv;
    ASSERT_TRUE(parse("dump -f out.log -n 2 C0FFEE:1", &inv));
    EXPECT_EQ(command<DumpCommand>(inv).log, LogOutput::File);
    EXPECT_EQ(command<DumpCommand>(inv).logFile, "out.log");
    // -l takes no file name, so the 1 here is the module. The empty logFile beside LogOutput::File
    // marks this case, where -f fills the name in.
    ASSERT_TRUE(parse("dump -l 1", &inv));
    EXPECT_EQ(command<DumpCommand>(inv).log, LogOutput::File);
    EXPECT_EQ(command<DumpCommand>(inv).logFile, "");
    ASSERT_TRUE(parse("dump -L 1", &inv));
    EXPECT_EQ(command<DumpCommand>(inv).log, LogOutput::Stdout);

    // "-l i" is stored as loops 0. A typed 0 is refused, so code that reads 0 here knows that i
    // was given.
    ASSERT_TRUE(parse("replay -I in.log -l i -t -g 5 -s 2 -v can0=C0FFEE:1 can1=tvbeef.2", &inv));
    const ReplayCommand& r = command<ReplayCommand>(inv);
    EXPECT_EQ(r.inputFile, "in.log");
    EXPECT_EQ(r.loops, 0u);
    EXPECT_TRUE(r.ignoreTimes);
    EXPECT_EQ(r.gapMs, 5u);
    EXPECT_EQ(r.skipGapS, 2u);
    EXPECT_TRUE(r.verbose);
    ASSERT_EQ(r.mappings.size(), 2u);
    EXPECT_EQ(r.mappings[0].interface, "can0");
    EXPECT_EQ(r.mappings[0].where, (PortRef{{false, 0xC0FFEE}, 1}));
    // The third field of the inner part is true for names of the form tvbeef.2 and false for
    // BEEF:2. Both forms give the serial in hex, and this one puts a dot before the port.
    EXPECT_EQ(r.mappings[1].where, (PortRef{{false, 0xBEEF, true}, 2}));
    ASSERT_TRUE(parse("replay", &inv));
    EXPECT_EQ(command<ReplayCommand>(inv).loops, 1u);
    EXPECT_EQ(command<ReplayCommand>(inv).gapMs, 1u);
    EXPECT_FALSE(command<ReplayCommand>(inv).ignoreTimes);

    // One default for the two meanings of -g: none between frames with -t, a look at the clock
    // every millisecond without.
    struct Gap {
        const char* line;
        uint32_t gapMs;
    } gaps[] = {{"replay", 1}, {"replay -t", 0}, {"replay -t -g 5", 5}, {"replay -g 0", 0}};
    // The last case, "replay -g 0", shows that an explicit 0 is kept and not mistaken for a
    // missing option, which would give 1 without -t.
    for (const Gap& g : gaps) {
        ASSERT_TRUE(parse(g.line, &inv)) << g.line;
        EXPECT_EQ(command<ReplayCommand>(inv).gapMs, g.gapMs) << g.line;
    }
    ASSERT_TRUE(parse("replay -I x -n 7 -x", &inv));
    EXPECT_EQ(command<ReplayCommand>(inv).count, 7u);

    // canplayer's <write-if>=<log-if>; the other order where only one reading makes sense.
    struct Mapping {
        // The left side is the port to write to when it reads as one, and the right side is then
        // kept as plain text. Thus "1:2=1:1" writes to port 2 of module 1 and takes "1:1" as the
        // interface name in the log. "can0=C0FFEE:1" has a port only on the right, so the sides
        // swap.
        const char* word;
        const char* interface;
        PortRef where;
        bool toStdout;
    } mappings[] = {
        {"C0FFEE:1=can0", "can0", {{false, 0xC0FFEE}, 1}, false},
        {"can0=C0FFEE:1", "can0", {{false, 0xC0FFEE}, 1}, false},
        {"tvc0ffee.1=tvc0ffee.2", "tvc0ffee.2", {{false, 0xC0FFEE, true}, 1}, false},
        {"1:2=1:1", "1:1", {{false, 1}, 2}, false},
        {"stdout=can0", "can0", {}, true},
    };
    for (const Mapping& m : mappings) {
        ASSERT_TRUE(parse(std::string("replay -I x ") + m.word, &inv)) << m.word;
        const ReplayMapping& got = command<ReplayCommand>(inv).mappings.at(0);
        EXPECT_EQ(got.interface, m.interface) << m.word;
        EXPECT_EQ(got.toStdout, m.toStdout) << m.word;
        // An entry bound for standard output has no port, so its where is not compared; the {} in
        // the table is only a filler.
        if (!m.toStdout) {
            EXPECT_EQ(got.where, m.where) << m.word;
        }
    }

    ASSERT_TRUE(parse("stat -i 250 -n 4 C0FFEE tvbeef.2", &inv));
    const StatCommand& st = command<StatCommand>(inv);
    EXPECT_EQ(st.intervalMs, 250u);
    EXPECT_EQ(st.count, 4u);
    // The module named without a port is kept as one entry with port 0 and is not expanded into
    // its ports by the parser.
    EXPECT_EQ(st.ports, (std::vector<PortRef>{{{false, 0xC0FFEE}, 0}, {{false, 0xBEEF, true}, 2}}));

    // cangen's rules for fixed IDs and data.
    ASSERT_TRUE(parse("gen -e -I 123 1:1", &inv));
    // With -e even the short ID 123 is extended; without it, 7FF below stays a standard ID.
    EXPECT_TRUE(command<GenCommand>(inv).fixed.extended);
    EXPECT_EQ(command<GenCommand>(inv).fixed.id, 0x123u);
    ASSERT_TRUE(parse("gen -I 7FF 1:1", &inv));
    EXPECT_FALSE(command<GenCommand>(inv).fixed.extended);
    // A length above the data pads with zeros: 1122 with -L 8 gives a DLC of 8 with bytes 11 22 00
    // and so on. The opposite, -L 1, is refused because it would drop a byte.
    ASSERT_TRUE(parse("gen -D 1122 -L 8 1:1", &inv));
    EXPECT_EQ(command<GenCommand>(inv).lengthMode, GenMode::Fixed);
    EXPECT_EQ(command<GenCommand>(inv).fixed.dlc, 8);
    EXPECT_EQ(command<GenCommand>(inv).fixed.data[1], 0x22);
    EXPECT_EQ(command<GenCommand>(inv).fixed.data[2], 0);
    // Fixed data fixes the length only when -L is absent; an explicit r keeps the length random.
    ASSERT_TRUE(parse("gen -D 1122 -L r 1:1", &inv));
    EXPECT_EQ(command<GenCommand>(inv).lengthMode, GenMode::Random);

    // cangen's gaps with decimals, even and odd random IDs, and random nibbles in the data.
    struct GenCase {
        const char* line;
        // Needs 64 bits: the largest gap, 3600000 ms, is 3,600,000,000,000 ns, far beyond what 32
        // bits hold. The smallest step, 0.000001 ms, is exactly 1 ns, which is why a seventh
        // decimal is refused.
        uint64_t gapNs;
        GenMode idMode;
        uint8_t dlc;
        // data holds the digits given, with 0 in place of each X, and randomBits has ones where a
        // random nibble goes. For "1x.x1" the bytes are 10 and 01 and the masks 0F and F0, so the
        // fixed nibbles lie outside the mask.
        std::vector<uint8_t> data, randomBits;
    } gens[] = {
        {"gen -g 4.73 -I e -D 11 1:1", 4'730'000, GenMode::RandomEven, 1, {0x11}, {0}},
        {"gen -g 0.000001 -I o -D 11XX33 1:1",
         1,
         GenMode::RandomOdd,
         3,
         {0x11, 0, 0x33},
         {0, 0xFF, 0}},
        {"gen -g 3600000 -I 0E -D 1x.x1 1:1",
         3'600'000'000'000,
         GenMode::Fixed,
         2,
         {0x10, 0x01},
         {0x0F, 0xF0}},
        {"gen -g 10 -D XX -L 8 1:1", 10'000'000, GenMode::Random, 8, {0}, {0xFF}},
    };
    for (const GenCase& g : gens) {
        ASSERT_TRUE(parse(g.line, &inv)) << g.line;
        const GenCommand& c = command<GenCommand>(inv);
        EXPECT_EQ(c.gapNs, g.gapNs) << g.line;
        EXPECT_EQ(c.idMode, g.idMode) << g.line;
        if (g.data.empty()) continue;
        EXPECT_EQ(c.fixed.dlc, g.dlc) << g.line;
        // Only the bytes listed in the table are compared. The last case has a DLC of 8 but lists
        // one byte, so what fills the other seven is not checked here.
        for (size_t i = 0; i < g.data.size(); ++i) {
            EXPECT_EQ(c.fixed.data[i], g.data[i]) << g.line << " byte " << i;
            EXPECT_EQ(c.randomBits[i], g.randomBits[i]) << g.line << " byte " << i;
        }
    }
    // The leading 0 makes this a hex number. A bare e would choose random even IDs instead, as in
    // the first case of the table above.
    ASSERT_TRUE(parse("gen -I 0E 1:1", &inv));
    EXPECT_EQ(command<GenCommand>(inv).fixed.id, 0xEu);

    // candump's extras, and its any.
    ASSERT_TRUE(parse("dump -x -a -c -c -c -c -d any,100:7FF", &inv));
    const DumpCommand& d = command<DumpCommand>(inv);
    // Four -c give 3, not 4: the level stops there, and further repeats are accepted without
    // effect.
    EXPECT_EQ(d.view, (DumpView{true, true, 3}));
    EXPECT_TRUE(d.dropLines);
    // "any" stays a single input with its flag set; the parser does not know which modules exist,
    // so it cannot list their ports here. A filter after the comma is attached to it as to a named
    // port.
    ASSERT_EQ(d.inputs.size(), 1u);
    EXPECT_TRUE(d.inputs[0].any);
    EXPECT_EQ(d.inputs[0].filters.filters.size(), 1u);
}

// Settings are kept as a list in the order typed, not merged by name: filter appears twice in the
// first line and gives two entries, so "filter off" at the end can still follow the earlier
// filter.
TEST(CliArgs, SettingsInTheOrderGiven) {
    Invocation inv;
    ASSERT_TRUE(
        parse("set C0FFEE:2 bitrate 0x3D090 sample-point 0.8 opmode 3 filter 123:7FF "
              "blacklist-ids 300,100 hwsend-msg 12345678#R2 10 0 hwsend on filter off",
              &inv));
    const SetCommand& s = command<SetCommand>(inv);
    EXPECT_EQ(s.where, (PortRef{{false, 0xC0FFEE}, 2}));
    // Checked with ASSERT because the lines below index up to settings[7] without a bounds check.
    ASSERT_EQ(s.settings.size(), 8u);
    EXPECT_EQ(s.settings[0].kind, Setting::Bitrate);
    // The bitrate may be written in hex with 0x: 0x3D090 is 250000.
    EXPECT_EQ(s.settings[0].value, 250000u);
    // The sample point is stored in thousandths, so 0.8 becomes 800. That is why 0.8755, with a
    // fourth decimal, is refused.
    EXPECT_EQ(s.settings[1].value, 800u);
    EXPECT_EQ(s.settings[2].kind, Setting::OpMode);
    EXPECT_EQ(s.settings[2].value, 3u);
    // The second number belongs to the form "opmode 1:2"; with a single number it stays 0.
    EXPECT_EQ(s.settings[2].value2, 0u);
    EXPECT_TRUE(s.settings[3].on);
    EXPECT_EQ(s.settings[3].value, 0x123u);
    EXPECT_EQ(s.settings[3].value2, 0x7FFu);
    // IDs are read as hex without a prefix and stay in the order given, neither sorted nor
    // changed.
    EXPECT_EQ(s.settings[4].ids, (std::vector<uint32_t>{0x300, 0x100}));
    EXPECT_EQ(s.settings[5].kind, Setting::HwSendMsg);
    // 12345678#R2 is one word carrying three facts: eight digits for an extended ID, R for a
    // remote frame, and 2 for its DLC. The two numbers after it, 10 and 0, go to value and value2.
    EXPECT_TRUE(s.settings[5].frame.extended && s.settings[5].frame.remote);
    EXPECT_EQ(s.settings[5].frame.dlc, 2);
    EXPECT_EQ(s.settings[5].value, 10u);
    EXPECT_EQ(s.settings[5].value2, 0u);
    EXPECT_TRUE(s.settings[6].on);
    EXPECT_FALSE(s.settings[7].on);
    // Each entry starts from zero: "filter off" does not inherit the 0x123 of the filter set
    // earlier on the same line.
    EXPECT_EQ(s.settings[7].value, 0u);

    // sn and led belong to the whole module, so the target has no port, and "set 1:1 sn 5" is
    // refused just as "set 1 bitrate 5" is. The serial is read as hex, the LED value as decimal,
    // with 255 as its largest.
    ASSERT_TRUE(parse("set #2 sn c0ffee led 255", &inv));
    const SetCommand& m = command<SetCommand>(inv);
    EXPECT_EQ(m.where, (PortRef{{true, 2}, 0}));
    EXPECT_EQ(m.settings.at(0).value, 0xC0FFEEu);
    EXPECT_EQ(m.settings.at(1).kind, Setting::Led);
    EXPECT_EQ(m.settings.at(1).value, 255u);
}

}  // namespace
}  // namespace talvo::cli
