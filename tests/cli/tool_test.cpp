// The built tool, run as a user runs it, on emulated modules (--virtual): what it prints, what
// it sends through the emulated bus, its exit status, and how it ends on Ctrl-C.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "talvo_config.h"

extern char** environ;

namespace talvo::cli {
namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
    int status = -1;  // exit status, or -1 when the tool did not exit by itself
    std::string out, err;
};

// The tool running with these arguments, its stdout and stderr on pipes.
class Tool {
  public:
    explicit Tool(const std::vector<std::string>& args) {
        int outPipe[2], errPipe[2];
        if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        posix_spawn_file_actions_addclose(&actions, outPipe[0]);
        posix_spawn_file_actions_addclose(&actions, errPipe[0]);
        std::vector<std::string> all = {TALVO_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, TALVO_CLI_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~Tool() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // Reads until both pipes are closed, or until `until` holds for stdout; false on time-out.
    template <class Until>
    bool read(Outcome* run, Until until, int timeoutMs) {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out_ >= 0 || err_ >= 0) {
            if (until(run->out)) return true;
            const int left = int(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            if (poll(fds, 2, left) < 0) return false;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[4096];
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    close(fds[i].fd);
                    (i == 0 ? out_ : err_) = -1;
                } else {
                    (i == 0 ? run->out : run->err).append(buffer, size_t(n));
                }
            }
        }
        return true;
    }

