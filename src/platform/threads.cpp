#include "platform/threads.hpp"

#include "platform/cgroup.hpp"

#include <sched.h>

#include <algorithm>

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
    std::vector<std::thread> helpers;
    size_t started = 1;
    for (; started < count; ++started) {
        try {
            helpers.emplace_back(task, started);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (count > 0) task(0);
    for (size_t k = started; k < count; ++k) task(k);
    for (std::thread& helper : helpers) helper.join();
}
