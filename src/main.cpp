// Entry: parse the command line, run exactly one mode, decide the exit status.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "conversion.hpp"
#include "options.hpp"
#include "service.hpp"

namespace {

// Opens /dev/null on each of descriptors 0, 1 and 2 that the process was started without, so
// that no file or socket it opens later takes their place (the listening socket on descriptor 1
// would get the output lines). Each open takes the lowest free descriptor, the one just found
// closed, since those below it are open by then.
void openClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);  // not possible, but never a stray one
    }
}

}  // namespace

int main(int argc, char** argv) {
    // First of all, before any other descriptor is opened.
    openClosedStandardStreams();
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
