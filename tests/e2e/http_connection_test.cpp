// Connections against the real binary: pipelining, request bodies, heads in pieces, clients that
// go away, the template changing under a running service, odd collections, many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/server.hpp"
#include "support/shared_server.hpp"

namespace {

// Checked only for its absence: neither a missing number nor a collection with nothing to serve
// may put this line on the server's output.
const std::string invalidLine = "Ошибка: неверный Анек\n";
// Brackets and bars fix the place of each value, so one comparison covers all four placeholders:
// /3 must give "[3|abc|2|4]".
const std::string pageTemplate = "[CURRENT_ANEK|TEMPLATE_TEXT|PREV_ANEK|NEXT_ANEK]";

// Ids 1 to 4 without gaps, so the neighbours of a message are id - 1 and id + 1, and the one
// before 1 is 4. The literal is interrupted to give message 4 a text of 3000 characters, which the
// pipelining test expects to arrive chunked.
const std::string content = R"({"name":"c","id":1,"messages":[
  {"id":1,"text":"one"},{"id":2,"text":"two"},{"id":3,"text":"abc"},{"id":4,"text":")" +
                            std::string(3000, 'z') + R"("}]})";

// The whole plain text answer: for id 2 and "two" it is the label, "2", an empty line, "two" and a
// line end.
std::string plainBody(int id, const std::string& text) {
    return label + std::to_string(id) + "\n\n" + text + "\n";
}

// The curl User-Agent is what selects plain text instead of the page. Whatever is passed in
// `extra` must be whole field lines, each with its own CRLF, because the empty line that ends the
// head is appended directly behind it.
std::string curlGet(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n" + extra + "\r\n";
}

// A file that cannot be opened gives an empty string, not an error; ServesTheExamples relies on
// that to skip itself.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// GoogleTest runs SetUpTestSuite once, so the tests of this suite talk to one server and its
// template must stay as it is. Tests that need another template, collection or environment start
// their own TovixServer.
class HTTPConnections : public SharedServer {
protected:
    static void SetUpTestSuite() { startServer(content, pageTemplate); }

    // Expects the plain answer for `id` next on `connection`.
    static void expectPlain(Connection& connection, int id, const std::string& text, bool head = false) {
        // An answer to HEAD has no body even if its head gives a length, so the reader has to be
        // told which kind of request is being answered.
        const auto answer = connection.readAnswer(head);
        // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
        ASSERT_TRUE(answer) << "no answer for " << id;
        EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(answer->body, head ? "" : plainBody(id, text));
    }
};

TEST_F(HTTPConnections, PipelinedRequestsAreAnsweredInOrder) {
    Connection connection(server->port());
    // Six requests in one write: plain, HEAD, a long plain one, a page (no curl User-Agent), one
    // that asks to close, and one more behind it. Each answer below differs from the one before
    // it, so a swapped or lost answer shows at once.
    ASSERT_TRUE(connection.send(curlGet("/1") + "HEAD /2 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\n\r\n" +
                                curlGet("/4") + "GET /3 HTTP/1.1\r\nHost: t\r\n\r\n" +
                                curlGet("/2", "Connection: close\r\n") + curlGet("/1")));
    expectPlain(connection, 1, "one");
    expectPlain(connection, 2, "two", true);
    const auto chunked = connection.readAnswer();
    ASSERT_TRUE(chunked);
    EXPECT_TRUE(chunked->chunked);
    EXPECT_EQ(chunked->body, plainBody(4, std::string(3000, 'z')));
    const auto page = connection.readAnswer();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "[3|abc|2|4]");
    expectPlain(connection, 2, "two");
    // Nothing after the request that asked to close.
    EXPECT_TRUE(connection.endsWithoutData());
}

