#pragma once
// Starting child processes for the tests, capturing what they write, and running a program to
// completion with given arguments and standard input, within a time limit.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizers.hpp"

struct RunResult {
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    int status = -1;        // exit status when the process exited, else -1
    int signal = 0;         // the signal that ended the process, else 0
    bool timedOut = false;  // the time limit passed and the process was killed
};

// A resource limit set in the child before it runs the program (soft and hard alike).
struct ChildLimit {
    int resource;  // RLIMIT_AS, RLIMIT_NOFILE, ...
    rlim_t value;
};

struct RunOptions {
    std::string workingDir;            // empty: the test's own working directory
    std::optional<std::string> input;  // standard input; absent: /dev/null
    std::chrono::milliseconds timeLimit = scaled(std::chrono::milliseconds(10000));
    bool closeStdout = false;          // standard output is a pipe with no reader
    bool closeStderr = false;          // standard error is a pipe with no reader
    std::vector<ChildLimit> limits{};  // resource limits of the process
};

// What a child starts with besides its arguments.
struct ChildSetup {
    static constexpr int closed = -2;               // for in, out, err: the descriptor closed
    int in = -1;                                    // standard input; -1: /dev/null
    int out = -1;                                   // standard output; -1: /dev/null
    int err = -1;                                   // standard error; -1: /dev/null
    int handed = -1;                                // descriptor 3; -1: none (closed)
    std::string workingDir;                         // empty: the test's own
    const std::vector<std::string>* env = nullptr;  // NAME=VALUE entries; nullptr: the test's
    std::vector<ChildLimit> limits{};               // set in the child before it runs the program
};

// Starts `argv` (argv[0] is the program's path) as `setup` says, with SIGPIPE, SIGHUP, SIGINT and
// SIGTERM at their defaults and no signal blocked, whatever the test process has set for itself.
// 0 with the child's id in `pid`, or the error number.
int spawnChild(const std::vector<std::string>& argv, const ChildSetup& setup, pid_t& pid);

// A child's standard output and error, read into strings by two threads of their own.
class CapturedOutput {
public:
    CapturedOutput();  // makes the two pipes; throws when it cannot
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // The write ends, for ChildSetup::out and ChildSetup::err.
    int out() const { return outWrite_; }
    int err() const { return errWrite_; }
    // Once the child is started (or has failed to start): closes the write ends here and reads.
    void start();
    // Waits until both streams have ended: the child, and whatever it started, are gone.
    void finish();
    std::string output() const;
    std::string errors() const;

private:
    void collect(int fd, std::string* sink);

    int outRead_ = -1, outWrite_ = -1, errRead_ = -1, errWrite_ = -1;
    mutable std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::thread outReader_;
    std::thread errReader_;
};

// Runs `path` with `args` (argv[0] is `path`) and the test's environment, as spawnChild starts it.
RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options);

// Runs the tovix binary under test.
RunResult runTovix(std::vector<std::string> args, std::string workingDir = "");
RunResult runTovix(std::vector<std::string> args, const RunOptions& options);

// Whether process `pid` holds a file open in the directory `dir` other than the one named
// `except` there: a file being made, named or not yet (an unnamed one shows as "#N (deleted)").
bool holdsNewFileIn(pid_t pid, const std::string& dir, const std::string& except);
