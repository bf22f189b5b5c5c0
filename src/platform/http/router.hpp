#pragma once
// The router in front of the handler: "*" targets, CONNECT, the clean form of the path.
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace http {

// True when the request goes on to the handler (the single route "/"); otherwise `w` holds the
// router's own answer (status, header fields, body) and the handler must not run.
bool routeRequest(const Request& request, ResponseWriter& w);

// The clean form of a path: single slashes, no "." segments, ".." resolved, a leading "/",
// a trailing "/" kept only when the path had one.
std::string cleanPath(std::string_view path);

}  // namespace http
