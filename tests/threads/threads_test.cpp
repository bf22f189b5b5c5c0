#include "platform/threads.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

TEST(UsableCPUs, FollowsTheAffinityMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const size_t all = usableCPUs();
    EXPECT_EQ(all, static_cast<size_t>(CPU_COUNT(&saved)));
    // Restricted to one CPU (on a thread of its own, so the rest of the suite keeps its mask).
    size_t one = 0;
    std::thread([&] {
        cpu_set_t single;
        CPU_ZERO(&single);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved)) {
                CPU_SET(cpu, &single);
                break;
            }
        }
        sched_setaffinity(0, sizeof single, &single);
        one = usableCPUs();
    }).join();
    EXPECT_EQ(one, 1u);
}

TEST(RunTasks, EveryTaskRunsOnceWithTaskZeroOnTheCaller) {
    for (size_t count : {0u, 1u, 2u, 7u}) {
        std::vector<std::atomic<int>> runs(count);
        std::thread::id zeroOn;
        runTasks(count, [&](size_t k) {
            runs[k]++;
            if (k == 0) zeroOn = std::this_thread::get_id();
        });
        for (size_t k = 0; k < count; ++k) EXPECT_EQ(runs[k].load(), 1) << "count " << count << " task " << k;
        if (count > 0) {
            EXPECT_EQ(zeroOn, std::this_thread::get_id());
        }
    }
}

// The helpers start each on a CPU of its own, away from the caller's, and then have the caller's
// whole affinity mask again (on a thread of its own limited to a few CPUs, so that the rest of
// the suite keeps its mask). Once the mask is whole again the scheduler may move a helper before
// its task looks where it runs, as it does under load: a few rounds of sixty may find the two
// helpers on one CPU; helpers started on one CPU share it in nearly every round, and helpers
// placed at random in a third of them.
TEST(RunTasks, HelpersStartSpreadOverTheCallersCPUsAndKeepItsMask) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (CPU_COUNT(&saved) < 3) GTEST_SKIP() << "fewer than 3 CPUs";
    cpu_set_t three;
    CPU_ZERO(&three);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &three);
            ++taken;
        }
    }
    std::vector<int> startedOn(3, -1);
    std::vector<char> sameMask(3, 0);
    std::thread([&] {
        ASSERT_EQ(sched_setaffinity(0, sizeof three, &three), 0);
        int shared = 0;
        for (int round = 0; round < 60; ++round) {
            runTasks(3, [&](size_t k) {
                startedOn[k] = sched_getcpu();
                cpu_set_t mask;
                sameMask[k] = sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_EQUAL(&mask, &three);
            });
            shared += startedOn[1] == startedOn[2];
            EXPECT_TRUE(CPU_ISSET(startedOn[1], &three) && CPU_ISSET(startedOn[2], &three));
            EXPECT_TRUE(sameMask[1] && sameMask[2]) << "a helper kept a narrower mask";
        }
        EXPECT_LE(shared, 6) << "rounds of 60 whose two helpers started on one CPU";
    }).join();
}

TEST(RunTasks, TasksRunHereWhenNoHelperCanStart) {
    // A process that may start no further thread: every task still runs, all on this thread.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root is exempt from the thread limit; the limit binds once the child is another user.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        rlimit none{0, 0};
        setrlimit(RLIMIT_NPROC, &none);
        std::set<std::thread::id> threads;
        std::mutex mutex;
        int ran = 0;
        runTasks(4, [&](size_t) {
            std::lock_guard<std::mutex> lock(mutex);
            threads.insert(std::this_thread::get_id());
            ++ran;
        });
        _exit(ran == 4 && threads.size() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RunTasks, AnExceptionOfAnyTaskIsThrownHereOnceAllHaveEnded) {
    // Thrown by a helper, by the calling thread's own task, or by all: the first caught is
    // thrown to the caller, and only after every other task has run to its end.
    for (const size_t failing : {size_t{0}, size_t{3}, size_t{99}}) {
        SCOPED_TRACE(failing);
        std::atomic<int> finished{0};
        auto run = [&] {
            runTasks(6, [&](size_t k) {
                if (failing == 99 || k == failing) throw std::bad_alloc();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ++finished;
            });
        };
        EXPECT_THROW(run(), std::bad_alloc);
        EXPECT_EQ(finished.load(), failing == 99 ? 0 : 5);
    }
}
