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

namespace {

// The CPUs of the calling thread's affinity mask, in order, beginning with the one after the CPU
// it runs on (its own last); empty when there is no choice.
std::vector<int> cpusAfterThisOne(cpu_set_t& allowed) {
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    const int here = ::sched_getcpu();
    const auto mine = std::find(cpus.begin(), cpus.end(), here);
    if (mine != cpus.end()) std::rotate(cpus.begin(), mine + 1, cpus.end());
    return cpus;
}

}  // namespace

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
    // Each helper starts on the next CPU after the caller's, and may then go anywhere the caller
    // may: a new thread is often put beside a busy one and waits there while another CPU idles.
    cpu_set_t allowed;
    const std::vector<int> cpus = count > 1 ? cpusAfterThisOne(allowed) : std::vector<int>{};
    auto spread = [&](size_t k) {
        if (!cpus.empty()) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[(k - 1) % cpus.size()], &one);
            if (::sched_setaffinity(0, sizeof one, &one) == 0)
                (void)::sched_setaffinity(0, sizeof allowed, &allowed);
        }
        guarded(k);
    };
    std::vector<std::thread> helpers;
    size_t started = 1;
    for (; started < count; ++started) {
        try {
            helpers.emplace_back(spread, started);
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