    bool finish(Outcome* run, int timeoutMs) {
        if (!read(
                run, [](const std::string&) { return false; }, timeoutMs))
            return false;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return false;
        pid_ = -1;
        run->status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    void signal(int sig) { kill(pid_, sig); }
    bool started() const { return pid_ > 0; }

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

Outcome runTool(const std::vector<std::string>& args) {
    Tool tool(args);
    Outcome r;
    EXPECT_TRUE(tool.started());
    EXPECT_TRUE(tool.finish(&r, 30000)) << "the tool did not end";
    return r;
}

std::string join(const std::vector<std::string>& args) {
    std::string s;
    for (const std::string& a : args)
        s += " " + a;
    return s;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A file in the test's temporary folder, with this content, removed at the end.
class TempFile {
  public:
    TempFile(const std::string& name, const std::string& content)
        : path_(testing::TempDir() + "talvo_cli_" + std::to_string(getpid()) + "_" + name) {
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string product() {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", config::kUsbProductId);
    return text;
}

TEST(CliTool, OutputAndExitStatus) {
    const std::string defaults =
        "    op mode        0:0\n"
        "    baud           500000 bit/s, sample point 0.875\n"
        "    EEPROM baud    500000 bit/s, sample point 0.875\n"
        "    filter         off\n"
        "    hardware send  off\n"
        "    white list     off, IDs none\n"
        "    black list     off, IDs none\n"
        "    CAN status     received 0, sent 0, filtered out 0\n"
        "    rx frames/s    0\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        const char* err;         // a part of what stderr says; "" for nothing at all
        bool outPrefix = false;  // out is only the beginning of what stdout says
    } cases[] = {
        {{"--virtual=C0FFEE,BEEF", "list"},
         0,
         "#0  product " + product() + "  serial 0000BEEF\n#1  product " + product() +
             "  serial 00C0FFEE\n",
         ""},
        // Port 1 sends, port 2 receives over the emulated bus; and the other way round.
        {{"--virtual", "send", "1:1", "123#DEADBEEF", "12345678#00", "123#R3", "7FF#", "then",
          "dump", "-n", "4", "1:2"},
         0,
         " 1:2  123   [4]  DE AD BE EF\n"
         " 1:2  12345678   [1]  00\n"
         " 1:2  123   [3]  remote request\n"
         " 1:2  7FF   [0]\n",
         ""},
        {{"--virtual=A,B", "send", "#1:2", "00000001#1122334455667788", "then", "dump", "-n", "1",
          "B"},
         0,
         " B:1  00000001   [8]  11 22 33 44 55 66 77 88\n",
         ""},
        // The module's white list on port 2, then the tool's own filters.
        {{"--virtual", "set", "1:2", "whitelist-ids", "300,100", "whitelist", "on", "then", "send",
          "1:1", "200#02", "100#01", "300#03", "then", "dump", "-n", "2", "1:2"},
         0,
         " 1:2  100   [1]  01\n 1:2  300   [1]  03\n",
         ""},
        {{"--virtual", "send", "1:2", "100#01", "200#02", "12345678#03", "then", "dump", "-n", "2",
          "1:1,100~7FF"},
         0,
         " 1:1  200   [1]  02\n 1:1  12345678   [1]  03\n",
         ""},
        {{"--virtual", "send", "1:2", "100#01", "101#02", "then", "dump", "-n", "1", "-T", "200",
          "1:1,100:7FF,101:7FF,j"},
         0,  // as candump's -T: the time-out ends the dump, and that is no failure
         "",
         "0 of 1 frames before the time-out"},
        // The module's own frame every 10 ms, three times, timed by the module's stamps.
        {{"--virtual", "set", "1:1", "hwsend-msg", "321#AA", "10", "3", "hwsend", "on", "then",
          "dump", "-n", "3", "-t", "d", "-m", "1:2"},
         0,
         "(000.000000)  1:2  321   [1]  AA\n"
         "(000.010000)  1:2  321   [1]  AA\n"
         "(000.010000)  1:2  321   [1]  AA\n",
         ""},
        {{"--virtual", "--traffic=1000", "dump", "-n", "2", "-t", "z", "-m", "1:1"},
         0,
         "(000.000000)  1:1  100   [8]  00 00 00 00 FF FF FF FF\n"
         "(000.001000)  1:1  100   [8]  01 00 00 00 FE FF FF FF\n",
         ""},
        {{"--virtual", "gen", "-g", "0", "-n", "11", "-I", "i", "-L", "i", "-D", "i", "1:1", "then",
          "dump", "-n", "11", "1:2"},
         0,
         // As Debian's cangen sends them on vcan: incrementing data never goes out in an empty
         // frame, which gets a length of 1 while the length's count goes on from 0.
         " 1:2  000   [1]  00\n"
         " 1:2  001   [1]  01\n"
         " 1:2  002   [2]  02 00\n"
         " 1:2  003   [3]  03 00 00\n"
         " 1:2  004   [4]  04 00 00 00\n"
         " 1:2  005   [5]  05 00 00 00 00\n"
         " 1:2  006   [6]  06 00 00 00 00 00\n"
         " 1:2  007   [7]  07 00 00 00 00 00 00\n"
         " 1:2  008   [8]  08 00 00 00 00 00 00 00\n"
         " 1:2  009   [1]  09\n"
         " 1:2  00A   [1]  0A\n",
         ""},
        // A dump of N frames takes N: the rest are the next command's.
        {{"--virtual", "send", "1:1", "111#11", "222#22", "333#33", "then", "dump", "-n", "1",
          "1:2", "then", "dump", "-T", "300", "1:2"},
         0,
         " 1:2  111   [1]  11\n 1:2  222   [1]  22\n 1:2  333   [1]  33\n",
         ""},
        {{"--virtual", "send", "1:1",  "111#11", "222#22", "then", "send", "1:2",
          "333#33",    "then", "dump", "-n",     "1",      "1:2",  "then", "dump",
          "-T",        "300",  "1:2",  "then",   "dump",   "-n",   "1",    "1:1"},
         0,
         " 1:2  111   [1]  11\n 1:2  222   [1]  22\n 1:1  333   [1]  33\n",
         ""},
        // candump's -x and -a (as Debian's candump shows them), and its any.
        {{"--virtual", "send", "1:1", "123#4142.00", "then", "dump", "-n", "1", "-x", "-a", "1:2"},
         0,
         " 1:2  RX - -  123   [3]  41 42 00                  'AB.'\n",
         ""},
        {{"--virtual=A,B", "send", "B:2", "123#11", "321#22", "then", "dump", "-n", "1",
          "any,300~700"},
         0,
         " B:1  123   [1]  11\n",
         ""},
        {{"--virtual", "send", "1:1", "123#11", "then", "dump", "-n", "1", "-c", "1:2"},
         0,
         " \33[1m\33[34m1:2\33[0m  123   [1]  11\n",
         ""},
        {{"--virtual", "dump", "-e", "1"}, 2, "", "the module reports no error frames"},
        {{"--virtual=C0FFEE",
          "set",
          "C0FFEE:2",
          "bitrate",
          "250000",
          "sample-point",
          "0.8",
          "opmode",
          "1:2",
          "filter",
          "123:7FF",
          "blacklist-ids",
          "300,100,200",
          "blacklist",
          "on",
          "hwsend",
          "on",
          "then",
          "info",
          "#0"},
         0,
         "#0  product " + product() +
             "  serial 00C0FFEE\n"
             "  firmware       0x0203\n"
             "  status word    0x00000000\n"
             "  INIT pin       1\n"
             "  port 1\n" +
             defaults +
             "  port 2\n"
             "    op mode        1:2\n"
             "    baud           250000 bit/s, sample point 0.800\n"
             "    EEPROM baud    500000 bit/s, sample point 0.875\n"
             "    filter         on, 123:7FF\n"
             "    hardware send  on\n"
             "    white list     off, IDs none\n"
             "    black list     on, IDs 100,200,300\n"
             "    CAN status     received 0, sent 0, filtered out 0\n"
             "    rx frames/s    0\n"
             "  counters       port 1: received 0, dropped 0, malformed packets 0; to send 0, "
             "sent 0, lost 0\n"
             "                 port 2: received 0, dropped 0, malformed packets 0; to send 0, "
             "sent 0, lost 0\n"
             // The last query's report may be counted just after its reply is in: the number
             // is left out.
             "                 reports written ",
         "",
         true},
        {{"--virtual", "set", "1", "sn", "C0FFEE", "led", "1", "qcled", "1"}, 0, "", ""},
        {{"--virtual", "info", "2"}, 1, "", "module 00000002: not listed"},
        {{"--virtual", "info", "#1"}, 1, "", "module #1: the list has 1 module"},
        // Refused before anything is opened: a bad word anywhere on the line.
        {{"--virtual", "send", "1:1", "123#GG"}, 2, "", "frame '123#GG'"},
        {{"--virtual", "send", "1:1", "123#11", "then", "frobnicate"}, 2, "", "frobnicate"},
        {{"--virtual", "set", "1:1", "whitelist-ids", "20000000"}, 2, "", "set whitelist-ids"},
        {{}, 2, "", "no command given"},
        {{"--version"}, 0, "talvo 2.0.0, library 2.0.0.0\n", ""},
        // Ports are named as typed, or by serial number when the module was named by index,
        // and the bridge's interface names are accepted and kept.
        {{"--virtual=C0FFEE,BEEF", "send", "tvc0ffee.1", "123#11", "then", "dump", "-n", "1",
          "tvc0ffee"},
         0,
         " tvc0ffee.2  123   [1]  11\n",
         ""},
        {{"--virtual=C0FFEE,BEEF", "send", "c0ffee:2", "123#22", "then", "dump", "-n", "1", "#1:1"},
         0,
         " C0FFEE:1  123   [1]  22\n",
         ""},
        // A port named twice is a usage error, whichever names are used.
        {{"--virtual=C0FFEE", "dump", "C0FFEE:1", "tvc0ffee.1"}, 2, "", "is named twice"},
        {{"--virtual=C0FFEE", "dump", "C0FFEE", "#0:2"}, 2, "", "C0FFEE:2 is named twice"},
        {{"--virtual=C0FFEE", "gen", "-v", "-n", "1", "C0FFEE:1", "then", "stat", "#0", "C0FFEE:2"},
         2,
         "",
         "stat: C0FFEE:2 is named twice"},
        // In a later command, before the first runs: nothing is sent, nothing printed.
        {{"--virtual", "gen", "-v", "-n", "1", "1:1", "then", "dump", "1:2", "tv1.2"},
         2,
         "",
         "dump: tv1.2 is named twice"},
        {{"--virtual", "dump", "-T", "50", "1:1"}, 0, "", ""},
        {{"--virtual", "info", "1:1"}, 2, "", "names a port"},
        {{"--virtual", "gen", "-I", "800", "1:1"}, 2, "", "\nTry 'talvo gen --help'.\n"},
        {{"--virtual", "replay", "-I", "/nonexistent/x.log"}, 1, "", "cannot read"},
    };
    for (const Case& c : cases) {
        Outcome r = runTool(c.args);
        EXPECT_EQ(r.status, c.status) << join(c.args) << "\n" << r.err;
        if (c.outPrefix)
            EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << join(c.args);
        else
            EXPECT_EQ(r.out, c.out) << join(c.args);
        if (*c.err == '\0')
            EXPECT_EQ(r.err, "") << join(c.args);
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << join(c.args) << ":\n" << r.err;
    }
}

// talvo COMMAND --help prints that command's usage and succeeds, as can-utils' tools do.
TEST(CliTool, HelpPerCommand) {
    for (const char* command :
         {"list", "info", "dump", "send", "gen", "replay", "stat", "set", "reset"}) {
        for (const char* flag : {"--help", "-h"}) {
            Outcome r = runTool({command, flag});
            EXPECT_EQ(r.status, 0) << command << " " << flag << ": " << r.err;
            EXPECT_EQ(r.out.rfind(std::string("usage:\n  ") + command, 0), 0u)
                << command << " " << flag << ":\n"
                << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    Outcome all = runTool({"--help"});
    EXPECT_EQ(all.status, 0);
    EXPECT_NE(all.out.find("  replay [OPTIONS]"), std::string::npos) << all.out;
}

// dump -L writes candump's log lines: a 10.6-digit time stamp, the port's name as typed, the
// frame in cansend syntax with remote frames as #R; and dump -f the same lines into a file.
TEST(CliTool, DumpWritesCandumpLogLines) {
    const std::vector<std::string> frames = {"123#DEADBEEF", "12345678#00", "123#R",
                                             "7FF#R3",       "7FF#",        "001#1122334455667788"};
    std::vector<std::string> args = {"--virtual=C0FFEE", "send", "C0FFEE:1"};
    args.insert(args.end(), frames.begin(), frames.end());
    for (const char* w : {"then", "dump", "-L", "-n", "6", "C0FFEE:2"})
        args.push_back(w);
    Outcome r = runTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), frames.size()) << r.out;
    const std::regex stamp(R"(\(\d{10}\.\d{6}\) C0FFEE:2 (.*))");
    for (size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, stamp)) << got[i];
        EXPECT_EQ(m[1], frames[i]);
    }

    TempFile log("dump.log", "");
    Outcome f = runTool({"--virtual", "send", "1:1", "123#11", "then", "dump", "-f", log.path(),
                         "-n", "1", "tv1.2"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "");  // the lines go to the file alone
    EXPECT_TRUE(
        std::regex_match(readFile(log.path()), std::regex(R"(\(\d{10}\.\d{6}\) tv1\.2 123#11\n)")))
        << readFile(log.path());
}

// replay plays a log to the ports its interfaces are mapped to, in order, leaving out the
// lines of interfaces not mapped; loops repeat it; every frame of a log far larger than the
// transmit ring arrives.
TEST(CliTool, ReplaySendsTheLogInOrder) {
    TempFile log("replay.log",
                 "# a comment line, as canplayer skips them\n"
                 "(1700000000.000000) can0 100#01\n"
                 "(1700000000.000100) can1 200#02\n"
                 "(1700000000.000200) can0 12345678#R2\n"
                 "(1700000000.000300) can0 300#0102030405060708_C\n");
    Outcome r = runTool({"--virtual=C0FFEE", "replay", "-I", log.path(), "-l", "2", "can0=C0FFEE:1",
                         "then", "dump", "-n", "6", "-T", "2000", "C0FFEE:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              " C0FFEE:2  100   [1]  01\n"
              " C0FFEE:2  12345678   [2]  remote request\n"
              " C0FFEE:2  300   [8]  01 02 03 04 05 06 07 08\n"
              " C0FFEE:2  100   [1]  01\n"
              " C0FFEE:2  12345678   [2]  remote request\n"
              " C0FFEE:2  300   [8]  01 02 03 04 05 06 07 08\n");

    // candump -e's error frames are left out, and said to be; the frames around them go out.
    TempFile errors("errors.log",
                    "(1700000000.000000) can0 100#01\n"
                    "(1700000000.000100) can0 20000080#0000000000000000\n"
                    "(1700000000.000200) can0 200#02\n");
    Outcome e = runTool({"--virtual=C0FFEE", "replay", "-I", errors.path(), "can0=C0FFEE:1", "then",
                         "dump", "-n", "2", "-T", "2000", "C0FFEE:2"});
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, " C0FFEE:2  100   [1]  01\n C0FFEE:2  200   [1]  02\n");
    EXPECT_NE(e.err.find("1 error frame of " + errors.path() + " left out"), std::string::npos)
        << e.err;
    TempFile onlyErrors("only-errors.log", "(1700000000.000100) can0 20000004#0004000000000000\n");
    Outcome o = runTool({"--virtual", "replay", "-I", onlyErrors.path(), "can0=1:1"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("holds error frames only"), std::string::npos) << o.err;

    // No mapping: the names in the log are ports.
    std::string big;
    for (int i = 0; i < 2000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "(1.%06d) tv1.2 123#%02X%02X\n", i / 2, i & 0xFF, i >> 8);
        big += line;
    }
    TempFile bigLog("big.log", big);
    // As fast as the ports take frames: faster than any CAN bus, so the bus keeps no bit rate.
    Outcome b = runTool({"--virtual", "--unlimited-bus", "replay", "-t", "-g", "0", "-I",
                         bigLog.path(), "then", "dump", "-L", "-n", "2000", "1:1"});
    ASSERT_EQ(b.status, 0) << b.err;
    const std::vector<std::string> got = lines(b.out);
    ASSERT_EQ(got.size(), 2000u);
    for (int i = 0; i < 2000; ++i) {
        char tail[32];
        std::snprintf(tail, sizeof tail, " 1:1 123#%02X%02X", i & 0xFF, i >> 8);
        ASSERT_NE(got[size_t(i)].find(tail), std::string::npos) << i << ": " << got[size_t(i)];
    }
}

// The log's time stamps set the spacing of the frames, unless -t. The replay cannot end before
// the log's span has passed; the host stamps of the receiving port show the spacing, with room
// for a first frame delivered up to 200 ms late on a loaded machine.
TEST(CliTool, ReplayKeepsTheLogsTiming) {
    auto spanUs = [](const std::string& path, bool ignoreTimes, Clock::duration* took) {
        std::vector<std::string> args = {"--virtual", "replay", "-I", path};
        if (ignoreTimes) args.push_back("-t");
        for (const char* w : {"can0=1:1", "then", "dump", "-n", "3", "-t", "z", "1:2"})
            args.push_back(w);
        const Clock::time_point start = Clock::now();
        Outcome r = runTool(args);
        *took = Clock::now() - start;
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> got = lines(r.out);
        unsigned s = 0, us = 0;
        EXPECT_EQ(got.size(), 3u) << r.out;
        if (got.size() != 3 || std::sscanf(got[2].c_str(), "(%u.%u)", &s, &us) != 2) return -1L;
        return s * 1000000L + us;
    };
    TempFile timed("timed.log",
                   "(1700000000.000000) can0 100#01\n"
                   "(1700000000.300000) can0 100#02\n"
                   "(1700000000.600000) can0 100#03\n");
    Clock::duration took{};
    const long span = spanUs(timed.path(), false, &took);
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_GE(span, 400000);
    EXPECT_LT(span, 5000000);
    // With -t the same frames, 20 s apart in the log, go out at once.
    TempFile slow("slow.log",
                  "(1700000000.000000) can0 100#01\n"
                  "(1700000010.000000) can0 100#02\n"
                  "(1700000020.000000) can0 100#03\n");
    const long quick = spanUs(slow.path(), true, &took);
    EXPECT_GE(quick, 0) << "the dump's last line was not read";
    EXPECT_LT(quick, 10000000);
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(CliTool, ReplayRefusesWhatItCannotPlay) {
    TempFile unmapped("unmapped.log", "(1.000000) can0 100#01\n");
    TempFile bad("bad.log", "(1.000000) 1:1 100#01\n(1.1) 1:1 100#GG\n");
    TempFile far("far.log", "(1.000000) 1:1 100#01\n(100000000000.000000) 1:1 100#02\n");
    TempFile huge("huge.log", "(1.000000) 1:1 100#" + std::string(1 << 20, '1') + "\n");
    struct Case {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"--virtual", "replay", "-I", unmapped.path()}, "'can0' is not a port"},
        {{"--virtual", "replay", "-I", bad.path()}, "line 2"},
        {{"--virtual", "replay", "-I", unmapped.path(), "2:1=can0"}, "module 00000002: not listed"},
        {{"--virtual", "replay", "-I", far.path()}, "line 2: the time stamp is out of range"},
        // A frame of a megabyte is quoted cut, as its line is.
        {{"--virtual", "replay", "-I", huge.path()}, "line 1: log line '(1.000000) 1:1 100#111"},
    };
    for (const Case& c : cases) {
        Outcome r = runTool(c.args);
        EXPECT_EQ(r.status, 1) << join(c.args);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << join(c.args) << ":\n"
                                                        << r.err.substr(0, 1000);
        EXPECT_LT(r.err.size(), 600u) << join(c.args);
    }
}

// A replay that plays nothing says so and fails, instead of passing for one in silence: a file
// without a log line, or a mapping that no line's interface matches. Looping for ever over such
// a file ends after the first pass instead of spinning.
TEST(CliTool, ReplayOfNothingFails) {
    TempFile comments("comments.log", "# nothing but a comment\n\n");
    const char binary[] =
        "\x7f"
        "ELF\x02\x01\0\0\n\xff\xfe)(\n";  // no line begins with (
    TempFile garbage("garbage.bin", std::string(binary, sizeof binary - 1));
    TempFile other("other.log", "(1.000000) can7 100#01\n(1.000000) can8 100#01\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--virtual", "replay", "-l", "i", "-I", comments.path()}, "has no log line"},
        {{"--virtual", "replay", "-I", garbage.path()}, "has no log line"},
        {{"--virtual", "replay", "-l", "i", "-I", other.path(), "can0=1:1"},
         "no line of " + other.path() +
             " is of a mapped interface; nothing was played (the log has "
             "'can7', 'can8')"},
        {{"--virtual", "replay", "-I", other.path(), "1:1=1:2"}, "nothing was played"},
    };
    for (const Case& c : cases) {
        Outcome r = runTool(c.args);
        EXPECT_EQ(r.status, 1) << join(c.args) << ":\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << join(c.args) << ":\n" << r.err;
    }
}

