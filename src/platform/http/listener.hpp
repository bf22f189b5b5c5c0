#pragma once
// The server's listening sockets: its own on a port, or those it was handed, and accepting new
// connections from them. Internal to the server.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/worker.hpp"

namespace http {

// Gives every worker a listening socket of its own, all on `port` (0: one the system picks),
// IPv6 dual-stack where the system has it, IPv4 otherwise. The error names the address and the
// system's reason ("listen tcp :80: bind: permission denied").
std::optional<Error> listenOnPort(Server& server, int64_t port);

// Gives every worker a descriptor of its own of each handed listening socket, then closes the
// handed descriptors.
std::optional<Error> listenOnHanded(Server& server, const std::vector<int>& sockets);

// How many connections may be open before idle ones make room: the descriptor limit less the
// reserve and the descriptors open otherwise (SIZE_MAX without a limit).
size_t connectionCeiling(uint64_t reserve);

// Accepts the connections waiting on `listener`, up to a burst, each served by `worker` from
// then on. Out of descriptors, idle connections make room or accepting pauses; an error that
// accepting cannot outlive ends the server.
void acceptBurst(Worker& worker, Listener& listener);

// Listens again on the worker's sockets whose pause after an accept error is over.
void resumeListening(Worker& worker);

// Closes the worker's listening sockets: no more connections are accepted.
void closeListeners(Worker& worker);

}  // namespace http
