// The router in front of the handler: clean paths, redirects with their escaping, "*", CONNECT.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/request_reader.hpp"
#include "platform/http/router.hpp"

namespace {

using http::Request;
using http::ResponseWriter;

// The writer's fields as "Name: value" lines, in order.
std::string fieldsOf(const ResponseWriter& w) {
    std::string out;
    // One string per writer lets a single comparison check names, values, their order and that
    // nothing extra was set. A writer without fields gives an empty string.
    for (const auto& [name, value] : w.headers()) out += name + ": " + value + "\n";
    return out;
}

// Holds copies of what the writer contained, since the writer itself is local to route and gone
// when it returns.
struct Routed {
    bool passes;
    int status;
    std::string fields;
    std::string body;
};

// Sends the head through the real reader first, so the tests cover how the target is split and
// decoded together with what the router makes of it.
Routed route(const std::string& head) {
    Request r;
    http::ReadResult read = http::readRequestHead(head, r);
    // ASSERT cannot be used in a function that returns a value, so a head that fails to read is
    // reported here and routing still goes on.
    EXPECT_EQ(read.status, http::ReadStatus::complete) << read.answer;
    ResponseWriter w;
    // True means the handler is to answer; false means the writer already holds the whole answer.
    bool passes = http::routeRequest(r, w);
    return Routed{passes, w.status(), fieldsOf(w), w.body()};
}

// The result begins with a slash, ".." at the root stays at the root, and a trailing slash
// survives, though a final "." does not leave one: "/a/./" gives "/a/" but "/a/." gives "/a". In
// "/../../x/./y/../z/" both leading ".." vanish, "y" is taken back by the ".." after it, and
// "/x/z/" remains. Only whole segments count, so "..b" and "..." are ordinary names, and a percent
// sign is not decoded.
TEST(CleanPath, Rules) {
    struct Case {
        std::string path, clean;
    };
    const std::vector<Case> cases = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/", "/a/"},
        {"//5", "/5"},
        {"/./5", "/5"},
        {"/a/../5", "/5"},
        {"/5/", "/5/"},
        {"/5//", "/5/"},
        {"///", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/a/.", "/a"},
        {"/a/./", "/a/"},
        {"/a/b/../../c", "/c"},
        {"/a/b/../..", "/"},
        {"/../../x/./y/../z/", "/x/z/"},
        {"/.a/..b/...", "/.a/..b/..."},
        {"/a b/%", "/a b/%"},
    };
    for (const Case& c : cases) EXPECT_EQ(http::cleanPath(c.path), c.clean) << "path " << c.path;
}

TEST(RouteRequest, CleanPathsReachTheHandler) {
    // Only the path is judged: the slashes and dots in "/5?x=//.." belong to the query. "/a%2Fb"
    // passes because its decoded form "/a/b" is clean.
    for (std::string target : {"/", "/5", "/5/", "/plain", "/a/b/", "/5?x=//..", "/.a", "/a%20b", "/a%2Fb"}) {
        SCOPED_TRACE(target);
        Routed r = route("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_TRUE(r.passes);
        // When the handler is to answer, the router must leave the writer untouched.
        EXPECT_EQ(r.fields, "");
        EXPECT_EQ(r.body, "");
    }
    // Every method goes on alike.
    for (std::string method : {"POST", "PUT", "DELETE", "BREW", "HEAD", "OPTIONS"}) {
        EXPECT_TRUE(route(method + " /5 HTTP/1.1\r\nHost: h\r\n\r\n").passes) << method;
    }
}

// The path is decoded, cleaned and then escaped anew for Location. GET and HEAD get a
// Content-Type, but only GET gets the HTML body.
TEST(RouteRequest, UncleanPathsAreRedirected) {
    struct Case {
        const char* name;
        std::string head;
        std::string fields;
        std::string body;
    };
    const std::string html = "Content-Type: text/html; charset=utf-8\n";
    // Escaping differs by place. A path sent with a bare "!*()" comes back as %21%2A%28%29, while
    // "$&+,:;=@" stays bare. The query is not decoded, so %41 stays; only its bytes beyond ASCII
    // are escaped in Location, in lower case (%c3%a9) where the path uses upper case. The link in
    // the body takes the query bytes unescaped but turns &, quotes and angle brackets into HTML
    // entities.
    const std::vector<Case> cases = {
        {"double slash", "GET //5 HTTP/1.1\r\nHost: h\r\n\r\n", html + "Location: /5\n",
         "<a href=\"/5\">Moved Permanently</a>.\n\n"},
        {"dot segment", "GET /./5 HTTP/1.1\r\nHost: h\r\n\r\n", html + "Location: /5\n",
         "<a href=\"/5\">Moved Permanently</a>.\n\n"},
        {"dot-dot segment", "GET /a/../5 HTTP/1.0\r\n\r\n", html + "Location: /5\n",
         "<a href=\"/5\">Moved Permanently</a>.\n\n"},
        {"escaped dots are dots", "GET /a/%2e%2E/5 HTTP/1.1\r\nHost: h\r\n\r\n", html + "Location: /5\n",
         "<a href=\"/5\">Moved Permanently</a>.\n\n"},
        {"escaped slashes are slashes", "GET /a%2F%2F5 HTTP/1.1\r\nHost: h\r\n\r\n",
         html + "Location: /a/5\n", "<a href=\"/a/5\">Moved Permanently</a>.\n\n"},
        {"HEAD has no body", "HEAD //5 HTTP/1.1\r\nHost: h\r\n\r\n", html + "Location: /5\n", ""},
        {"other methods have no Content-Type", "POST //5 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n",
         "Location: /5\n", ""},
        {"absolute form without path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", html + "Location: /\n",
         "<a href=\"/\">Moved Permanently</a>.\n\n"},
        {"query kept", "GET //5?page=2&x=%41 HTTP/1.1\r\nHost: h\r\n\r\n",
         html + "Location: /5?page=2&x=%41\n", "<a href=\"/5?page=2&amp;x=%41\">Moved Permanently</a>.\n\n"},
        {"empty query dropped", "GET //5? HTTP/1.1\r\nHost: h\r\n\r\n", html + "Location: /5\n",
         "<a href=\"/5\">Moved Permanently</a>.\n\n"},
        {"path bytes escaped",
         "GET //a%20b%22%3C%3E%27!*()%25%3F%23%C3%A9-._~$&+,:;=@/. HTTP/1.1\r\nHost: h\r\n\r\n",
         html + "Location: /a%20b%22%3C%3E%27%21%2A%28%29%25%3F%23%C3%A9-._~$&+,:;=@\n",
         "<a href=\"/a%20b%22%3C%3E%27%21%2A%28%29%25%3F%23%C3%A9-._~$&amp;+,:;=@\">Moved Permanently</a>.\n\n"},
        {"query bytes beyond ASCII", "GET //q?\xc3\xa9=\"<'>\" HTTP/1.1\r\nHost: h\r\n\r\n",
         html + "Location: /q?%c3%a9=\"<'>\"\n",
         "<a href=\"/q?\xc3\xa9=&#34;&lt;&#39;&gt;&#34;\">Moved Permanently</a>.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Routed r = route(c.head);
        EXPECT_FALSE(r.passes);
        EXPECT_EQ(r.status, 301);
        EXPECT_EQ(r.fields, c.fields);
        EXPECT_EQ(r.body, c.body);
    }
}

// "*" names no path, so the router answers it itself: OPTIONS with an empty 200, other methods
// with 400.
TEST(RouteRequest, AsteriskNeverReachesTheHandler) {
    Routed options = route("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(options.passes);
    EXPECT_EQ(options.status, 200);
    // The length is set explicitly because frameAnswer then keeps it even where it would add none
    // of its own.
    EXPECT_EQ(options.fields, "Content-Length: 0\n");
    EXPECT_EQ(options.body, "");

    Routed get = route("GET * HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(get.passes);
    EXPECT_EQ(get.status, 400);
    EXPECT_EQ(get.fields, "Connection: close\n");
    EXPECT_EQ(get.body, "");

    Routed get10 = route("GET * HTTP/1.0\r\n\r\n");
    EXPECT_FALSE(get10.passes);
    EXPECT_EQ(get10.status, 400);
    // A 1.0 connection without keep-alive ends after the answer anyway, so no Connection field is
    // needed as with 1.1.
    EXPECT_EQ(get10.fields, "");
}

TEST(RouteRequest, ConnectIsRoutedByItsPathAsItIs) {
    // A host and port carry no path that could be routed, which ends in the plain 404. The reader
    // accepts this 1.1 head without a Host field.
    Routed authority = route("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(authority.passes);
    EXPECT_EQ(authority.status, 404);
    EXPECT_EQ(authority.fields, "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n");
    EXPECT_EQ(authority.body, "404 page not found\n");

    // No cleaning: //5 goes to the handler as it is.
    EXPECT_TRUE(route("CONNECT //5 HTTP/1.1\r\nHost: h\r\n\r\n").passes);
    EXPECT_TRUE(route("CONNECT /a/../5 HTTP/1.1\r\nHost: h\r\n\r\n").passes);
}

}  // namespace
