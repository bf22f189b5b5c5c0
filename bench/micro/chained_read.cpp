// The per-page template read: the plain calls (open, read, read, close) against the same read
// submitted as one io_uring chain, for the 4 KB template and a 64 KB file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/chained_read.hpp"
#include "platform/files.hpp"
#include "texts.hpp"

namespace {

// A file of `bytes` in /tmp for the whole program, removed at its end.
struct ScratchFile {
    std::string path;

    explicit ScratchFile(const std::string& bytes) {
        char name[] = "/tmp/tovix-bench-read-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::perror("scratch file");
            std::exit(1);
        }
        ::close(fd);
        path = name;
    }
    ~ScratchFile() { ::unlink(path.c_str()); }
};

const std::string& fileOf(int64_t size) {
    static const ScratchFile small(benchTemplate());
    static const ScratchFile large(std::string(65536, 'x'));
    return size == 4096 ? small.path : large.path;
}

void plainCalls(benchmark::State& state) {
    const std::string& path = fileOf(state.range(0));
    FileBytes into;
    for (auto _ : state) {
        (void)readWholeFile(path, into, {.sizeFromFile = false});
        benchmark::DoNotOptimize(into.view().data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void chain(benchmark::State& state) {
    const std::string& path = fileOf(state.range(0));
    if (!chainedReadsAvailable()) {
        state.SkipWithError("the kernel refuses io_uring here");
        return;
    }
    std::string into;
    for (auto _ : state) {
        (void)readWholeFileChained(path, into);
        benchmark::DoNotOptimize(into.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["chains"] = static_cast<double>(chainedReadCounts().chains);
}

}  // namespace

BENCHMARK(plainCalls)->Name("readWholeFile")->Arg(4096)->Arg(65536);
BENCHMARK(chain)->Name("readWholeFileChained")->Arg(4096)->Arg(65536);
