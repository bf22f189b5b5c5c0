// Stop signals: one thread waits for them with sigwait, so nothing runs in a signal handler.
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <thread>

namespace {

sigset_t setOf(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : signals) sigaddset(&set, signal);
    return set;
}

}  // namespace

void watchStopSignals(std::initializer_list<int> signals, void (*onFirst)(int signal),
                      std::chrono::milliseconds mostWaited) {
    const sigset_t set = setOf(signals);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, onFirst, mostWaited] {
        int first = 0;
        while (sigwait(&set, &first) != 0) {}
        const auto deadline = std::chrono::steady_clock::now() + mostWaited;
        onFirst(first);
        // The stop may be held up by what no time-out of its own reaches (a standard output that
        // nobody reads, a worker stuck opening a file): this thread ends it all the same.
        for (;;) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) endBySignal(first);
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
            const timespec wait{static_cast<time_t>(seconds.count()),
                                static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
            const int second = sigtimedwait(&set, nullptr, &wait);
            if (second > 0) endBySignal(second);
        }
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
