/*
 * Reads the soft and hard limits once, then calls setrlimit at most twice: first with the hard
 * limit, then with the number read from /proc/sys/fs/nr_open.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cstdio>

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0 || limit.rlim_max != RLIM_INFINITY) return;
    // An unlimited hard limit still stops at the kernel's per-process maximum.
    if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long long most = 0;
        // The comparison with the old soft limit keeps the second attempt from lowering it.
        if (std::fscanf(file, "%llu", &most) == 1 && most > soft) {
            limit.rlim_cur = static_cast<rlim_t>(most);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::fclose(file);
    }
}
