#pragma once
#include <spawn.h>
// Running a program to completion with given arguments and standard input, capturing what it
// writes and how it ended, within a time limit.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/sanitizers.hpp"

struct RunResult {
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    int status = -1;        // exit status when the process exited, else -1
    int signal = 0;         // the signal that ended the process, else 0
    bool timedOut = false;  // the time limit passed and the process was killed
};

struct RunOptions {
    std::string workingDir;            // empty: the test's own working directory
    std::optional<std::string> input;  // standard input; absent: /dev/null
    std::chrono::milliseconds timeLimit = scaled(std::chrono::milliseconds(10000));
    bool closeStdout = false;  // standard output is a pipe with no reader
    bool closeStderr = false;  // standard error is a pipe with no reader
};

// Runs `path` with `args` (argv[0] is `path`), the test's environment, SIGPIPE at its default.
// Initialises `attributes` so that the child starts with SIGPIPE at its default and no signals
// blocked, whatever the test process has set for itself. Destroy them after posix_spawn.
void initChildAttributes(posix_spawnattr_t& attributes);

RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const RunOptions& options);

// Runs the tovix binary under test.
RunResult runTovix(std::vector<std::string> args, std::string workingDir = "");
RunResult runTovix(std::vector<std::string> args, const RunOptions& options);
