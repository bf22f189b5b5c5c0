#pragma once
// A fixture whose tests share one running service, started once for the suite and checked at its
// end to have written nothing to standard error (no diagnostics, no sanitizer reports).
#include <gtest/gtest.h>

#include <string_view>

#include "support/server.hpp"

class SharedServer : public ::testing::Test {
protected:
    // Starts the suite's service; call it from the suite's SetUpTestSuite.
    static void startServer(std::string_view content, std::string_view pageTemplate) {
        server = new TovixServer(content, pageTemplate);
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(server->errors(), "");
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server->started()) << server->failure(); }

    static inline TovixServer* server = nullptr;
};
