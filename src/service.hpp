#pragma once
// The web service: the request handler, its two answers, and the service start.
#include <cstdint>
#include <string>
#include <string_view>

#include "channel.hpp"

namespace http {
class ResponseWriter;
struct Request;
}  // namespace http

// The handler of every request: the number from the path (or drawn), then the plain-text answer
// or the HTML page; a text that is not a string gets the invalid-text line and an empty answer.
void handleRequest(http::ResponseWriter& w, const http::Request& r);

// The plain-text answer: "Анек №", the number, two line feeds, the text, a line feed.
void writePlainTextResponse(http::ResponseWriter& w, std::string_view text, int64_t id);

struct PrevNext {
    int64_t prevID;
    int64_t nextID;
};
// The neighbours of `id` in the ring 1..maxID.
PrevNext getPrevNextIDs(int64_t id);

// The page: the template with its four placeholders replaced, in order. The result lives in a
// buffer of the calling thread and stays valid until the thread's next page (so it must not be
// passed back in as the template).
const std::string& generateHTMLContent(std::string_view htmlTemplate, int64_t id, std::string_view text,
                                       int64_t prevID, int64_t nextID);

// Sets the HTML content type and writes the page as the body, in one write.
void writeHTMLResponse(http::ResponseWriter& w, std::string_view htmlContent);

// Seeds, loads, proves the template readable, announces and serves. Returns the exit status
// when the service cannot start or the server gives up for good; otherwise serves until a signal.
int startService();