TEST_F(HTTPConnections, HeadsArrivingInPiecesAreRead) {
    Connection connection(server->port());
    const std::string two = curlGet("/1") + curlGet("/3");
    // Both heads go out byte by byte, so a request may be spread over many reads, and the second
    // begins right where the first ends.
    for (char c : two) {
        ASSERT_TRUE(connection.send(std::string(1, c)));
        usleep(200);
    }
    expectPlain(connection, 1, "one");
    expectPlain(connection, 3, "abc");
    // A split inside the line end and inside a field name.
    const std::string one = curlGet("/2");
    // The first 15 bytes are "GET /2 HTTP/1.1" without its line end. The next 10 are that CRLF,
    // "Host: t" and a lone CR, so the last piece begins with the LF.
    ASSERT_TRUE(connection.send(one.substr(0, 15)));
    // Without the pause the pieces could reach the server in a single read and the split would not
    // be tested.
    usleep(20000);
    ASSERT_TRUE(connection.send(one.substr(15, 10)));
    usleep(20000);
    ASSERT_TRUE(connection.send(one.substr(25)));
    expectPlain(connection, 2, "two");
}

TEST_F(HTTPConnections, RequestBodiesAreDiscarded) {
    {
        // A length body and a chunked body, each followed at once by a second request.
        Connection connection(server->port());
        // The body, "GET /2 HTTP", is exactly the 11 bytes announced and looks like the start of a
        // request. A server that took it for one, or miscounted by a byte, would spoil the answer
        // to the real /2 behind it.
        ASSERT_TRUE(connection.send(
            "POST /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nContent-Length: 11\r\n\r\nGET /2 HTTP" +
            curlGet("/2")));
        expectPlain(connection, 1, "one");
        expectPlain(connection, 2, "two");
        // Same connection again. The body has a chunk extension, two chunks (5 and 6 bytes) and a
        // trailer field; the next request starts only after the empty line that ends the trailer.
        ASSERT_TRUE(connection.send(
            "PUT /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n" +
            curlGet("/1")));
        expectPlain(connection, 3, "abc");
        expectPlain(connection, 1, "one");
    }
    {
        // The body comes later and in pieces: the answer waits for it.
        Connection connection(server->port());
        // 100000 bytes are announced and come as 1000, 60000 and 39000; the last piece already
        // carries the next request.
        ASSERT_TRUE(connection.send(
            "POST /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nContent-Length: 100000\r\n\r\n" +
            std::string(1000, 'b')));
        // The wait has to run out here. The same connection is read again below, once the body is
        // complete.
        EXPECT_FALSE(connection.readAnswer(false, 200ms)) << "answered before the body was read";
        ASSERT_TRUE(connection.send(std::string(60000, 'b')));
        usleep(20000);
        ASSERT_TRUE(connection.send(std::string(39000, 'b') + curlGet("/2")));
        expectPlain(connection, 3, "abc");
        expectPlain(connection, 2, "two");
    }
    {
        Connection connection(server->port());
        // The chunk announces four bytes and only two are sent, so the server is left waiting in
        // the middle of the data.
        ASSERT_TRUE(connection.send(
            "POST /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab"));
        EXPECT_FALSE(connection.readAnswer(false, 200ms)) << "answered before the body was read";
        ASSERT_TRUE(connection.send("cd\r\n"));
        usleep(20000);
        // Chunk sizes are hexadecimal: 10000 is 65536, the number of bytes that follow.
        ASSERT_TRUE(connection.send(std::string("10000\r\n") + std::string(65536, 'q') + "\r\n0\r\n\r\n" +
                                    curlGet("/2")));
        expectPlain(connection, 1, "one");
        expectPlain(connection, 2, "two");
    }
}

// Bodies too long to be discarded: HTTPLimits.BodiesAroundTheDiscardLimit.
TEST_F(HTTPConnections, MalformedBodiesCloseTheConnection) {
    {
        // A malformed chunk size: answered with Connection: close; what follows is not read.
        Connection connection(server->port());
        // "zz" is not a hexadecimal size, so the end of the body cannot be found, nor the start of
        // the request behind it. That is why /3 is answered, /1 is not, and the connection ends.
        ASSERT_TRUE(connection.send(
            "POST /3 HTTP/1.1\r\nHost: t\r\nUser-Agent: curl\r\nTransfer-Encoding: chunked\r\n\r\n"
            "zz\r\n" +
            curlGet("/1")));
        const auto answer = connection.readAnswer();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->field("Connection"), "close");
        EXPECT_EQ(answer->body, plainBody(3, "abc"));
        EXPECT_TRUE(connection.endsWithoutData());
    }
}

