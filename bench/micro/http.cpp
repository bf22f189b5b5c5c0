// Reading request heads (the request wrk sends, and a browser's larger head) and framing answers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "platform/http/connection.hpp"
#include "platform/http/request.hpp"
#include "platform/http/request_reader.hpp"
#include "platform/http/response.hpp"

namespace {

const std::string curlHead =
    "GET /7 HTTP/1.1\r\nHost: 127.0.0.1:9999\r\nUser-Agent: curl/8.5.0\r\nAccept: */*\r\n\r\n";

const std::string browserHead =
    "GET /7 HTTP/1.1\r\n"
    "Host: anek.example.org\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "sec-ch-ua: \"Not_A Brand\";v=\"8\", \"Chromium\";v=\"120\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Referer: https://anek.example.org/6\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7\r\n"
    "Cookie: theme=dark; seen=1,2,3,4,5,6\r\n\r\n";

// The request record is reused from one head to the next, as a connection's worker does.
void readHead(benchmark::State& state, const std::string& head) {
    http::Request request;
    for (auto _ : state) {
        http::ReadResult r = http::readRequestHead(head, request);
        if (r.status != http::ReadStatus::complete) {
            state.SkipWithError("the head was not read as complete");
            break;
        }
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

void BM_readRequestHead_curl(benchmark::State& state) { readHead(state, curlHead); }
void BM_readRequestHead_browser(benchmark::State& state) { readHead(state, browserHead); }

// A head that arrives in two reads: the first call asks for more, the second completes.
void BM_readRequestHead_split(benchmark::State& state) {
    const std::string_view whole = browserHead;
    const std::string_view first = whole.substr(0, whole.size() / 2);
    http::Request request;
    http::HeadProgress progress;
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::readRequestHead(first, request, progress));
        http::ReadResult r = http::readRequestHead(whole, request, progress);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * whole.size()));
}

// A head of 1 MiB made of 262,000 four-byte fields, the most lines a head may hold.
std::string tinyFieldsHead() {
    std::string head = "GET /7 HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 262000; ++i) head += "a:\r\n";
    return head + "\r\n";
}

void BM_readRequestHead_tinyFields_whole(benchmark::State& state) {
    const std::string head = tinyFieldsHead();
    http::Request request;
    for (auto _ : state) {
        http::ReadResult r = http::readRequestHead(head, request);
        if (r.status != http::ReadStatus::complete) {
            state.SkipWithError("the head was not read as complete");
            break;
        }
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

// The same head arriving in 1,460-byte segments, through a connection as the server reads it:
// each piece lands in a scratch buffer, the connection keeps the partial head and the reader
// goes on where it stopped.
void BM_readRequestHead_tinyFields_pieces(benchmark::State& state) {
    const std::string head = tinyFieldsHead();
    constexpr size_t piece = 1460;
    std::string scratch(piece, '\0');
    http::MemoryBudget budget(uint64_t{1} << 30);
    http::Request shared;
    for (auto _ : state) {
        http::Connection connection(budget);
        http::Connection::Step step = http::Connection::Step::needMore;
        for (size_t at = 0; at < head.size() && step == http::Connection::Step::needMore; at += piece) {
            const size_t n = std::min(piece, head.size() - at);
            scratch.replace(0, n, head, at, n);
            connection.received(std::string_view(scratch.data(), n));
            step = connection.readRequest(shared);
            if (step == http::Connection::Step::needMore) connection.keepPending();
        }
        if (step != http::Connection::Step::ready) {
            state.SkipWithError("the head was not read as complete");
            break;
        }
        benchmark::DoNotOptimize(connection.request());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}

// The plain answer to curl's GET, framed into a head buffer that is reused, as a worker does.
void BM_frameAnswer_plain(benchmark::State& state) {
    http::Request request;
    http::readRequestHead(curlHead, request);
    http::ResponseWriter writer;
    writer.setHeader("Content-Type", "text/plain; charset=utf-8");
    writer.write(std::string(120, 'x'));
    http::WireAnswer answer;
    for (auto _ : state) {
        http::frameAnswer(writer, request, false, "Sun, 06 Nov 1994 08:49:37 GMT", answer);
        benchmark::DoNotOptimize(answer);
    }
}

}  // namespace

BENCHMARK(BM_readRequestHead_curl);
BENCHMARK(BM_readRequestHead_browser);
BENCHMARK(BM_readRequestHead_split);
BENCHMARK(BM_readRequestHead_tinyFields_whole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readRequestHead_tinyFields_pieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_frameAnswer_plain);
