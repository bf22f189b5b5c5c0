#pragma once
// The limits a control group sets on this process: its memory limit and its CPU quota, read
// from the cgroup file system (version 2, or the memory and cpu controllers of version 1).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct CgroupLimits {
    // Bytes the group may use; nullopt when unlimited or unknown.
    std::optional<uint64_t> memoryBytes;
    // CPUs the group's quota allows per period, rounded up (at least 1); nullopt when unlimited
    // or unknown.
    std::optional<size_t> cpus;
};

// The limits of the process's own group, found under `root` ("/" for the running system; a
// folder with proc/self/cgroup and sys/fs/cgroup/... for a test). The group's path is taken from
// proc/self/cgroup; in a container whose cgroup mount shows its own group at the top, the
// mount's top folder is read instead. Files that are missing or unreadable give nullopt.
CgroupLimits readCgroupLimits(const std::string& root);

// The smaller of a value and an optional limit.
template <typename T>
T withinLimit(T value, const std::optional<T>& limit) {
    return limit && *limit < value ? *limit : value;
}