TEST_F(HTTPConnections, ClientsThatStopSendingOrGoAway) {
    {
        // Half-closed after the request: the answer still arrives, then the end.
        Connection connection(server->port());
        ASSERT_TRUE(connection.send(curlGet("/3")));
        connection.finishSending();
        expectPlain(connection, 3, "abc");
        EXPECT_TRUE(connection.endsWithoutData());
    }
    {
        // Ends in the middle of a head: no answer, nothing breaks.
        Connection connection(server->port());
        ASSERT_TRUE(connection.send("GET /3 HTTP/1.1\r\nHo"));
        connection.finishSending();
        EXPECT_TRUE(connection.endsWithoutData());
    }
    for (int round = 0; round < 5; ++round) {
        // Many long answers asked for, none read, the connection dropped.
        Connection connection(server->port());
        std::string requests;
        // With 3000 characters of text in each, the 300 answers come to more than 900000 bytes
        // that nobody reads.
        for (int i = 0; i < 300; ++i) requests += curlGet("/4");
        // The result is not checked, since the send may well fail or stall while answers pile up.
        // What counts is that the server still serves the connections opened further down.
        connection.send(requests);
    }
    {
        // An idle connection is not timed out.
        Connection idle(server->port());
        // Covers 1.2 seconds of silence before the first request, no more.
        usleep(1200 * 1000);
        ASSERT_TRUE(idle.send(curlGet("/1")));
        expectPlain(idle, 1, "one");
    }
    // A new connection to the same process shows that it outlived the dropped clients.
    Connection after(server->port());
    ASSERT_TRUE(after.send(curlGet("/2")));
    expectPlain(after, 2, "two");
}

// Each thread has its own connection and writes only its own element of `faults`, which is sized
// beforehand, so no lock is needed; `good` is shared and therefore atomic. The threads only record
// what went wrong, and the checks run after all of them have been joined.
TEST_F(HTTPConnections, ManyClientsAtOnce) {
    const int clients = 64;
    const int requests = 200;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    std::vector<std::string> faults(clients);
    for (int c = 0; c < clients; ++c) {
        // `c` is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, c] {
            Connection connection(server->port());
            if (!connection.connected()) {
                faults[c] = "cannot connect";
                return;
            }
            for (int i = 0; i < requests; ++i) {
                // Clients start at different messages and cycle through 1 to 3: client 1 asks for
                // 2, 3, 1 and so on. The long message 4 is left out.
                const int id = 1 + (c + i) % 3;
                // Pages and plain answers alternate on one connection, so a format carried over
                // from the previous request would be noticed.
                const bool page = i % 2 == 1;
                std::string request = "GET /" + std::to_string(id) + " HTTP/1.1\r\nHost: t\r\n" +
                                      (page ? std::string() : "User-Agent: curl/8\r\n") + "\r\n";
                if (!connection.send(request)) {
                    faults[c] = "send failed";
                    return;
                }
                const auto answer = connection.readAnswer(false, scaled(10s));
                const std::string text = id == 1 ? "one" : id == 2 ? "two" : "abc";
                // Only the left neighbour needs wrapping, as ids stop at 3 here: id 1 gives
                // "[1|one|4|2]".
                const std::string expected = page ? "[" + std::to_string(id) + "|" + text + "|" +
                                                        std::to_string(id == 1 ? 4 : id - 1) + "|" +
                                                        std::to_string(id + 1) + "]"
                                                  : plainBody(id, text);
                if (!answer || answer->statusLine != "HTTP/1.1 200 OK" || answer->body != expected) {
                    faults[c] = "wrong answer to request " + std::to_string(i);
                    return;
                }
                ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int c = 0; c < clients; ++c) EXPECT_EQ(faults[c], "") << "client " << c;
    // 64 * 200 = 12800; a client that stops at its first fault leaves the sum short.
    EXPECT_EQ(good.load(), clients * requests);
}

TEST(HTTPService, TemplateEditedAndRemovedAfterStart) {
    TovixServer server(content, "first CURRENT_ANEK");
    ASSERT_TRUE(server.started()) << server.failure();
    Connection connection(server.port());
    const std::string request = "GET /2 HTTP/1.1\r\nHost: t\r\n\r\n";
    connection.send(request);
    auto answer = connection.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "first 2");

    // No pause between the write and the request: the edit has to show in the very next answer, on
    // a connection that was already open.
    server.dir().write("template.html", "second TEMPLATE_TEXT");
    connection.send(request);
    answer = connection.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "second two");

    // Without the template the page is empty but still a 200 with a length of 0, so the client
    // knows where the answer ends and the connection can carry the next request.
    ASSERT_EQ(unlink(server.templatePath().c_str()), 0);
    connection.send(request);
    answer = connection.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(answer->field("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(answer->field("Content-Length"), "0");
    EXPECT_EQ(answer->body, "");

    server.dir().write("template.html", "back");
    connection.send(request);
    answer = connection.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "back");
}

