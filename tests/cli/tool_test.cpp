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
#include <string>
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
        "    CAN status     0 0 0\n"
        "    rx frames/s    0\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        const char* err;  // a part of what stderr says; "" for nothing at all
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
         " talvo0.2  123   [4]  DE AD BE EF\n"
         " talvo0.2  12345678   [1]  00\n"
         " talvo0.2  123   [3]  remote request\n"
         " talvo0.2  7FF   [0]\n",
         ""},
        {{"--virtual=A,B", "send", "#1:2", "00000001#1122334455667788", "then", "dump", "-n", "1",
          "B"},
         0,
         " talvo1.1  00000001   [8]  11 22 33 44 55 66 77 88\n",
         ""},
        // The module's white list on port 2, then the tool's own filters.
        {{"--virtual", "set", "1:2", "whitelist-ids", "300,100", "whitelist", "on", "then", "send",
          "1:1", "200#02", "100#01", "300#03", "then", "dump", "-n", "2", "1:2"},
         0,
         " talvo0.2  100   [1]  01\n talvo0.2  300   [1]  03\n",
         ""},
        {{"--virtual", "send", "1:2", "100#01", "200#02", "12345678#03", "then", "dump", "-n", "2",
          "1:1,100~7FF"},
         0,
         " talvo0.1  200   [1]  02\n talvo0.1  12345678   [1]  03\n",
         ""},
        {{"--virtual", "send", "1:2", "100#01", "101#02", "then", "dump", "-n", "1", "-T", "200",
          "1:1,100:7FF,101:7FF,j"},
         1,
         "",
         "0 of 1 frames before the time-out"},
        // The module's own frame every 10 ms, three times, timed by the module's stamps.
        {{"--virtual", "set", "1:1", "hwsend-msg", "321#AA", "10", "3", "hwsend", "on", "then",
          "dump", "-n", "3", "-t", "d", "-m", "1:2"},
         0,
         "(000.000000)  talvo0.2  321   [1]  AA\n"
         "(000.010000)  talvo0.2  321   [1]  AA\n"
         "(000.010000)  talvo0.2  321   [1]  AA\n",
         ""},
        {{"--virtual", "--traffic=1000", "dump", "-n", "2", "-t", "z", "-m", "1:1"},
         0,
         "(000.000000)  talvo0.1  100   [8]  00 00 00 00 FF FF FF FF\n"
         "(000.001000)  talvo0.1  100   [8]  01 00 00 00 FE FF FF FF\n",
         ""},
        {{"--virtual", "gen", "-g", "0", "-n", "5", "-I", "i", "-L", "i", "-D", "i", "1:1", "then",
          "dump", "-n", "5", "1:2"},
         0,
         " talvo0.2  000   [0]\n"
         " talvo0.2  001   [1]  01\n"
         " talvo0.2  002   [2]  02 00\n"
         " talvo0.2  003   [3]  03 00 00\n"
         " talvo0.2  004   [4]  04 00 00 00\n",
         ""},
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
             "    CAN status     0 0 0\n"
             "    rx frames/s    0\n",
         ""},
        {{"--virtual", "set", "1", "sn", "C0FFEE", "led", "1", "qcled", "1"}, 0, "", ""},
        {{"--virtual", "info", "2"}, 1, "", "module 00000002: not listed"},
        {{"--virtual", "info", "#1"}, 1, "", "module #1: the list has 1 module"},
        // Refused before anything is opened: a bad word anywhere on the line.
        {{"--virtual", "send", "1:1", "123#GG"}, 2, "", "frame '123#GG'"},
        {{"--virtual", "send", "1:1", "123#11", "then", "frobnicate"}, 2, "", "frobnicate"},
        {{"--virtual", "set", "1:1", "whitelist-ids", "20000000"}, 2, "", "set whitelist-ids"},
        {{}, 2, "", "no command given"},
        {{"--version"}, 0, "talvo 2.0.0, library 2.0.0.0\n", ""},
    };
    for (const Case& c : cases) {
        Outcome r = runTool(c.args);
        EXPECT_EQ(r.status, c.status) << join(c.args) << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << join(c.args);
        if (*c.err == '\0')
            EXPECT_EQ(r.err, "") << join(c.args);
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << join(c.args) << ":\n" << r.err;
    }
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
// arrives, in order.
TEST(CliTool, SendingWaitsForRoomInTheTransmitRing) {
    Outcome r = runTool({"--virtual", "gen", "-g", "0", "-n", "1000", "-I", "123", "-L", "8", "-D",
                         "i", "1:1", "then", "dump", "-n", "1000", "1:2"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0, next; (next = r.out.find('\n', at)) != std::string::npos; at = next + 1)
        lines.push_back(r.out.substr(at, next - at));
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines[0], " talvo0.2  123   [8]  00 00 00 00 00 00 00 00");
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
    EXPECT_EQ(r.out.find(" talvo0.1  100   [8]  00 00 00 00 FF FF FF FF\n"), 0u) << r.out;
    EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace talvo::cli
