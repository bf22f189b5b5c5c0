#pragma once
// The process's own figures as the kernel reports them under /proc: CPU time, memory,
// descriptors, start time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace metrics {

struct ProcessFigures {
    double cpuSeconds = 0;       // user and system time of all threads
    uint64_t residentBytes = 0;  // resident set size
    uint64_t virtualBytes = 0;   // virtual memory size
    uint64_t openDescriptors = 0;
    uint64_t maxDescriptors = 0;  // the soft limit; 0 when unlimited
    double startTimeSeconds = 0;  // since 1970
};

// The fields of /proc/self/stat that the figures take.
struct ProcessStat {
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
    uint64_t startTicks = 0;  // after boot
    uint64_t virtualBytes = 0;
    uint64_t residentPages = 0;
};

// Parses the text of /proc/PID/stat (the command name in parentheses may hold blanks and
// parentheses of its own). Nullopt when the text has fewer fields or a field is no number.
std::optional<ProcessStat> parseProcessStat(std::string_view text);

// The boot time ("btime" line, seconds since 1970) from the text of /proc/stat, or nullopt.
std::optional<uint64_t> parseBootTime(std::string_view text);

// Descriptors the process has open (the entries of /proc/self/fd, without the one that reads it).
size_t countOpenDescriptors();

// The figures of the calling process, or nullopt when /proc/self/stat cannot be read.
std::optional<ProcessFigures> readProcessFigures();

}  // namespace metrics
