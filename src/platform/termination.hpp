#pragma once
// Holding back the signals that end the process (hang-up, interrupt, termination) while work
// must not be cut off half-way.
#include <signal.h>

// The set of SIGHUP, SIGINT and SIGTERM.
sigset_t terminationSignals();

// Blocks the termination signals on the calling thread for one scope and restores the earlier
// mask when it ends; a signal that arrived meanwhile is delivered then.
class TerminationDeferred {
public:
    TerminationDeferred();
    ~TerminationDeferred();
    TerminationDeferred(const TerminationDeferred&) = delete;
    TerminationDeferred& operator=(const TerminationDeferred&) = delete;

private:
    sigset_t previous_{};
    bool active_ = false;
};
