// Inputs the fuzzer found faults with, kept so that they stay fixed. The sanitizer builds
// (make test-asan) are where the original faults showed.
#include <gtest/gtest.h>

#include <string>

#include "platform/http/request_reader.hpp"

// A target with a scheme and authority but no path left the path empty, and decoding the
// empty path passed a null pointer to memchr.
TEST(RequestReaderRegression, TargetsWithoutAPathReadWithAnEmptyPath) {
    for (const std::string head :
         {"CONNECT a://443 HTTP/1.1\r\nHost: a\r\n\r\n", "GET a://443 HTTP/1.1\r\nHost: a\r\n\r\n"}) {
        SCOPED_TRACE(head);
        http::Request request;
        const http::ReadResult result = http::readRequestHead(head, request);
        ASSERT_EQ(result.status, http::ReadStatus::complete);
        EXPECT_EQ(result.consumed, head.size());
        EXPECT_EQ(request.path, "");
        EXPECT_EQ(request.target, "a://443");
    }
}
