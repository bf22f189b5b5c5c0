// Entry: parse the command line, run exactly one mode, decide the exit status.
#include <csignal>

#include "conversion.hpp"
#include "options.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
    // A closed standard output or error ends the process, even when the parent (a service
    // manager, say) started it with the broken-pipe signal ignored. Socket writes never raise
    // it: they are sent with MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_DFL);

    const ParseOutcome parsed = parseOptions(argc, argv);
    if (parsed.exit) return parsed.status;
    if (showVersion) {
        printVersion();
        return 0;
    }
    if (!jsonParse.empty()) return parseJSON() ? 0 : 1;
    return startService();
}
