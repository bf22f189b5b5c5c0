/*
 * Blocks three signals through the calling thread's mask and puts the saved mask back on
 * destruction, so an inner scope leaves an outer one's blocking intact.
 */
#include "platform/termination.hpp"

#include <pthread.h>

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

TerminationDeferred::TerminationDeferred() {
    const sigset_t deferred = terminationSignals();
    active_ = ::pthread_sigmask(SIG_BLOCK, &deferred, &previous_) == 0;
}

TerminationDeferred::~TerminationDeferred() {
    if (active_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}
