#include "platform/threads.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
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
