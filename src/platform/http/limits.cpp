/*
 * Works out the server's limits from environment variables and the machine's memory. readLimits
 * fills in the defaults first, among them a budget computed from physical memory and the control
 * group's limit, and then lets each variable that parses replace its own default. A value that
 * does not parse is no error to the caller: the default stays and a line for the operator goes
 * into `complaints`. The variables are reached through the `lookup` function pointer, so callers
 * decide where the text comes from; environmentValue has the signature for it.
 */
#include "platform/http/limits.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/cgroup.hpp"
#include "platform/text.hpp"

namespace http {

namespace {

// Longest time-out accepted: a day.
constexpr uint64_t maxTimeoutSeconds = 86400;

// The line for a value that is ignored: "http: ignoring NAME="VALUE" (EXPECTED expected; keeping
// KEPT)".
void ignoreValue(std::vector<std::string>& complaints, const char* name, const std::string& value,
                 const char* expected, const std::string& kept) {
    complaints.push_back("http: ignoring " + std::string(name) + "=\"" + value + "\" (" + expected +
                         " expected; keeping " + kept + ")");
}

}  // namespace

uint64_t memoryBudgetFor(uint64_t physical, std::optional<uint64_t> groupLimit) {
    constexpr uint64_t least = 64ull << 20;
    // With 16 GiB and no group limit this gives 2 GiB. A group limit of 100 MiB gives 12.5 MiB,
    // raised to 64 MiB here and then cut to 50 MiB below, so the cap wins over the floor. The 1 in
    // the return keeps a tiny limit from yielding 0, which ServerLimits uses for a budget not yet
    // chosen.
    const uint64_t budget = std::max(withinLimit(physical, groupLimit) / 8, least);
    // However small the group's limit, half of it stays for everything else.
    if (groupLimit) return std::max<uint64_t>(1, std::min(budget, *groupLimit / 2));
    return budget;
}

uint64_t defaultMemoryBudget() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it cannot tell; cast to unsigned, that would become an enormous
    // size, so 0 stands for unknown instead.
    const uint64_t physical =
        pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize) : 0;
    return memoryBudgetFor(physical, readCgroupLimits("/").memoryBytes);
}

std::optional<uint64_t> parseByteCount(std::string_view text) {
    uint64_t multiple = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k':
            case 'K': multiple = 1ull << 10; break;
            case 'm':
            case 'M': multiple = 1ull << 20; break;
            case 'g':
            case 'G': multiple = 1ull << 30; break;
            default: break;
        }
        // Only a recognised unit is cut off: "64M" leaves "64", while "64MB" goes to parseDigits
        // whole.
        if (multiple != 1) text.remove_suffix(1);
    }
    const std::optional<uint64_t> count = parseDigits(text);
    // Dividing first finds the overflow before it happens: with G the largest count is
    // 17179869183, as 17179869184 times 2^30 is 2^64 and would wrap to 0.
    if (!count || *count == 0 || *count > UINT64_MAX / multiple) return std::nullopt;
    return *count * multiple;
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

ServerLimits readLimits(std::optional<std::string> (*lookup)(const char* name),
                        std::vector<std::string>& complaints) {
    ServerLimits limits;
    limits.memoryBudget = defaultMemoryBudget();
    // `into` still holds the default when a value is refused, so the complaint can quote it as the
    // value kept. 0 is refused here, unlike for the reserve below.
    auto seconds = [&](const char* name, std::chrono::seconds& into) {
        const std::optional<std::string> text = lookup(name);
        if (!text) return;
        const std::optional<uint64_t> value = parseDigits(*text);
        if (!value || *value == 0 || *value > maxTimeoutSeconds) {
            ignoreValue(complaints, name, *text, "whole seconds from 1 to 86400",
                        std::to_string(into.count()));
            return;
        }
        into = std::chrono::seconds(static_cast<int64_t>(*value));
    };
    seconds("TOVIX_HEADER_TIMEOUT", limits.headerTimeout);
    seconds("TOVIX_SEND_TIMEOUT", limits.sendTimeout);
    if (const std::optional<std::string> text = lookup("TOVIX_CONNECTION_RESERVE")) {
        if (const std::optional<uint64_t> value = parseDigits(*text)) {
            limits.connectionReserve = *value;
        } else {
            ignoreValue(complaints, "TOVIX_CONNECTION_RESERVE", *text, "a count",
                        std::to_string(limits.connectionReserve));
        }
    }
    if (const std::optional<std::string> text = lookup("TOVIX_MEMORY_BUDGET")) {
        if (const std::optional<uint64_t> value = parseByteCount(*text)) {
            limits.memoryBudget = *value;
        } else {
            ignoreValue(complaints, "TOVIX_MEMORY_BUDGET", *text, "bytes with an optional K, M or G",
                        std::to_string(limits.memoryBudget));
        }
    }
    return limits;
}

namespace {

// A setting of seconds (with an optional fraction, from 0 to 86400) named `name`; unset, or
// invalid with a line added to `complaints`, `fallback`.
std::chrono::milliseconds readSecondsSetting(std::optional<std::string> (*lookup)(const char* name),
                                             const char* name, std::chrono::milliseconds fallback,
                                             std::vector<std::string>& complaints) {
    const std::optional<std::string> text = lookup(name);
    if (!text) return fallback;
    if (const std::optional<std::chrono::milliseconds> seconds = parseSeconds(*text)) return *seconds;
    // The fallback is quoted in whole seconds, so 10000 ms reads as 10.
    ignoreValue(complaints, name, *text, "seconds from 0 to 86400",
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(fallback).count()));
    return fallback;
}

}  // namespace

std::chrono::milliseconds readStopTimeout(std::optional<std::string> (*lookup)(const char* name),
                                          std::vector<std::string>& complaints) {
    return readSecondsSetting(lookup, "TOVIX_STOP_TIMEOUT", defaultStopTimeout, complaints);
}

std::chrono::milliseconds readStopDelay(std::optional<std::string> (*lookup)(const char* name),
                                        std::vector<std::string>& complaints) {
    return readSecondsSetting(lookup, "TOVIX_STOP_DELAY", std::chrono::milliseconds{0}, complaints);
}

}  // namespace http
