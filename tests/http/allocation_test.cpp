// The request path of a connection allocates nothing once its buffers have grown: reading the
// head, routing, the handler's field and body, framing the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/http/request_reader.hpp"
#include "platform/http/response.hpp"
#include "platform/http/router.hpp"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The counting operator new above takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// One request through the layers, as the server runs it with its reused objects.
bool serveOnce(const std::string& bytes, http::Request& r, http::ResponseWriter& w, http::WireAnswer& out) {
    http::ReadResult read = http::readRequestHead(bytes, r);
    if (read.status != http::ReadStatus::complete) return false;
    w.reset();
    if (http::routeRequest(r, w)) {
        w.setHeader("Content-Type", "text/plain; charset=utf-8");
        w.write(std::string_view("Anek 17\n\nsome text that is longer than a short string\n"));
    }
    http::frameAnswer(w, r, false, "Sun, 06 Nov 1994 08:49:37 GMT", out);
    return true;
}

TEST(RequestPath, NoAllocationsOnceWarm) {
    const std::string heads[] = {
        "GET /17 HTTP/1.1\r\nHost: 127.0.0.1:9999\r\nUser-Agent: curl/8.5.0\r\nAccept: */*\r\n\r\n",
        "GET /%31%37/with/a/longer/path?and=query HTTP/1.1\r\nHost: h\r\nUser-Agent: Mozilla/5.0\r\n"
        "Accept-Language: en\r\nConnection: keep-alive\r\n\r\n",
        "HEAD /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "GET //17 HTTP/1.1\r\nHost: h\r\n\r\n",
    };
    http::Request r;
    http::ResponseWriter w;
    http::WireAnswer out;
    // Warm up with every kind of answer, so that each reused string has grown once.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& head : heads) ASSERT_TRUE(serveOnce(head, r, w, out));
    }
    for (const std::string& head : heads) {
        if (head.find("//17") != std::string::npos) continue;  // a redirect builds its Location
        SCOPED_TRACE(head);
        const long before = allocations.load();
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(serveOnce(head, r, w, out));
        EXPECT_EQ(allocations.load() - before, 0);
    }
}

}  // namespace
