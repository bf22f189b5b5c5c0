#include "platform/threads.hpp"

#include "platform/cgroup.hpp"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

size_t usableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<size_t>(count) : 1;
}

size_t workersFor(size_t usable, std::optional<size_t> quotaCPUs) {
    return std::max<size_t>(1, withinLimit(usable, quotaCPUs));
}

size_t workerCount() { return workersFor(usableCPUs(), readCgroupLimits("/").cpus); }

void runTasks(size_t count, const std::function<void(size_t)>& task) {
    // A task that throws (running out of memory, say) must not end the process from a helper
    // thread: its exception is kept and thrown here once every task has ended.
    std::mutex failedMutex;
    std::exception_ptr failed;
    auto guarded = [&](size_t k) {
        try {
            task(k);
        } catch (...) {
            const std::lock_guard lock(failedMutex);
            if (!failed) failed = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    size_t started = 1;
    for (; started < count; ++started) {
        try {
            helpers.emplace_back(guarded, started);
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    if (count > 0) guarded(0);
    for (size_t k = started; k < count; ++k) guarded(k);
    for (std::thread& helper : helpers) helper.join();
    if (failed) std::rethrow_exception(failed);
}
