// Stop signals: the duration syntax of the stop timeout, and ending the process by a signal
// that it had blocked and even ignored.
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(StopSignals, SecondsSyntax) {
    struct Case {
        const char* text;
        std::optional<long long> millis;  // nullopt: invalid
    };
    const std::vector<Case> cases = {
        {"10", 10000},   {"0", 0},      {"2.5", 2500},
        {"0.25", 250},   {"007", 7000}, {".5", 500},
        {"3.", 3000},    {"0.0019", 1}, {"86400", 86400000},
        {"", {}},        {".", {}},     {"-1", {}},
        {"+1", {}},      {"1e3", {}},   {" 1", {}},
        {"1 ", {}},      {"1.2.3", {}}, {"10s", {}},
        {"86400.5", {}}, {"86401", {}}, {"99999999999999999999", {}},
        {"abc", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::chrono::milliseconds> result = parseSeconds(c.text);
        ASSERT_EQ(result.has_value(), c.millis.has_value());
        if (c.millis) {
            EXPECT_EQ(result->count(), *c.millis);
        }
    }
}

TEST(StopSignals, EndBySignalEndsAsTheUncaughtSignalWould) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // As a stopping process has it: blocked in every thread, with some other disposition.
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, number);
            pthread_sigmask(SIG_BLOCK, &set, nullptr);
            signal(number, SIG_IGN);
            endBySignal(number);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), number);
    }
}

}  // namespace
