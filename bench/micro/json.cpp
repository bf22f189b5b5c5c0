// Reading and writing channels: a content file and a messenger-style export.
#include <benchmark/benchmark.h>

#include <string>

#include "channel.hpp"
#include "channel_json.hpp"
#include "platform/json/writer.hpp"
#include "texts.hpp"

namespace {

const std::vector<std::string>& texts() {
    static const std::vector<std::string> t = benchTexts(20000, 7);
    return t;
}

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
    static const std::string doc = benchContentJSON(texts());
    read(state, doc);
}

void BM_readChannel_export(benchmark::State& state) {
    static const std::string doc = benchExportJSON(texts());
    read(state, doc);
}

void BM_writeChannel(benchmark::State& state) {
    Channel channel;
    if (MaybeError e = readChannel(benchContentJSON(texts()), channel)) {
        state.SkipWithError(e->text.c_str());
        return;
    }
    size_t bytes = 0;
    for (auto _ : state) {
        Result<std::string> out = writeChannel(channel);
        bytes += out.value.size();
        benchmark::DoNotOptimize(out.value.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_readChannel_content)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_readChannel_export)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_writeChannel)->Unit(benchmark::kMillisecond);
