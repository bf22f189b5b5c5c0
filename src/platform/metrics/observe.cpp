/*
 * Turns each framed answer or rejection into counts and, when a log is set, one access log entry.
 * Counting comes first and does not depend on the log; the work of building the entry is skipped
 * when there is none. Both paths end in the same logging step, which fills the entry from the
 * request, if one was parsed, and from the facts about the connection. The observer's request line
 * and client text are reused from call to call, so calls on one observer must not overlap.
 */
#include "platform/metrics/observe.hpp"

#include <cstring>

namespace metrics {
namespace {

// Whether `a` and `b` are the same address (the ports may differ).
bool sameAddress(const sockaddr_in6& a, const sockaddr* b) {
    // The family is compared first because it decides how the bytes after it are read; past this
    // line both sides have the same one.
    if (a.sin6_family != b->sa_family) return false;
    if (b->sa_family == AF_INET6) {
        return std::memcmp(&a.sin6_addr, &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr,
                           sizeof a.sin6_addr) == 0;
    }
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
}

// The client's address as the log writes it, formatted again only for another address.
std::string_view clientText(WorkerObserver& w, const sockaddr* peer) {
    // An empty text means nothing has been formatted yet, so the zeroed lastPeer is not compared
    // with a real address.
    if (w.lastClient[0] == '\0' || !sameAddress(w.lastPeer, peer)) {
        // Cleared first because an IPv4 address fills only the front of the larger sockaddr_in6,
        // and bytes of an earlier IPv6 client would stay behind it.
        w.lastPeer = {};
        std::memcpy(&w.lastPeer, peer,
                    peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
        formatClientAddress(*peer, w.lastClient);
    }
    return w.lastClient;
}

// Lines of the log, with the body's bytes: the head and the chunk framing are not the body.
void logAnswer(WorkerObserver& w, const http::Request* request, std::string_view requestLine, int status,
               uint64_t bodyBytes, const AnswerFacts& facts) {
    AccessEntry entry;
    if (facts.peer != nullptr) entry.client = clientText(w, facts.peer);
    entry.requestLine = requestLine;
    entry.status = status;
    entry.bodyBytes = bodyBytes;
    if (request != nullptr) {
        entry.referer = request->field("Referer");
        entry.userAgent = request->field("User-Agent");
    }
    entry.taken = std::chrono::steady_clock::now() - facts.started;
    w.log->append(w.logWriter, entry);
}

}  // namespace

int answerStatus(std::string_view answer) {
    // "HTTP/1.1 " and three digits.
    if (answer.size() < 12 || answer.substr(0, 5) != "HTTP/") return 0;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (answer[i] < '0' || answer[i] > '9') return 0;
        status = status * 10 + (answer[i] - '0');
    }
    return status;
}

void observeAnswer(WorkerObserver& w, const http::Request& request, bool handled, int status,
                   const http::WireAnswer& answer, const AnswerFacts& facts) {
    // The handler's kind is taken even when the log is off, and only for a handled request, since
    // a router's answer has set none.
    const AnswerKind kind = handled         ? takeHandlerAnswer()
                            : status == 301 ? AnswerKind::redirect
                                            : AnswerKind::other;
    w.counters.noteAnswer(kind, status, answer.head.size() + answer.body.size() + answer.tail.size());
    if (w.log == nullptr) return;
    std::string& line = w.requestLine;
    line.assign(request.method);
    line.push_back(' ');
    line.append(request.target);
    line.append(request.minorVersion == 0 ? " HTTP/1.0" : " HTTP/1.1");
    logAnswer(w, &request, line, status, answer.body.size(), facts);
}

void observeRejection(WorkerObserver& w, std::string_view answer, std::string_view input,
                      const AnswerFacts& facts) {
    const int status = answerStatus(answer);
    w.counters.noteRejection(status, answer.size());
    if (w.log == nullptr) return;
    // Without a line feed, find gives npos and substr keeps the whole input, so a request line cut
    // short is still logged.
    std::string_view line = input.substr(0, input.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The body starts four bytes after the blank line's start: in an answer of 120 bytes with it
    // at 96, the body is 20 bytes.
    const size_t bodyAt = answer.find("\r\n\r\n");
    logAnswer(w, nullptr, line, status, bodyAt == std::string_view::npos ? 0 : answer.size() - bodyAt - 4,
              facts);
}

}  // namespace metrics
