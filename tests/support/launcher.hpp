#pragma once
// A launcher for end-to-end tests: it holds a listening socket, as a service manager does, and
// starts tovix processes that serve on it (socket activation), one after another or side by
// side; or starts tovix plainly, to watch how it ends.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/run.hpp"
#include "support/sanitizers.hpp"

using namespace std::chrono_literals;

// A listening TCP socket on a free port of 127.0.0.1, open until the end of the object.
class HeldSocket {
public:
    HeldSocket();
    ~HeldSocket();
    HeldSocket(const HeldSocket&) = delete;
    HeldSocket& operator=(const HeldSocket&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// How a handed process ended.
struct Ending {
    int status = -1;  // exit status when it exited, else -1
    int signal = 0;   // the signal that ended it, else 0
};

// How to start tovix: the descriptor handed over as 3 and the variables that name it.
struct Launch {
    explicit Launch(int handedFD = -1, std::string pid = "$$", std::string fds = "1",
                    std::vector<std::string> extraEnv = {}, std::string onCPUs = {})
        : handed(handedFD),
          listenPID(std::move(pid)),
          listenFDs(std::move(fds)),
          env(std::move(extraEnv)),
          cpus(std::move(onCPUs)) {}

    int handed;                    // handed as descriptor 3; -1: none
    std::string listenPID;         // LISTEN_PID as the shell writes it ("$$": tovix itself); empty: no
                                   // LISTEN_PID and no LISTEN_FDS
    std::string listenFDs;         // LISTEN_FDS
    std::vector<std::string> env;  // further NAME=VALUE entries
    std::string cpus;              // when set, tovix runs on these CPUs alone (taskset -c CPUS)
};

// The tovix binary started with `args` as `launch` says; its standard output and error are
// collected. The destructor kills a process that is still running.
class TovixProcess {
public:
    TovixProcess(const Launch& launch, const std::vector<std::string>& args);
    ~TovixProcess();
    TovixProcess(const TovixProcess&) = delete;
    TovixProcess& operator=(const TovixProcess&) = delete;

    bool started() const { return pid_ > 0 || ending_.has_value(); }
    pid_t pid() const { return pid_; }
    std::string output() const;
    std::string errors() const;
    // Waits until standard output holds `text`; false when the process ended or `limit` passed.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds limit = scaled(5s));
    void signal(int number) const;
    // Waits up to `limit` for the process to end; nullopt when it still runs.
    std::optional<Ending> wait(std::chrono::milliseconds limit);

private:
    CapturedOutput captured_;
    pid_t pid_ = -1;
    std::optional<Ending> ending_;
};
