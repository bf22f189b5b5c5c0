#pragma once
// The web service: the request handler, its two answers, and the service start.
#include <cstdint>
#include <string>

#include "channel.hpp"

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

void handleRequest(http::ResponseWriter& w, const http::Request& r);
void writePlainTextResponse(http::ResponseWriter& w, const std::string& text, int64_t id);

struct PrevNext {
    int64_t prevID;
    int64_t nextID;
};
PrevNext getPrevNextIDs(int64_t id);
std::string generateHTMLContent(const std::string& htmlTemplate, int64_t id, const std::string& text,
                                int64_t prevID, int64_t nextID);
void writeHTMLResponse(http::ResponseWriter& w, const std::string& htmlContent);

// Seeds, loads, proves the template readable, announces and serves. Returns the exit status
// when the service cannot start or the server gives up for good; otherwise serves until a signal.
int startService();
