/*
 * Starts tovix through a shell that replaces itself by exec, collects its output and watches for
 * its end. A positive pid_ means a child that has not been reaped; wait reaps it, stores the
 * ending and resets pid_, and the signalling and the destructor rely on that.
 */
#include "support/launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "support/connection.hpp"
#include "support/run.hpp"

extern char** environ;

HeldSocket::HeldSocket() {
    const int fd = bindLoopback(port_);
    // Once it listens, the kernel queues connections even while no process accepts them.
    if (fd < 0 || listen(fd, 4096) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
    }
    // Above the descriptors that the child gets, so that handing it over as 3 is a real dup2.
    fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
}

HeldSocket::~HeldSocket() {
    if (fd_ >= 0) close(fd_);
}

TovixProcess::TovixProcess(const Launch& launch, const std::vector<std::string>& args) {
    // The shell's own process id is the one tovix runs under after exec.
    const std::string variables = launch.listenPID.empty()
                                      ? ""
                                      : "LISTEN_PID=" + launch.listenPID + " LISTEN_FDS=" + launch.listenFDs +
                                            "; export LISTEN_PID LISTEN_FDS; ";
    const std::string pinning = launch.cpus.empty() ? "" : "taskset -c " + launch.cpus + " ";
    // "sh" becomes $0 and the binary with `args` becomes "$@", so the shell does not interpret the
    // arguments. With cpus "0" the script ends in: exec taskset -c 0 "$@".
    std::vector<std::string> argv = {"/bin/sh", "-c", variables + "exec " + pinning + "\"$@\"", "sh",
                                     TOVIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        // Inherited values would change what a test sees; entries of launch.env are added
        // afterwards and may set these names again.
        if (text.rfind("LISTEN_", 0) != 0 && text.rfind("TOVIX_STOP_TIMEOUT=", 0) != 0)
            env.emplace_back(text);
    }
    env.insert(env.end(), launch.env.begin(), launch.env.end());
    ChildSetup setup;
    setup.out = captured_.out();
    setup.err = captured_.err();
    setup.handed = launch.handed;
    setup.env = &env;
    spawnChild(argv, setup, pid_);
    captured_.start();
}

TovixProcess::~TovixProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string TovixProcess::output() const { return captured_.output(); }

std::string TovixProcess::errors() const { return captured_.errors(); }

bool TovixProcess::waitForOutput(std::string_view text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos) return true;
        // Looks once more after the end, because the text may have come between the last look and
        // the exit.
        if (wait(0ms)) return output().find(text) != std::string::npos;
        usleep(2000);
    }
    return false;
}

void TovixProcess::signal(int number) const {
    // The check matters: kill with -1 would signal every process it may reach.
    if (pid_ > 0) kill(pid_, number);
}

// Can be called again after the end, when it gives the stored ending. A limit of 0 still checks
// once.
std::optional<Ending> TovixProcess::wait(std::chrono::milliseconds limit) {
    if (ending_) return ending_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            Ending ending;
            if (WIFEXITED(status)) ending.status = WEXITSTATUS(status);
            if (WIFSIGNALED(status)) ending.signal = WTERMSIG(status);
            ending_ = ending;
            // The system may reuse the id once the child is reaped, so it must not be signalled
            // any more.
            pid_ = -1;
            captured_.finish();
            return ending_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        usleep(1000);
    }
}