TEST(HTTPService, LongAnswersSurviveUnreadInputAndKeepPipelinedRequests) {
    // The answer is far larger than the socket buffers, so much of it is still queued when the
    // server is done; a close with our extra bytes unread would reset and cut it short.
    const std::string big(8 << 20, 'p');
    TovixServer server(content, big + "CURRENT_ANEK");
    ASSERT_TRUE(server.started()) << server.failure();
    // Two ways to have the server close after its answer: HTTP/1.0 without keep-alive, and
    // Connection: close.
    for (const std::string& request :
         {std::string("GET /2 HTTP/1.0\r\n\r\n"),
          std::string("GET /2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")}) {
        Connection connection(server.port());
        ASSERT_TRUE(connection.send(request + std::string(100000, 'g')));
        // Time for the server to finish its side before the client reads anything.
        usleep(300 * 1000);
        const auto answer = connection.readAnswer(false, scaled(10s));
        ASSERT_TRUE(answer);
        // The one extra byte is the "2" that replaces CURRENT_ANEK.
        EXPECT_EQ(answer->body.size(), big.size() + 1) << request;
    }
    // Requests pipelined behind a long answer wait for it and are answered in order.
    Connection connection(server.port());
    ASSERT_TRUE(connection.send("GET /2 HTTP/1.1\r\nHost: t\r\n\r\n" + curlGet("/1") +
                                "GET /3 HTTP/1.1\r\nHost: t\r\n\r\n" + curlGet("/3")));
    usleep(100 * 1000);
    for (const std::string& expected : {big + "2", plainBody(1, "one"), big + "3", plainBody(3, "abc")}) {
        const auto answer = connection.readAnswer(false, scaled(10s));
        ASSERT_TRUE(answer);
        // Compared inside EXPECT_TRUE so that a failure prints the sizes and not megabytes of
        // text.
        EXPECT_TRUE(answer->body == expected)
            << answer->body.size() << " bytes, expected " << expected.size();
    }
}

TEST(HTTPService, ConnectionsOfOneWorkerKeepTheirOwnInput) {
    // One worker thread, so every connection's bytes pass through the same read buffer.
    const std::string big(4 << 20, 'p');
    // The last argument is a command put in front of the server; taskset confines it to CPU 0, and
    // the single worker depends on that.
    TovixServer server(content, big + "CURRENT_ANEK", {}, {"/usr/bin/taskset", "-c", "0"});
    ASSERT_TRUE(server.started()) << server.failure();
    Connection waiting(server.port());
    // A long answer that is not read yet, with requests pipelined behind it.
    ASSERT_TRUE(waiting.send("GET /2 HTTP/1.1\r\nHost: t\r\n\r\n" + curlGet("/1") + curlGet("/3")));
    usleep(100 * 1000);
    // Meanwhile another connection's requests go through the worker.
    Connection other(server.port());
    std::string many;
    for (int i = 0; i < 20; ++i) many += curlGet("/2");
    // Five rounds of 20 requests are sent and answered while `waiting` is still unread. If its
    // pipelined /1 and /3 were left in the shared buffer, these /2 requests would overwrite them
    // and the last two answers below would be wrong.
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(other.send(many));
        for (int i = 0; i < 20; ++i) {
            const auto answer = other.readAnswer();
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->body, plainBody(2, "two"));
        }
    }
    for (const std::string& expected : {big + "2", plainBody(1, "one"), plainBody(3, "abc")}) {
        const auto answer = waiting.readAnswer(false, scaled(10s));
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->body == expected)
            << answer->body.substr(0, 40) << " (" << answer->body.size() << " bytes)";
    }
}

