#include "platform/cgroup.hpp"

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/text.hpp"

namespace {

// The first line of a small file, without its line end; nullopt when it cannot be read.
std::optional<std::string> firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// Quota over period, rounded up; nullopt for a missing or unlimited quota.
std::optional<size_t> quotaCPUs(std::optional<uint64_t> quota, std::optional<uint64_t> period) {
    if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
    const uint64_t cpus = (*quota + *period - 1) / *period;
    return static_cast<size_t>(cpus);
}

// One line of /proc/self/cgroup: "ID:CONTROLLERS:PATH", CONTROLLERS empty for version 2.
struct GroupLine {
    std::string controllers;
    std::string path;
};

std::vector<GroupLine> groupLines(const std::string& root) {
    std::vector<GroupLine> lines;
    std::ifstream in(root + "/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        lines.push_back({line.substr(first + 1, second - first - 1), line.substr(second + 1)});
    }
    return lines;
}

bool namesController(const std::string& controllers, std::string_view name) {
    std::istringstream list(controllers);
    std::string one;
    while (std::getline(list, one, ',')) {
        if (one == name) return true;
    }
    return false;
}

// The first line of FILE in the group's folder under `mount`, or, when that folder is not there
// (a container's mount shows its own group at the top), in the mount's top folder.
std::optional<std::string> groupFile(const std::string& mount, const std::string& path,
                                     const std::string& file) {
    if (std::optional<std::string> line = firstLine(mount + path + "/" + file)) return line;
    return firstLine(mount + "/" + file);
}

}  // namespace

CgroupLimits readCgroupLimits(const std::string& root) {
    CgroupLimits limits;
    const std::string mounts = root + "/sys/fs/cgroup";
    bool memoryV1 = false;
    bool cpuV1 = false;
    const std::vector<GroupLine> lines = groupLines(root);
    for (const GroupLine& line : lines) {
        if (namesController(line.controllers, "memory")) {
            memoryV1 = true;
            if (std::optional<std::string> text =
                    groupFile(mounts + "/memory", line.path, "memory.limit_in_bytes")) {
                limits.memoryBytes = parseDigits(*text);
            }
        }
        if (namesController(line.controllers, "cpu")) {
            cpuV1 = true;
            const std::optional<std::string> quota =
                groupFile(mounts + "/cpu", line.path, "cpu.cfs_quota_us");
            const std::optional<std::string> period =
                groupFile(mounts + "/cpu", line.path, "cpu.cfs_period_us");
            // An unlimited quota is -1, which parseDigits() refuses.
            if (quota && period) limits.cpus = quotaCPUs(parseDigits(*quota), parseDigits(*period));
        }
    }
    for (const GroupLine& line : lines) {
        if (!line.controllers.empty()) continue;
        if (!memoryV1) {
            // "max" when unlimited.
            if (std::optional<std::string> text = groupFile(mounts, line.path, "memory.max")) {
                limits.memoryBytes = parseDigits(*text);
            }
        }
        if (!cpuV1) {
            // "QUOTA PERIOD", QUOTA "max" when unlimited.
            if (std::optional<std::string> text = groupFile(mounts, line.path, "cpu.max")) {
                const size_t blank = text->find(' ');
                if (blank != std::string::npos) {
                    limits.cpus = quotaCPUs(parseDigits(std::string_view(*text).substr(0, blank)),
                                            parseDigits(std::string_view(*text).substr(blank + 1)));
                }
            }
        }
    }
    return limits;
}
