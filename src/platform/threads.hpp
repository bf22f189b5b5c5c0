#pragma once
// Helper threads for work that splits into independent tasks.
#include <cstddef>
#include <functional>
#include <optional>

// The number of CPUs this process may run on (its affinity mask), at least 1.
size_t usableCPUs();

// The number of workers a server should run: the usable CPUs, or fewer when the process's
// control group has a CPU quota (rounded up), at least 1.
size_t workerCount();

// The same from given figures: `usable` CPUs and an optional quota in whole CPUs.
size_t workersFor(size_t usable, std::optional<size_t> quotaCPUs);

// Runs task(0) .. task(count - 1) and returns when all have ended. Task 0 runs on the calling
// thread, every other task on a helper thread of its own, started on the CPUs of the caller's
// affinity mask in turn from the one after the caller's (then free to move within that mask); a
// task whose helper cannot be started (the system refuses a thread) runs on the calling thread
// after task 0, so the work is always done, only with fewer threads. An exception of a task is
// thrown here once all have ended.
void runTasks(size_t count, const std::function<void(size_t)>& task);
