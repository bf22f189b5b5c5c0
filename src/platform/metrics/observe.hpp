#pragma once
// What a worker does for its operator with each answer: count it, and log it when the access
// log is on. Called where the server has framed an answer or a rejection.
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/metrics/access_log.hpp"
#include "platform/metrics/counters.hpp"

namespace metrics {

// One worker's counts and its part of the access log.
struct WorkerObserver {
    WorkerCounters counters;
    AccessLog* log = nullptr;  // none: no access log
    size_t logWriter = 0;      // the worker's buffer in the log
    std::string requestLine;   // scratch for the logged request line
    // The client of the last line and its address as text, so that the requests of one client
    // format it once.
    sockaddr_in6 lastPeer{};
    char lastClient[INET6_ADDRSTRLEN] = {};
};

// What the log needs to know of an answer besides the request.
struct AnswerFacts {
    const sockaddr* peer = nullptr;                 // the client (IPv4 or IPv6); nullptr: unknown
    std::chrono::steady_clock::time_point started;  // the request's first byte came
};

// Counts the answer `answer` (status `status`) to `request`, and logs it. `handled`: the request
// reached the handler, which said its kind of answer (taken here); otherwise the router answered
// (301: a redirect, else other).
void observeAnswer(WorkerObserver& w, const http::Request& request, bool handled, int status,
                   const http::WireAnswer& answer, const AnswerFacts& facts);

// Counts the server's own answer `answer` to a request it could not read, and logs it with the
// first line of `input` (the bytes it came in) as the request line.
void observeRejection(WorkerObserver& w, std::string_view answer, std::string_view input,
                      const AnswerFacts& facts);

// The status of an answer's status line ("HTTP/1.1 400 ..."), 0 when it has none.
int answerStatus(std::string_view answer);

}  // namespace metrics
