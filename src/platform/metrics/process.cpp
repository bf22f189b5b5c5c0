/*
 * Reads text from /proc and turns it into the process's figures. The parsers work on text alone
 * and touch no file, while readProcessFigures fetches the text, calls them and converts ticks and
 * pages into seconds and bytes. Failing to read or parse the process's own stat gives no figures
 * at all; a failure in the descriptor count, the limit or the boot time only leaves that figure at
 * 0.
 */
#include "platform/metrics/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace metrics {
namespace {

// The whole text of a file under /proc (whose size the kernel reports as 0), or nullopt.
std::optional<std::string> readProcFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        // Reads until read returns 0, as no size is known beforehand; an interrupted read is
        // repeated, and after any other error the partial text is thrown away.
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
}

// The whole text must be the number: "12x", "-1" and a value beyond 64 bits all fail.
bool parseNumber(std::string_view text, uint64_t& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// The next blank-separated field of `text` from `at`, moving `at` behind it.
std::string_view nextField(std::string_view text, size_t& at) {
    while (at < text.size() && text[at] == ' ') ++at;
    // A line feed ends a field but is not skipped as a blank, so at the end of the line the result
    // is empty, which the caller takes as a missing field.
    const size_t start = at;
    while (at < text.size() && text[at] != ' ' && text[at] != '\n') ++at;
    return text.substr(start, at - start);
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
    // "pid (comm) state ppid ...": the name ends at the last ')'. Fields are numbered from 1 as in
    // proc(5): state is 3, utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    size_t at = close + 1;
    ProcessStat stat;
    // Each field is stepped over in order to keep the count right, but only the five wanted are
    // parsed; others may be letters or negative numbers.
    for (int field = 3; field <= 24; ++field) {
        const std::string_view value = nextField(text, at);
        if (value.empty()) return std::nullopt;
        uint64_t* into = nullptr;
        switch (field) {
            case 14: into = &stat.userTicks; break;
            case 15: into = &stat.systemTicks; break;
            case 22: into = &stat.startTicks; break;
            case 23: into = &stat.virtualBytes; break;
            case 24: into = &stat.residentPages; break;
            default: break;
        }
        if (into != nullptr && !parseNumber(value, *into)) return std::nullopt;
    }
    return stat;
}

std::optional<uint64_t> parseBootTime(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        if (line.substr(0, 6) == "btime ") {
            uint64_t seconds = 0;
            if (parseNumber(line.substr(6), seconds)) return seconds;
            return std::nullopt;
        }
        // For a last line without a line feed this moves past the end of the text, which ends the
        // loop.
        at = end + 1;
    }
    return std::nullopt;
}

size_t countOpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;  // without the directory's own
}

std::optional<ProcessFigures> readProcessFigures() {
    const std::optional<std::string> text = readProcFile("/proc/self/stat");
    if (!text) return std::nullopt;
    const std::optional<ProcessStat> stat = parseProcessStat(*text);
    if (!stat) return std::nullopt;
    // The kernel gives CPU and start times in clock ticks and resident memory in pages; both units
    // are asked for at run time, and the ticks must not be 0 as they are divided by.
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || pageSize <= 0) return std::nullopt;
    ProcessFigures figures;
    // With 250 user and 50 system ticks at 100 ticks a second this is 3 seconds.
    figures.cpuSeconds =
        static_cast<double>(stat->userTicks + stat->systemTicks) / static_cast<double>(ticks);
    figures.residentBytes = stat->residentPages * static_cast<uint64_t>(pageSize);
    figures.virtualBytes = stat->virtualBytes;
    // Both stat reads close their file before returning, so neither is counted here.
    figures.openDescriptors = countOpenDescriptors();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        figures.maxDescriptors = static_cast<uint64_t>(limit.rlim_cur);
    }
    // The start is known only relative to boot: a boot time of 1000 and 250 start ticks at 100 a
    // second give 1002.5. Without a boot time it stays 0.
    if (const std::optional<std::string> system = readProcFile("/proc/stat")) {
        if (const std::optional<uint64_t> boot = parseBootTime(*system)) {
            figures.startTimeSeconds = static_cast<double>(*boot) +
                                       static_cast<double>(stat->startTicks) / static_cast<double>(ticks);
        }
    }
    return figures;
}

}  // namespace metrics
