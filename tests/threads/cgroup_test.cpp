/*
 * Checks how limits read from cgroup files become a worker count and a memory budget. A table of
 * layouts is written out one at a time below a temporary root, and the reader is pointed at that
 * root instead of the real file system. The other two tests pass numbers straight to the sizing
 * functions, so apart from the closing workerCount() checks they do not depend on the machine.
 */
#include "platform/cgroup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "platform/http/limits.hpp"
#include "platform/threads.hpp"
#include "support/server.hpp"

namespace {

// A cgroup file system as one layout shows it: files (path below the root, first line).
struct Layout {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // Empty means that no limit is expected to be found, which differs from a huge number that was
    // read.
    std::optional<uint64_t> memoryBytes;
    // A quota counts in whole CPUs, rounded up: 150000 of 100000 gives 2, and 50000 of 100000
    // gives 1, not 0.
    std::optional<size_t> cpus;
};

void writeTree(const TempDir& root, const Layout& layout) {
    for (const auto& [path, line] : layout.files) {
        const std::filesystem::path file = root.path() + "/" + path;
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the line is on disk before
        // the reader opens the file.
        std::ofstream(file) << line << "\n";
    }
}

// Must stay above the table: both are built at run time in the order they are defined, and the
// table copies this string. The last line has no newline because writeTree adds it.
const std::string v1Self =
    "12:memory:/user.slice/job\n"
    "4:cpu,cpuacct:/user.slice/job\n"
    "1:name=systemd:/user.slice/job\n"
    "0::/user.slice/job";

const std::vector<Layout> layouts = {
    {"v2 own group",
     {{"proc/self/cgroup", "0::/system.slice/tovix.service"},
      {"sys/fs/cgroup/system.slice/tovix.service/memory.max", "134217728"},
      {"sys/fs/cgroup/system.slice/tovix.service/cpu.max", "150000 100000"},
      // The top's files belong to another group and must not be read.
      {"sys/fs/cgroup/memory.max", "1048576"}},
     134217728,
     2},
    {"v2 unlimited",
     {{"proc/self/cgroup", "0::/a"},
      {"sys/fs/cgroup/a/memory.max", "max"},
      {"sys/fs/cgroup/a/cpu.max", "max 100000"}},
     std::nullopt,
     std::nullopt},
    {"v2 in a container: its own group at the mount's top",
     {{"proc/self/cgroup", "0::/machine.slice/libpod-1.scope"},
      {"sys/fs/cgroup/memory.max", "268435456"},
      {"sys/fs/cgroup/cpu.max", "100000 100000"}},
     268435456,
     1},
    {"v1 hybrid, limits in the memory and cpu controllers",
     {{"proc/self/cgroup", v1Self},
      {"sys/fs/cgroup/memory/user.slice/job/memory.limit_in_bytes", "536870912"},
      {"sys/fs/cgroup/cpu/user.slice/job/cpu.cfs_quota_us", "250000"},
      {"sys/fs/cgroup/cpu/user.slice/job/cpu.cfs_period_us", "100000"},
      // A version 2 tree beside them carries no controller.
      {"sys/fs/cgroup/user.slice/job/memory.max", "1"}},
     536870912,
     3},
    {"v1 unlimited",
     {{"proc/self/cgroup", v1Self},
      {"sys/fs/cgroup/memory/user.slice/job/memory.limit_in_bytes", "9223372036854771712"},
      {"sys/fs/cgroup/cpu/user.slice/job/cpu.cfs_quota_us", "-1"},
      {"sys/fs/cgroup/cpu/user.slice/job/cpu.cfs_period_us", "100000"}},
     9223372036854771712ull,
     std::nullopt},
    {"v1 in a container: the mounts show its own group",
     {{"proc/self/cgroup", "9:memory:/libpod_parent/libpod-1\n3:cpu,cpuacct:/libpod_parent/libpod-1"},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", "134217728"},
      {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000"},
      {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000"}},
     134217728,
     1},
    {"no cgroup file system", {{"proc/self/cgroup", "0::/"}}, std::nullopt, std::nullopt},
    {"no /proc", {}, std::nullopt, std::nullopt},
};

}  // namespace

TEST(CgroupLimits, ReadsTheOwnGroupOfEitherVersion) {
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        // A new root for each layout, so that files of the one before cannot answer for a missing
        // one.
        TempDir root;
        writeTree(root, layout);
        const CgroupLimits limits = readCgroupLimits(root.path());
        EXPECT_EQ(limits.memoryBytes, layout.memoryBytes);
        EXPECT_EQ(limits.cpus, layout.cpus);
    }
}

TEST(CgroupLimits, WorkersFollowTheQuotaBelowTheUsableCPUs) {
    EXPECT_EQ(workersFor(15, std::nullopt), 15u);
    EXPECT_EQ(workersFor(15, 1), 1u);
    EXPECT_EQ(workersFor(15, 3), 3u);
    EXPECT_EQ(workersFor(2, 8), 2u);
    // Even with no usable CPU counted, one worker remains.
    EXPECT_EQ(workersFor(0, std::nullopt), 1u);
    EXPECT_GE(workerCount(), 1u);
    EXPECT_LE(workerCount(), usableCPUs());
}

TEST(CgroupLimits, MemoryBudgetIsAnEighthButNeverMoreThanHalfTheGroupsLimit) {
    constexpr uint64_t MiB = 1ull << 20;
    const uint64_t host = 23ull << 30;
    EXPECT_EQ(http::memoryBudgetFor(host, std::nullopt), host / 8);
    EXPECT_EQ(http::memoryBudgetFor(host, 9223372036854771712ull), host / 8);  // v1's "unlimited"
    // The limit is below the host's memory, so the eighth is taken of the limit: 4096 / 8 = 512.
    EXPECT_EQ(http::memoryBudgetFor(host, 4096 * MiB), 512 * MiB);
    EXPECT_EQ(http::memoryBudgetFor(256 * MiB, 4096 * MiB), 64 * MiB);  // the floor
    EXPECT_EQ(http::memoryBudgetFor(host, 128 * MiB), 64 * MiB);
    // Half the limit wins over the floor of 64 MiB.
    EXPECT_EQ(http::memoryBudgetFor(host, 64 * MiB), 32 * MiB);
    EXPECT_EQ(http::memoryBudgetFor(0, std::nullopt), 64 * MiB);
    // Half of one byte rounds down to 0, yet the budget stays at least 1.
    EXPECT_EQ(http::memoryBudgetFor(0, 1), 1u);
}
