// Reading and writing channels: a content file and a messenger-style export.
#include <benchmark/benchmark.h>

#include <string>

#include "channel.hpp"
#include "channel_json.hpp"
#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "texts.hpp"

#if TOVIX_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

// Built on the first call and shared by the benchmarks below, so that they all work on the same
// 20000 texts. Each of them reaches this before its timed loop starts, which keeps the generation
// out of the measurement.
const std::vector<std::string>& texts() {
    static const std::vector<std::string> t = benchTexts(20000, 7);
    return t;
}

// The channel is made anew in each pass, so a parse never meets messages left by the one before.
void read(benchmark::State& state, const std::string& doc) {
    for (auto _ : state) {
        Channel channel;
        MaybeError e = readChannel(doc, channel);
        if (e) {
            state.SkipWithError(e->text.c_str());
            break;
        }
        benchmark::DoNotOptimize(channel.Messages.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_readChannel_content(benchmark::State& state) {
    // The library may call a benchmark function several times while it settles the iteration
    // count; the static builds the document for the first call only.
    static const std::string doc = benchContentJSON(texts());
    read(state, doc);
}

void BM_readChannel_export(benchmark::State& state) {
    static const std::string doc = benchExportJSON(texts());
    read(state, doc);
}

void BM_writeChannel(benchmark::State& state) {
    Channel channel;
    // Parsing runs once, ahead of the loop, so that only the writing is timed.
    if (MaybeError e = readChannel(benchContentJSON(texts()), channel)) {
        state.SkipWithError(e->text.c_str());
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        Result<std::string> out = writeChannel(channel);
        // The output's own size is added up, because it need not equal that of the document
        // parsed. The sum already covers all iterations, so it is not multiplied by them below.
        bytes += out.value.size();
        benchmark::DoNotOptimize(out.value.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// UTF-8 validation: ours against simdjson's, on a whole document (as the reader checks its input)
// and on each text alone (as the writer checks every string it writes).
bool ourValidation(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return json::utf8::isValid(p, p + s.size());
}

// The validator is a template argument, so each one gets its own instantiation and with it its own
// copy of the static document, with equal contents.
template <bool (*validate)(const std::string&)>
void validateDocument(benchmark::State& state) {
    static const std::string doc = benchContentJSON(texts());
    for (auto _ : state) {
        if (!validate(doc)) state.SkipWithError("not valid");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

template <bool (*validate)(const std::string&)>
void validateTexts(benchmark::State& state) {
    size_t bytes = 0;
    // Adding up the sizes here also makes sure that texts() is built before the clock starts.
    for (const std::string& text : texts()) bytes += text.size();
    for (auto _ : state) {
        for (const std::string& text : texts()) {
            if (!validate(text)) state.SkipWithError("not valid");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_utf8_ours_document(benchmark::State& state) { validateDocument<ourValidation>(state); }
void BM_utf8_ours_texts(benchmark::State& state) { validateTexts<ourValidation>(state); }

#if TOVIX_BENCH_SIMDJSON
// These go through the same two templates as ours, so both validators see equal bytes.
bool simdjsonValidation(const std::string& s) { return simdjson::validate_utf8(s.data(), s.size()); }
void BM_utf8_simdjson_document(benchmark::State& state) { validateDocument<simdjsonValidation>(state); }
void BM_utf8_simdjson_texts(benchmark::State& state) { validateTexts<simdjsonValidation>(state); }
BENCHMARK(BM_utf8_simdjson_document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_utf8_simdjson_texts)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK(BM_utf8_ours_document)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_utf8_ours_texts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readChannel_content)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readChannel_export)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_writeChannel)->Unit(benchmark::kMillisecond);