TEST(HTTPService, RandomPathsWithOneMessage) {
    TovixServer server(R"({"name":"one","id":1,"messages":[{"id":1,"text":"only"}]})",
                       "<CURRENT_ANEK PREV_ANEK NEXT_ANEK>");
    ASSERT_TRUE(server.started()) << server.failure();
    Connection connection(server.port());
    // None of these names an existing message or is exactly /plain, so each gets a drawn one as a
    // page. With a single message the draw has one outcome, which is also its own neighbour on
    // both sides: "<1 1 1>".
    for (const std::string path : {"/", "/0", "/2", "/abc", "/5/", "/PLAIN", "/plain/", "/-1"}) {
        connection.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
        const auto answer = connection.readAnswer();
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->body, "<1 1 1>") << path;
    }
    // The path alone asks for plain text here, despite the browser's User-Agent, and a query
    // string does not change that.
    for (const std::string target : {"/plain", "/plain?x=1"}) {
        connection.send("GET " + target + " HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
        const auto answer = connection.readAnswer();
        ASSERT_TRUE(answer) << target;
        EXPECT_EQ(answer->field("Content-Type"), "text/plain; charset=utf-8") << target;
        EXPECT_EQ(answer->body, plainBody(1, "only")) << target;
    }
}

TEST(HTTPService, DrawsEveryNumberAndSkipsGaps) {
    // 3 is missing: asked for or drawn, it is answered with one of the messages there are.
    TovixServer server(
        R"({"name":"gap","id":1,"messages":[{"id":1,"text":"a"},{"id":2,"text":"b"},{"id":4,"text":"d"}]})",
        "x");
    ASSERT_TRUE(server.started()) << server.failure();
    Connection connection(server.port());
    const std::set<std::string> expected = {plainBody(1, "a"), plainBody(2, "b"), plainBody(4, "d")};
    for (const std::string path : {"/3", "/"}) {
        std::set<std::string> seen;
        // If the three messages are drawn evenly, the chance of missing a given one in 200 tries
        // is (2/3)^200, about 1 in 10^35, so the test does not fail by bad luck.
        for (int i = 0; i < 200; ++i) {
            connection.send(curlGet(path));
            const auto answer = connection.readAnswer();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
            seen.insert(answer->body);
        }
        EXPECT_EQ(seen, expected) << path;
    }
    EXPECT_FALSE(server.waitForOutput(invalidLine, 1, std::chrono::milliseconds(100)));
}

