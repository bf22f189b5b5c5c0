// The request handler for both answers and the page filling, over a collection of 20000 texts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "collection.hpp"
#include "options.hpp"
#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "service.hpp"
#include "texts.hpp"

namespace {

// Messages are numbered from 1, so this count is also the last message's number. The "/20000" in
// BM_handleRequest_plainLast spells it out by hand and has to change with it.
constexpr size_t messageCount = 20000;
constexpr const char* curlAgent = "curl/8.5.0";
constexpr const char* browserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// The collection and a template file on disk, made once for the whole program.
struct Fixture {
    std::string templatePath;
    std::string templateText = benchTemplate();

    Fixture() {
        const std::vector<std::string> texts = benchTexts(messageCount);
        messages.Messages.clear();
        // Text i gets number i + 1: texts[6] becomes message 7, which several benchmarks below ask
        // for.
        for (size_t i = 0; i < texts.size(); ++i)
            messages.Messages.push_back(Message{static_cast<int64_t>(i + 1), json::Value(texts[i])});
        determineMaxID();
        // mkstemp writes the final name over the X's, so this has to be a writable array, and the
        // path is copied from it only afterwards.
        char name[] = "/tmp/tovix-bench-template-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0 || write(fd, templateText.data(), templateText.size()) !=
                          static_cast<ssize_t>(templateText.size())) {
            std::perror("template");
            std::exit(1);
        }
        close(fd);
        templatePath = name;
        html = templatePath;
    }
    ~Fixture() { unlink(templatePath.c_str()); }
};

// Built on the first call and kept until the program exits, when the template file is removed. The
// global collection is filled only by this call, so each benchmark makes it before its timed loop.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The request is filled in by hand once, outside the loop, so no head parsing is timed.
void handle(benchmark::State& state, const char* path, const char* agent) {
    fixture();
    http::Request request;
    request.method = "GET";
    request.target = path;
    request.path = path;
    request.fields = {{"Host", "127.0.0.1:9999"}, {"User-Agent", agent}, {"Accept", "*/*"}};
    http::ResponseWriter w;
    // Summed per iteration because body lengths may differ between answers; a total of zero also
    // reveals a handler that wrote nothing.
    size_t bytes = 0;
    for (auto _ : state) {
        w.reset();
        handleRequest(w, request);
        bytes += w.body().size();
        benchmark::DoNotOptimize(w.body().data());
    }
    if (bytes == 0) state.SkipWithError("the handler wrote no body");
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_handleRequest_plain(benchmark::State& state) { handle(state, "/7", curlAgent); }
void BM_handleRequest_plainLast(benchmark::State& state) { handle(state, "/20000", curlAgent); }
void BM_handleRequest_random(benchmark::State& state) { handle(state, "/", curlAgent); }
void BM_handleRequest_html(benchmark::State& state) { handle(state, "/7", browserAgent); }

void BM_generateHTMLContent(benchmark::State& state) {
    Fixture& f = fixture();
    // Dereferenced unchecked: this relies on the fixture having stored message 7 as a string.
    const std::string_view text = *findMessageByID(7)->Text.string();
    size_t bytes = 0;
    for (auto _ : state) {
        // The neighbours 6 and 8 are passed as constants, so no lookup is timed with the filling.
        const std::string& page = generateHTMLContent(f.templateText, 7, text, 6, 8);
        bytes += page.size();
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_findMessageByID_last(benchmark::State& state) {
    fixture();
    for (auto _ : state) benchmark::DoNotOptimize(findMessageByID(static_cast<int64_t>(messageCount)));
}

}  // namespace

BENCHMARK(BM_handleRequest_plain);
BENCHMARK(BM_handleRequest_plainLast);
BENCHMARK(BM_handleRequest_random);
BENCHMARK(BM_handleRequest_html);
BENCHMARK(BM_generateHTMLContent);
BENCHMARK(BM_findMessageByID_last);
