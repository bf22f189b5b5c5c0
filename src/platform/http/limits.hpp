#pragma once
// The server's protections against clients that hold on to its resources, with the operator's
// settings from the environment.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ServerLimits {
    // A request head must be complete this long after its first byte; a body being dropped may
    // pause this long.
    std::chrono::seconds headerTimeout{60};
    // An answer that the client does not take for this long is given up.
    std::chrono::seconds sendTimeout{60};
    // Descriptors kept free for new clients: closer to the limit, idle connections are closed.
    uint64_t connectionReserve = 128;
    // Bytes that unfinished heads and unsent answers may hold together (0: not yet chosen).
    uint64_t memoryBudget = 0;
    // Past its first `rateGrace`, a head or a body being dropped must have come at
    // `leastInputRate` bytes per second on average, and an answer must have been taken at
    // `leastSendRate`; a connection slower than that is closed. The time-outs above stay outer
    // bounds.
    std::chrono::seconds rateGrace{10};
    uint64_t leastInputRate = 500;
    uint64_t leastSendRate = 1024;
};

// One eighth of the smaller of the machine's physical memory and the memory limit of the
// process's control group, at least 64 MiB, but never more than half the group's limit.
uint64_t defaultMemoryBudget();

// The same from given figures: `physical` bytes (0 when unknown) and the group's limit.
uint64_t memoryBudgetFor(uint64_t physical, std::optional<uint64_t> groupLimit);

// The limits from TOVIX_HEADER_TIMEOUT and TOVIX_SEND_TIMEOUT (whole seconds, 1 or more),
// TOVIX_CONNECTION_RESERVE (a count, 0 or more) and TOVIX_MEMORY_BUDGET (bytes, 1 or more, with
// an optional K, M or G for binary multiples); unset variables keep the defaults. `lookup` gives
// a variable's value or nullopt. Each invalid value keeps its default and adds a line to
// `complaints` that names it.
ServerLimits readLimits(std::optional<std::string> (*lookup)(const char* name),
                        std::vector<std::string>& complaints);

// How long a stop may take when TOVIX_STOP_TIMEOUT does not say.
inline constexpr std::chrono::milliseconds defaultStopTimeout{10000};

// The stop's time-out from TOVIX_STOP_TIMEOUT (seconds with an optional fraction, from 0 to
// 86400); unset, or invalid with a line added to `complaints` as readLimits adds, the default.
std::chrono::milliseconds readStopTimeout(std::optional<std::string> (*lookup)(const char* name),
                                          std::vector<std::string>& complaints);

// How long a stop goes on accepting and answering, every answer closing its connection, before
// it stops accepting: TOVIX_STOP_DELAY, read as readStopTimeout reads its setting; default 0.
std::chrono::milliseconds readStopDelay(std::optional<std::string> (*lookup)(const char* name),
                                        std::vector<std::string>& complaints);

// The value of an environment variable, or nullopt.
std::optional<std::string> environmentValue(const char* name);

// "64M" -> 67108864. Nullopt for anything but decimal digits with at most one K, M or G
// (either case) behind them, for 0 and for values beyond 64 bits.
std::optional<uint64_t> parseByteCount(std::string_view text);

}  // namespace http