// A content file with nothing to serve starts, says so on standard error, and answers every
// request 503 on a connection that stays open; HEAD gets the head alone.
TEST(HTTPService, NothingToServeAnswers503) {
    // Three cases, the last one written as two joined literals: an empty list, no object at all,
    // and messages whose text is a list instead of a string. The loop variable hides the file's
    // own `content`.
    for (const char* content : {R"({"name":"none","id":1,"messages":[]})", "null",
                                R"({"messages":[{"id":1,"text":["a",{"type":"bold","text":"b"}]},)"
                                R"({"id":2,"text":[]}]})"}) {
        SCOPED_TRACE(content);
        TovixServer server(content, "page CURRENT_ANEK");
        ASSERT_TRUE(server.started()) << server.failure();
        EXPECT_TRUE(server.waitForErrors("Внимание: в файле " + server.contentPath() +
                                         " нет ни одного сообщения, которое можно показать; на все запросы "
                                         "будет ответ 503\n"));
        Connection connection(server.port());
        for (const std::string& request :
             {curlGet("/1"), curlGet("/"), std::string("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n"),
              std::string("HEAD /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla\r\n\r\n"),
              std::string("GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla\r\n\r\n")}) {
            SCOPED_TRACE(request);
            ASSERT_TRUE(connection.send(request));
            // Searching backwards from position 0 can only match at the very start, so this asks
            // whether the request begins with HEAD.
            const bool head = request.rfind("HEAD", 0) == 0;
            const auto answer = connection.readAnswer(head);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->statusLine, "HTTP/1.1 503 Service Unavailable");
            EXPECT_EQ(answer->field("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(answer->field("Cache-Control"), "no-store");
            // The length of "503 Service Unavailable" without a line end; HEAD announces the same
            // 23 bytes but sends none.
            EXPECT_EQ(answer->field("Content-Length"), "23");
            // In HTTP/1.1 a missing Connection field means that the connection stays open, and the
            // next request of the loop is sent on it.
            EXPECT_EQ(answer->field("Connection"), std::nullopt);
            EXPECT_EQ(answer->body, head ? "" : "503 Service Unavailable");
        }
        EXPECT_FALSE(connection.ended());
        EXPECT_EQ(server.output().find(invalidLine), std::string::npos);
    }
}

TEST(HTTPService, ServesTheExamples) {
    const std::string examples = std::string(TOVIX_SOURCE_DIR) + "/examples/";
    const std::string exampleContent = readFile(examples + "content.json");
    const std::string exampleTemplate = readFile(examples + "template.html");
    if (exampleContent.empty() || exampleTemplate.empty()) GTEST_SKIP() << "no examples in the tree";
    TovixServer server(exampleContent, exampleTemplate);
    ASSERT_TRUE(server.started()) << server.failure();
    Connection connection(server.port());
    connection.send(curlGet("/1"));
    auto answer = connection.readAnswer();
    ASSERT_TRUE(answer);
    // Only the start is compared, as the text of the example message is not fixed here.
    EXPECT_EQ(answer->body.rfind(label + "1\n\n", 0), 0u);
    connection.send("GET /1 HTTP/1.1\r\nHost: t\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
    answer = connection.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->field("Content-Type"), "text/html; charset=utf-8");
    // A placeholder still in the page was not replaced; an example text that contained one of
    // these words would fail here as well.
    for (const char* placeholder : {"CURRENT_ANEK", "TEMPLATE_TEXT", "PREV_ANEK", "NEXT_ANEK"}) {
        EXPECT_EQ(answer->body.find(placeholder), std::string::npos) << placeholder;
    }
}

}  // namespace

TEST(HTTPService, InvalidLimitsInTheEnvironmentAreNamedAndIgnored) {
    // Two values that cannot be used, a word and a zero, next to a valid one.
    TovixServer server(
        content, pageTemplate, {},
        {"/usr/bin/env", "TOVIX_HEADER_TIMEOUT=soon", "TOVIX_MEMORY_BUDGET=0", "TOVIX_SEND_TIMEOUT=5"});
    ASSERT_TRUE(server.started()) << server.failure();
    Connection connection(server.port());
    ASSERT_TRUE(connection.send(curlGet("/3", "Connection: close\r\n")));
    const auto answer = connection.readAnswer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, plainBody(3, "abc"));
    // Read whole once the process has ended.
    server.stop();
    const std::string errors = server.errors();
    EXPECT_NE(errors.find("http: ignoring TOVIX_HEADER_TIMEOUT=\"soon\""), std::string::npos) << errors;
    EXPECT_NE(errors.find("http: ignoring TOVIX_MEMORY_BUDGET=\"0\""), std::string::npos) << errors;
    // Exactly one line for each bad value: the valid TOVIX_SEND_TIMEOUT=5 must not be mentioned,
    // nor anything else be reported.
    EXPECT_EQ(countOf(errors, "\n"), 2u) << errors;
}
