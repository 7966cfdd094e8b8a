// talvo: the converter modules from the shell, in the manner of can-utils. talvo --help and
// docs/cli.md describe the commands.
#include <cstdio>
#include <string>
#include <vector>

#include "talvo.h"
#include "tools/cli/args.h"
#include "tools/cli/commands.h"
#include "tools/cli/os.h"
#include "tools/cli/session.h"

int main(int argc, char** argv) {
    using namespace talvo::cli;
    os::setUpOutput();
    std::vector<std::string> args(argv + 1, argv + argc);
    Invocation invocation;
    std::string why;
    if (!parseInvocation(args, &invocation, &why)) {
        // A message about one command ("gen -I: ...") points at that command's usage.
        const std::string command = why.substr(0, why.find_first_of(" :"));
        std::fprintf(stderr, "talvo: %s\nTry 'talvo %s--help'.\n", why.c_str(),
                     commandUsage(command) ? (command + " ").c_str() : "");
        return 2;
    }
    if (invocation.help) {
        std::fputs(invocation.helpTopic.empty() ? kUsage : commandUsage(invocation.helpTopic),
                   stdout);
        return 0;
    }
    if (invocation.version) {
        const uint32_t v = TALVO_GetDllVersion();
        std::printf("talvo %s, library %u.%u.%u.%u\n", TALVO_CLI_VERSION, v / 1000000,
                    v / 10000 % 100, v / 100 % 100, v % 100);
        return 0;
    }
    // The first Ctrl-C asks the running command to end, which closes the devices on the way out.
    os::installStopHandler(requestStop);
    int status = 0;
    {
        Session session(invocation);
        status = checkPortsNamedOnce(session, invocation.commands);
        for (const Command& command : invocation.commands) {
            if (status != 0) break;
            status = runCommand(session, command);
            if (status != 0 || stopRequested()) break;
        }
    }
    std::fflush(stdout);
    return status;
}
