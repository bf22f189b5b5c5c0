// Stop signals: one thread waits for them with sigwait, so nothing runs in a signal handler.
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace {

sigset_t setOf(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    return set;
}

}  // namespace

void watchStopSignals(std::initializer_list<int> signals, void (*onFirst)(int signal)) {
    const sigset_t set = setOf(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, onFirst] {
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {}
        onFirst(signal);
        while (sigwait(&set, &signal) != 0) {}
        endBySignal(signal);
    }).detach();
}

void endBySignal(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Raised for this thread alone (the watching thread must not take it), while still
    // blocked here, then let through.
    ::raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // A signal that does not end the process by default still ends it.
    _exit(128 + signal);
}
