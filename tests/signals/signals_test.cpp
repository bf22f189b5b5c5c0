// Stop signals: ending the process by a signal that it had blocked and even ignored.
#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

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
