/*
 * Starts child programs with chosen descriptors, limits and signal state, collects what they write
 * and reports how they ended. spawnChild goes through posix_spawn, or through fork and exec when
 * resource limits are asked for. runProgram uses it and then serves the child's three pipes from
 * one poll loop on the calling thread, whereas CapturedOutput gives each of two pipes a reader
 * thread and guards the collected text with a mutex. In both, the parent must close its copies of
 * the child's pipe ends after the start, or the readers never see the end.
 */
#include "support/run.hpp"
#include "support/connection.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace {

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe() {
    int fds[2];
    // Close-on-exec keeps these descriptors from leaking into children. The copies that dup2 makes
    // for a child do not carry the flag, so those stay open across exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    return Pipe{fds[0], fds[1]};
}

// The -1 left behind makes a second call harmless, and runProgram's loop reads it as "this pipe is
// done".
void closeFD(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The child's side of a start with resource limits, between fork and exec: only calls that are
// safe in a child of a process with threads, on data made before the fork.
[[noreturn]] void runInChild(const char* path, char* const* args, char* const* env, const ChildSetup& setup) {
    const int fds[] = {setup.in, setup.out, setup.err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0) {
            if (fds[target] == target) {
                // dup2 of a descriptor onto itself changes nothing and would leave close-on-exec
                // set, so the flag is cleared by hand.
                fcntl(target, F_SETFD, 0);
            } else {
                dup2(fds[target], target);
            }
        } else {
            close(target);
            if (fds[target] != ChildSetup::closed) {
                const int fd = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
                // open takes the lowest free number, which need not be target: with 0 closed and
                // target 1 it gives 0, which is then copied to 1 and closed again.
                if (fd >= 0 && fd != target) {
                    dup2(fd, target);
                    close(fd);
                }
            }
        }
    }
    if (setup.handed >= 0) {
        dup2(setup.handed, 3);
    } else {
        close(3);
    }
    if (!setup.workingDir.empty() && chdir(setup.workingDir.c_str()) != 0) _exit(127);
    // Comes after the descriptors are in place, because a low limit on open files could make the
    // open and dup2 calls above fail. Soft and hard limit get the same value.
    for (const ChildLimit& limit : setup.limits) {
        const rlimit value{limit.value, limit.value};
        if (setrlimit(limit.resource, &value) != 0) _exit(127);
    }
    // Ignored signals and the signal mask survive exec. Without this the child would inherit, for
    // one, the ignored SIGPIPE that ignoreSIGPIPE sets in the test process.
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (const int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaction(s, &defaultAction, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    sigprocmask(SIG_SETMASK, &empty, nullptr);
    execve(path, args, env);
    // Reached only when execve failed. On this path the caller learns of it as exit status 127,
    // not from spawnChild's return value.
    _exit(127);
}

}  // namespace

// Returns 0 or an error number, and pid is -1 on an error. The pointer arrays refer to the strings
// in argv and setup.env, which must stay unchanged until the start is done. Without setup.env the
// child gets this process's environment; an empty list gives it an empty one.
int spawnChild(const std::vector<std::string>& argv, const ChildSetup& setup, pid_t& pid) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    if (setup.env) {
        for (const std::string& entry : *setup.env) env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
    }
    char* const* environment = setup.env ? env.data() : environ;

    if (!setup.limits.empty()) {
        // posix_spawn sets no resource limits: a child of our own sets them before exec.
        pid = fork();
        // The pointer arrays were built before the fork because the child must not allocate:
        // another thread may have held the heap's lock at that moment.
        if (pid == 0) runInChild(argv[0].c_str(), args.data(), environment, setup);
        return pid < 0 ? errno : 0;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int fds[] = {setup.in, setup.out, setup.err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[target], target);
        } else if (fds[target] == ChildSetup::closed) {
            posix_spawn_file_actions_addclose(&actions, target);
        } else {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                             0);
        }
    }
    if (setup.handed >= 0) {
        posix_spawn_file_actions_adddup2(&actions, setup.handed, 3);
    } else {
        posix_spawn_file_actions_addclose(&actions, 3);  // whatever the test process has there
    }
    if (!setup.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.workingDir.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (const int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&defaults, s);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    // The two signal sets take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // A failed posix_spawn may leave pid unspecified, so it is set to a value that names no child.
    if (spawned != 0) pid = -1;
    return spawned;
}

CapturedOutput::CapturedOutput() {
    const Pipe out = makePipe(), err = makePipe();
    outRead_ = out.read;
    outWrite_ = out.write;
    errRead_ = err.read;
    errWrite_ = err.write;
}

CapturedOutput::~CapturedOutput() {
    start();  // a reader for every read end, so that finish() closes them all
    finish();
}

// Call it after the child has been started: it closes this process's write ends, which would
// otherwise keep the pipes open and the readers waiting. Each read end passes to its thread, which
// closes it. A repeated call finds -1 everywhere and does nothing.
void CapturedOutput::start() {
    closeFD(outWrite_);
    closeFD(errWrite_);
    if (outRead_ >= 0)
        outReader_ = std::thread(&CapturedOutput::collect, this, std::exchange(outRead_, -1), &out_);
    if (errRead_ >= 0)
        errReader_ = std::thread(&CapturedOutput::collect, this, std::exchange(errRead_, -1), &err_);
}

// Waits until every holder of a write end has closed it, which includes processes that the child
// started and that outlive it.
void CapturedOutput::finish() {
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
}