// canplayer's -n ends after that many frames sent, its stdout=IFACE prints the lines of IFACE as
// they stand, and its -x (no loopback) is the module's way anyway.
TEST(CliTool, ReplayTakesCanplayersOptions) {
    TempFile log("options.log",
                 "(1.000000) can0 100#01\n"
                 "(1.000100) can1 200#02 R\n"
                 "(1.000200) can0 300#03\n"
                 "(1.000300) can0 400#04\n");
    Outcome r = runTool({"--virtual", "replay", "-x", "-n", "3", "-I", log.path(), "1:1=can0",
                         "stdout=can1", "then", "dump", "-T", "300", "1:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    // As canplayer's -n, the count is of frames sent: the line printed is not one of them.
    TempFile more("more.log", std::string(readFile(log.path())) + "(1.000400) can0 500#05\n");
    Outcome r2 = runTool({"--virtual", "replay", "-n", "3", "-I", more.path(), "1:1=can0",
                          "stdout=can1", "then", "dump", "-T", "300", "1:2"});
    EXPECT_EQ(r.out,
              "(1.000100) can1 200#02 R\n 1:2  100   [1]  01\n 1:2  300   [1]  03\n 1:2  400   [1] "
              " 04\n");
    EXPECT_EQ(r2.out, r.out);
}

// stat's live view: frames per second both ways and the bus load, from the module's own frame
// every 10 ms on port 1 (sent there, received on port 2) at 500 kbit/s.
TEST(CliTool, StatShowsRatesAndBusLoad) {
    Outcome r =
        runTool({"--virtual=C0FFEE", "set", "C0FFEE:1", "hwsend-msg", "123#1122334455667788", "10",
                 "0", "hwsend", "on", "then", "stat", "-i", "500", "-n", "3", "C0FFEE"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 7u) << r.out;  // a header, then two lines per report
    EXPECT_NE(got[0].find("received/s"), std::string::npos) << got[0];
    // The last report: the first may begin before the module's first frame.
    unsigned rx1 = 0, rx2 = 0, load2 = 0;
    char sent1[16] = {}, sent2[16] = {};
    ASSERT_EQ(std::sscanf(got[5].c_str(), " C0FFEE:1@500k %u %15s", &rx1, sent1), 2) << got[5];
    ASSERT_EQ(std::sscanf(got[6].c_str(), " C0FFEE:2@500k %u %15s %u%%", &rx2, sent2, &load2), 3)
        << got[6];
    EXPECT_EQ(rx1, 0u);
    EXPECT_GE(std::atoi(sent1), 70) << got[5];
    EXPECT_LE(std::atoi(sent1), 130) << got[5];
    EXPECT_GE(rx2, 70u) << got[6];
    EXPECT_LE(rx2, 130u) << got[6];
    // 100 frames/s of 55 + 8 * 10 bits (canbusload's worst case) at 500 kbit/s: 2.7 %.
    EXPECT_GE(load2, 1u) << got[6];
    EXPECT_LE(load2, 4u) << got[6];
}

// Ten times the traffic a 125 kbit/s port carries: the emulated bus keeps to its bit rate, so
// stat shows a full bus and never more, as on a real one (it showed 1080 % before).
TEST(CliTool, StatShowsAFullBusAtMost) {
    Outcome r =
        runTool({"--virtual", "--traffic=10000", "set", "1:1", "bitrate", "125000", "then", "set",
                 "1:2", "bitrate", "125000", "then", "stat", "-i", "3000", "-n", "1", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The window is long enough that frames a busy machine hands over late (up to 30 ms of the
    // bus's time) cannot tip the load over 100 %.
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 3u) << r.out;
    for (size_t i = 1; i < got.size(); ++i) {
        unsigned port = 0, rx = 0, load = 0;
        char sent[16] = {};
        ASSERT_EQ(std::sscanf(got[i].c_str(), " 1:%u@125k %u %15s %u%%", &port, &rx, sent, &load),
                  4)
            << got[i];
        EXPECT_LE(load, 100u) << got[i];
        EXPECT_GE(load, 80u) << got[i] << ": the bus should be full";
        EXPECT_LE(rx, 940u) << got[i] << ": 925 frames of 135 bits fill a second";
    }
}

// info shows what the library counted: frames sent on port 1 arrive on port 2.
TEST(CliTool, InfoShowsTheCounters) {
    Outcome r = runTool({"--virtual", "send", "1:1", "123#11", "123#22", "123#33", "then", "dump",
                         "-n", "3", "1:2", "then", "info", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  counters       port 1: received 0, dropped 0, malformed packets 0; "
                         "to send 3, sent 3, lost 0\n"
                         "                 port 2: received 3, dropped 0, malformed packets 0; "
                         "to send 0, sent 0, lost 0\n"),
              std::string::npos)
        << r.out;
}

// list names the converters it saw but cannot use, says why, and fails when none is usable.
TEST(CliTool, ListNamesWhatItCannotUse) {
    const std::string self = std::to_string(getpid());
    Outcome some = runTool({"--virtual=C0FFEE,BEEF,ABC", "--virtual-fault=C0FFEE:no-access",
                            "--virtual-fault=BEEF:held-by=" + self, "list"});
    EXPECT_EQ(some.status, 0) << some.err;
    EXPECT_EQ(some.out, "#0  product " + product() + "  serial 00000ABC\n");
    EXPECT_NE(some.err.find("no access to /dev/hidraw0: install the udev rule (see docs/linux.md)"),
              std::string::npos)
        << some.err;
    EXPECT_NE(some.err.find("/dev/hidraw1: in use by process " + self + " (cli_tool_test)"),
              std::string::npos)
        << some.err;

    Outcome none = runTool({"--virtual=C0FFEE", "--virtual-fault=C0FFEE:held-by=0", "list"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("/dev/hidraw0: in use by another program"), std::string::npos)
        << none.err;
    EXPECT_NE(none.err.find("no usable module found"), std::string::npos) << none.err;
}

// A module that another process holds is not listed; every command that names it says what the
// scan saw, the holder's process ID and name included, as list does.
TEST(CliTool, EveryCommandNamesTheHolderOfAModule) {
    const std::string self = std::to_string(getpid());
    TempFile log("held.log", "(1.000000) can0 100#01\n");
    const std::vector<std::vector<std::string>> commands = {
        {"info", "BEEF"},
        {"dump", "BEEF:1"},
        {"send", "BEEF:1", "123#11"},
        {"gen", "-n", "1", "BEEF:1"},
        {"set", "BEEF:1", "bitrate", "250000"},
        {"reset", "BEEF"},
        {"stat", "-n", "1", "BEEF"},
        {"replay", "-I", log.path(), "BEEF:1=can0"},
        {"dump", "#1"},
    };
    for (const std::vector<std::string>& command : commands) {
        std::vector<std::string> args = {"--virtual=C0FFEE,BEEF",
                                         "--virtual-fault=BEEF:held-by=" + self};
        args.insert(args.end(), command.begin(), command.end());
        Outcome r = runTool(args);
        EXPECT_EQ(r.status, 1) << join(args);
        EXPECT_NE(r.err.find("/dev/hidraw1: in use by process " + self + " (cli_tool_test)"),
                  std::string::npos)
            << join(args) << ":\n"
            << r.err;
    }
}

// Frames lost while no command read the port (here: while stat read the other one) are the
// next dump's to report, before its first frame, as candump -d reports a drop; and as with
// candump, a loss is no failure.
TEST(CliTool, DumpReportsDropsFromBeforeItBegan) {
    // A million frames a second, which only the unlimited bus carries, overflow the ring.
    Outcome r = runTool({"--virtual", "--unlimited-bus", "--traffic=1000000", "stat", "-i", "3000",
                         "-n", "1", "1:1", "then", "dump", "-d", "-L", "-n", "3", "1:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    // stat's two lines, candump's drop line, the frames, and another drop line at the end when
    // more were lost meanwhile.
    ASSERT_GE(got.size(), 6u) << r.out;
    ASSERT_LE(got.size(), 7u) << r.out;
    const std::regex drop(
        R"(DROPCOUNT: dropped \d+ CAN frames on '1:2' socket \(total drops \d+\))");
    EXPECT_TRUE(std::regex_match(got[2], drop)) << got[2];
    if (got.size() == 7) {
        EXPECT_TRUE(std::regex_match(got[6], drop)) << got[6];
    }
    // The ring keeps the oldest frames: those shown are the first, the lost ones later.
    EXPECT_NE(got[3].find(" 1:2 100#00000000FFFFFFFF"), std::string::npos) << got[3];
    EXPECT_NE(got[5].find(" 1:2 100#02000000FDFFFFFF"), std::string::npos) << got[5];
    EXPECT_NE(r.err.find("dump 1:2: in all "), std::string::npos) << r.err;
}

// replay -t sends as fast as the ports take frames: 3,000 frames, which one a millisecond
// would spread over three seconds, arrive within a fraction of that. The ports take them at the
// USB link's pace, faster than a CAN bus carries them: the bus is unlimited.
TEST(CliTool, ReplayIgnoringTimesIsNotPaced) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "(%d.000000) can0 123#%02X%02X\n", i, i & 0xFF, i >> 8);
        text += line;
    }
    TempFile log("fast.log", text);
    Outcome r = runTool({"--virtual", "--unlimited-bus", "replay", "-t", "-I", log.path(),
                         "1:1=can0", "then", "dump", "-t", "z", "-n", "3000", "1:2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 3000u);
    unsigned s = 0, us = 0;
    ASSERT_EQ(std::sscanf(got.back().c_str(), "(%u.%u)", &s, &us), 2) << got.back();
    EXPECT_LT(s * 1000000L + us, 2500000L) << got.back();
}

// cangen's -I e and -I o, X nibbles in -D, and a gap with decimals, which the module's stamps
// show at no less than that apart.
TEST(CliTool, GenTakesCangensForms) {
    Outcome r =
        runTool({"--virtual", "gen",  "-g",   "0",    "-n", "40", "-I", "e",  "-D", "1X.X2.33",
                 "1:1",       "then", "gen",  "-g",   "0",  "-n", "40", "-I", "o",  "-L",
                 "0",         "1:1",  "then", "dump", "-L", "-n", "80", "1:2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    ASSERT_EQ(got.size(), 80u) << r.out;
    std::set<std::string> middles;
    const std::regex frame(R"(\(\d+\.\d+\) 1:2 ([0-9A-F]{3})#(.*))");
    for (size_t i = 0; i < got.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(got[i], m, frame)) << got[i];
        const unsigned id = unsigned(std::stoul(m[1], nullptr, 16));
        EXPECT_EQ(id % 2, i < 40 ? 0u : 1u) << got[i];
        if (i >= 40) continue;
        const std::string data = m[2];
        ASSERT_EQ(data.size(), 6u) << got[i];
        EXPECT_EQ(data[0], '1') << got[i];
        EXPECT_EQ(data.substr(3), "233") << got[i];
        middles.insert(data.substr(1, 2));
    }
    EXPECT_GT(middles.size(), 5u) << "the X nibbles did not change";

    // 100 gaps of 4.73 ms: the gen cannot end before 473 ms have passed (with the decimals
    // dropped, 400 ms would do).
    const Clock::time_point start = Clock::now();
    Outcome timed = runTool({"--virtual", "gen", "-g", "4.73", "-n", "101", "-I", "123", "-L", "0",
                             "1:1", "then", "dump", "-n", "101", "1:2"});
    const auto took = Clock::now() - start;
    ASSERT_EQ(timed.status, 0) << timed.err;
    EXPECT_EQ(lines(timed.out).size(), 101u);
    EXPECT_GE(took, std::chrono::milliseconds(473));
}

// An unplugged module ends the dump with status 1 and a message, as candump's "Network is down";
// the frames before it are all shown.
TEST(CliTool, DumpEndsOnUnplug) {
    Tool tool({"--virtual=C0FFEE", "--virtual-fault=C0FFEE:unplug-after=300", "--traffic=100",
               "dump", "-L", "C0FFEE"});
    ASSERT_TRUE(tool.started());
    Outcome r;
    ASSERT_TRUE(tool.finish(&r, 10000)) << "the dump did not end on the unplug";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the module was unplugged"), std::string::npos) << r.err;
    EXPECT_FALSE(lines(r.out).empty());
}

// A reader that falls behind makes the receive ring overflow: the dump says so while it runs
// and gives the totals at the end, as candump -d does, and the frames it shows are whole.
TEST(CliTool, DumpReportsDroppedFrames) {
    Tool tool({"--virtual", "--unlimited-bus", "--traffic=1000000", "dump", "-n", "150000", "1:1"});
    ASSERT_TRUE(tool.started());
    // The scenario: nobody reads the dump's output for two seconds, so it stops taking frames
    // while the module streams on (the ring holds 102,399 frames).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Outcome r;
    ASSERT_TRUE(tool.finish(&r, 60000)) << "the dump did not end";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 150000u);
    EXPECT_NE(r.err.find("dump 1:1: in all "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" frames dropped (the receive ring was full)"), std::string::npos)
        << r.err;
}

// A reset makes the module forget its settings: the reset, queued just before the tool closes
// the device, reaches the module, and the next command opens the module anew.
TEST(CliTool, ResetReachesTheModule) {
    Outcome r = runTool({"--virtual", "set", "1:1", "bitrate", "125000", "then", "info", "1",
                         "then", "reset", "1", "then", "info", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string set = "    baud           125000 bit/s";
    const std::string reset = "    baud           500000 bit/s";
    const size_t before = r.out.find(set);
    ASSERT_NE(before, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(reset, before), std::string::npos) << r.out;
}

// More frames than the transmit ring holds: the tool waits while it is full, and every frame
// arrives, in order. The ring drains at the USB link's pace, which no CAN bus keeps up with.
TEST(CliTool, SendingWaitsForRoomInTheTransmitRing) {
    Outcome r = runTool({"--virtual", "--unlimited-bus", "gen", "-g", "0", "-n", "1000", "-I",
                         "123", "-L", "8", "-D", "i", "1:1", "then", "dump", "-n", "1000", "1:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, next; (next = r.out.find('\n', at)) != std::string::npos; at = next + 1)
        lines.push_back(r.out.substr(at, next - at));
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines[0], " 1:2  123   [8]  00 00 00 00 00 00 00 00");
    for (size_t i = 0; i < lines.size(); ++i) {
        char expected[16];
        std::snprintf(expected, sizeof expected, "[8]  %02X %02X", unsigned(i & 0xFF),
                      unsigned(i >> 8));
        ASSERT_NE(lines[i].find(expected), std::string::npos) << i << ": " << lines[i];
    }
}

// Ctrl-C ends a dump that has no end of its own: whole lines, exit status 0, and soon.
TEST(CliTool, InterruptEndsDumpCleanly) {
    Tool tool({"--virtual", "--traffic=200", "dump", "1:1"});
    ASSERT_TRUE(tool.started());
    Outcome r;
    ASSERT_TRUE(tool.read(
        &r, [](const std::string& out) { return out.find('\n') != std::string::npos; }, 10000))
        << r.err;
    const Clock::time_point interrupted = Clock::now();
    tool.signal(SIGINT);
    ASSERT_TRUE(tool.finish(&r, 5000)) << "still running after SIGINT";
    const auto took = Clock::now() - interrupted;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find(" 1:1  100   [8]  00 00 00 00 FF FF FF FF\n"), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace talvo::cli
