/*
 * Decides, before the handler runs, whether a request goes on to it or is answered here.
 * routeRequest first settles the "*" target and CONNECT, then tests the path with isClean; a path
 * that passes goes on untouched and nothing is allocated. Otherwise redirectToClean builds the
 * clean path, escapes it for the Location field and, for GET, adds a small HTML body. The append
 * helpers add to the caller's string and keep no state, so one buffer can take path and query in
 * turn.
 */
#include "platform/http/router.hpp"

#include <array>

#include "platform/http/ascii.hpp"

namespace http {

namespace {

// True when the clean form of `path` is `path` itself; decided without building it.
bool isClean(std::string_view path) {
    // Must agree with appendCleanPath: if this refused a path which that leaves unchanged, the
    // redirect would point back to itself.
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view segment = path.substr(start, slash - start);
        // An empty segment passes only at the very end: "/a/" reaches it with slash at 3, the
        // size, while "/a//b" finds it at 3 of 5 and fails.
        if (segment.empty()) return slash == path.size();  // "/" itself, or one trailing slash
        if (segment == "." || segment == "..") return false;
        start = slash + 1;
    }
    return true;
}

// Resolves segments in one pass, using out itself as the stack: "/a/./b/../c/" grows to "/a/b",
// falls back to "/a" and ends as "/a/c/". An empty path gives "/".
void appendCleanPath(std::string& out, std::string_view path) {
    const size_t root = out.size();
    out.push_back('/');
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] == '/') {
            ++i;
            continue;
        }
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(i, end - i);
        i = end;
        if (segment == ".") continue;
        if (segment == "..") {
            // At the root there is nothing to remove, so "/../a" becomes "/a" and text before root
            // is never touched.
            if (out.size() > root + 1) {
                size_t slash = out.rfind('/');
                // Removing the only segment keeps the leading slash; a deeper one goes together
                // with its slash.
                out.resize(slash == root ? root + 1 : slash);
            }
            continue;
        }
        if (out.size() > root + 1) out.push_back('/');
        out.append(segment);
    }
    if (!path.empty() && path.back() == '/' && out.size() > root + 1) out.push_back('/');
}

// Bytes that stay as they are in an escaped path.
constexpr std::array<bool, 256> pathKeepTable = ascii::alphanumericsAnd("-._~$&+,/:;=@");

// A '?' within the path becomes %3F, so it can't be taken for the start of the query, and '%'
// becomes %25.
void appendEscapedPath(std::string& out, std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char c : path) {
        // A plain char may be negative, which would index outside the table.
        unsigned char b = static_cast<unsigned char>(c);
        if (pathKeepTable[b]) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
    }
}

// The query as received, each byte beyond ASCII as %xx.
void appendQuery(std::string& out, std::string_view query, bool escapeNonASCII) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : query) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b >= 0x80 && escapeNonASCII) {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        } else {
            out.push_back(c);
        }
    }
}

// Both quote signs are replaced too, since the text lands inside a quoted href attribute.
void appendHTMLEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out.append("&amp;"); break;
            case '<': out.append("&lt;"); break;
            case '>': out.append("&gt;"); break;
            case '"': out.append("&#34;"); break;
            case '\'': out.append("&#39;"); break;
            default: out.push_back(c);
        }
    }
}

void redirectToClean(const Request& request, ResponseWriter& w) {
    std::string clean;
    appendCleanPath(clean, request.path);
    std::string location;
    location.reserve(clean.size() + request.rawQuery.size() + 16);
    appendEscapedPath(location, clean);
    const size_t pathEnd = location.size();
    if (!request.rawQuery.empty()) {
        location.push_back('?');
        appendQuery(location, request.rawQuery, true);
    }

    w.setStatus(301);
    const bool get = request.method == "GET";
    if (get || request.method == "HEAD") w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.setHeader("Location", location);
    // HEAD gets the same fields without the body; other methods get just the status and Location.
    if (get) {
        // The link shows the query's bytes as received.
        location.resize(pathEnd);
        if (!request.rawQuery.empty()) {
            location.push_back('?');
            appendQuery(location, request.rawQuery, false);
        }
        std::string body;
        body.reserve(location.size() + 48);
        body.append("<a href=\"");
        appendHTMLEscaped(body, location);
        body.append("\">Moved Permanently</a>.\n\n");
        w.write(body);
    }
}

void notFound(ResponseWriter& w) {
    w.setStatus(404);
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.write("404 page not found\n");
}

}  // namespace

std::string cleanPath(std::string_view path) {
    std::string out;
    // Enough for the longest result, a path that only gains its leading slash.
    out.reserve(path.size() + 1);
    appendCleanPath(out, path);
    return out;
}

bool routeRequest(const Request& request, ResponseWriter& w) {
    if (request.target == "*") {
        if (request.method == "OPTIONS") {
            w.setStatus(200);
            w.setHeader("Content-Length", "0");
        } else {
            w.setStatus(400);
            if (request.minorVersion == 1) w.setHeader("Connection", "close");
        }
        return false;
    }
    // Tested ahead of isClean, so a CONNECT is never redirected.
    if (request.method == "CONNECT") {
        // Routed by the path as it is; host:port leaves it empty, and no route matches that.
        if (!request.path.empty() && request.path[0] == '/') return true;
        notFound(w);
        return false;
    }
    if (isClean(request.path)) return true;
    redirectToClean(request, w);
    return false;
}

}  // namespace http
