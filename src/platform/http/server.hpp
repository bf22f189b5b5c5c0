#pragma once
// The HTTP/1.x server on Asio: one io_context per worker thread, one coroutine per connection.
#include <cstdint>

#include "platform/error.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace http {

using Handler = void (*)(ResponseWriter& w, const Request& r);

// Listens on every local address at `port` (IPv6 dual-stack where the system has it, IPv4
// otherwise) and serves every routed request with `handler`. Runs as many workers as CPUs the
// process may use. Returns only when listening fails or accepting stops for good, with the
// system's error text.
Error serve(int64_t port, Handler handler);

}  // namespace http
