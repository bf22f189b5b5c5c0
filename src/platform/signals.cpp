// Stop signals: one thread waits for them with sigwait, so nothing runs in a signal handler.
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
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

Result<std::chrono::milliseconds> parseSeconds(const char* name, const char* text) {
    using Out = Result<std::chrono::milliseconds>;
    const auto invalid = [&] {
        return Out::failure(Error{std::string(name) + "=\"" + text + "\": invalid duration"});
    };
    long long whole = 0;
    long long millis = 0;
    int fractionDigits = 0;
    bool digits = false;
    bool point = false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '.' && !point) {
            point = true;
            continue;
        }
        if (*c < '0' || *c > '9') return invalid();
        digits = true;
        if (!point) {
            whole = whole * 10 + (*c - '0');
            if (whole > 1000000) return invalid();
        } else if (fractionDigits < 3) {
            millis = millis * 10 + (*c - '0');
            ++fractionDigits;
        }
    }
    if (!digits) return invalid();
    for (; fractionDigits < 3; ++fractionDigits) millis *= 10;
    return Out::success(std::chrono::milliseconds(whole * 1000 + millis));
}