void CapturedOutput::collect(int fd, std::string* sink) {
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Locked only for the append, not during read, so output() and errors() can be called
        // while a reader waits for data.
        std::lock_guard<std::mutex> lock(mutex_);
        sink->append(chunk, static_cast<size_t>(n));
    }
    close(fd);
}

std::string CapturedOutput::output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string CapturedOutput::errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options) {
    ignoreSIGPIPE();
    Pipe in = makePipe(), out = makePipe(), err = makePipe();
    // Closed before the child starts, so that its very first write there fails.
    if (options.closeStdout) closeFD(out.read);
    if (options.closeStderr) closeFD(err.read);

    ChildSetup setup;
    setup.in = options.input ? in.read : -1;
    setup.out = out.write;
    setup.err = err.write;
    setup.workingDir = options.workingDir;
    setup.limits = options.limits;
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = -1;
    const int spawned = spawnChild(argv, setup, pid);
    // The child has its own copies. Keeping out.write or err.write open here would hold off the
    // end of the output until the time limit.
    closeFD(in.read);
    closeFD(out.write);
    closeFD(err.write);
    if (spawned != 0) {
        closeFD(in.write);
        closeFD(out.read);
        closeFD(err.read);
        throw std::runtime_error("spawn " + path + ": " + std::strerror(spawned));
    }

    RunResult result;
    if (options.input) {
        // A blocking write of a large input could stall against a child that is itself stuck on a
        // full output pipe, with nobody left to drain it.
        fcntl(in.write, F_SETFL, O_NONBLOCK);
    } else {
        closeFD(in.write);
    }
    size_t written = 0;
    if (options.input && options.input->empty()) closeFD(in.write);

    const auto deadline = std::chrono::steady_clock::now() + options.timeLimit;
    char buffer[65536];
    // Goes on until all three pipes are closed. A child that exits without reading its input ends
    // the writing side too: the write fails, which needs SIGPIPE ignored, and in.write is closed.
    while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
        pollfd fds[3];
        nfds_t count = 0;
        if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
        if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
        if (in.write >= 0) fds[count++] = {in.write, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        const int ready = poll(fds, count, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (nfds_t k = 0; k < count; ++k) {
            // Hang-up and error events pass this test as well as data; the read below then takes
            // what is left and at last gets 0, which closes the pipe.
            if (fds[k].revents == 0) continue;
            if (fds[k].fd == in.write) {
                const std::string& data = *options.input;
                const ssize_t n = write(in.write, data.data() + written, data.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN && errno != EINTR) closeFD(in.write);  // reader gone
                if (written == data.size()) closeFD(in.write);
                continue;
            }
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            std::string& sink = fds[k].fd == out.read ? result.out : result.err;
            if (n > 0) {
                sink.append(buffer, static_cast<size_t>(n));
            } else {
                closeFD(fds[k].fd == out.read ? out.read : err.read);
            }
        }
    }
    closeFD(in.write);
    closeFD(out.read);
    closeFD(err.read);

    int waitStatus = 0;
    if (result.timedOut) {
        kill(pid, SIGKILL);
        waitpid(pid, &waitStatus, 0);
    } else {
        // The pipes are closed; the process may still be running (it closed them itself).
        for (;;) {
            // Asks without blocking, about once a millisecond, so that the deadline also holds for
            // a child that closed its pipes and runs on.
            const pid_t done = waitpid(pid, &waitStatus, WNOHANG);
            if (done == pid) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                result.timedOut = true;
                kill(pid, SIGKILL);
                waitpid(pid, &waitStatus, 0);
                break;
            }
            usleep(1000);
        }
    }
    // After a timeout, status and signal keep their initial values, so the SIGKILL sent here is
    // not reported as the child's own end.
    if (!result.timedOut) {
        if (WIFEXITED(waitStatus)) result.status = WEXITSTATUS(waitStatus);
        if (WIFSIGNALED(waitStatus)) result.signal = WTERMSIG(waitStatus);
    }
    return result;
}

RunResult runTovix(std::vector<std::string> args, std::string workingDir) {
    RunOptions options;
    options.workingDir = std::move(workingDir);
    return runTovix(std::move(args), options);
}

RunResult runTovix(std::vector<std::string> args, const RunOptions& options) {
    return runProgram(TOVIX_BINARY, args, options);
}

// Compares the link targets in /proc/PID/fd with the directory's path. For /tmp/a, an open
// /tmp/a/x counts but /tmp/a/b/x does not, nor does the file named `except`. A directory or
// process that cannot be looked up gives false.
bool holdsNewFileIn(pid_t pid, const std::string& dir, const std::string& except) {
    char real[PATH_MAX];
    // The links in /proc show resolved paths, so a `dir` reached through a symbolic link would
    // match nothing unless resolved first.
    if (realpath(dir.c_str(), real) == nullptr) return false;
    const std::string prefix = std::string(real) + "/";
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = opendir(fds.c_str());
    if (listing == nullptr) return false;
    bool found = false;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        char target[PATH_MAX];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        // A descriptor may have been closed since readdir listed it; it is passed over.
        if (n <= 0) continue;
        const std::string file(target, static_cast<size_t>(n));
        if (file.rfind(prefix, 0) == 0 && file.find('/', prefix.size()) == std::string::npos &&
            file != prefix + except) {
            found = true;
            break;
        }
    }
    closedir(listing);
    return found;
}
