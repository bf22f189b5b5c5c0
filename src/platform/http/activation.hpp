#pragma once
// Listening sockets handed over by a service manager (socket activation): the manager opens
// them, passes them as descriptors 3, 4, ... and names them in LISTEN_PID and LISTEN_FDS.
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/error.hpp"

namespace http {

// The first descriptor of the handed-over sockets.
constexpr int firstActivatedDescriptor = 3;

// How many sockets the variables `listenPID` and `listenFDs` (either may be null) hand to the
// process `self`: 0 when they are absent, meant for another process, or hand none. An error
// when they are meant for `self` but malformed.
Result<int> activatedCount(const char* listenPID, const char* listenFDs, pid_t self);

// No error when `fd` is a listening TCP socket (IPv4 or IPv6); otherwise the reason.
MaybeError checkListeningSocket(int fd);

// The port to announce: that of the first socket handed to this process, when it was handed
// listening TCP sockets (they are not taken), else `fallback`.
int64_t announcedPort(int64_t fallback);

// Takes the sockets handed to this process: their descriptors, none when the process was not
// activated. Once taken, LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the
// environment and the descriptors are closed on exec. An error names the faulty variable or
// descriptor.
Result<std::vector<int>> takeActivatedSockets();

}  // namespace http
