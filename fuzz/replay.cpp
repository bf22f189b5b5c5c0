// Runs a fuzz target over stored inputs without libFuzzer, so that the seed corpora and the
// inputs of past findings are checked by every ordinary test run.
//
// Usage: replay_<target> PATH...   each PATH is a file or a folder (read recursively, in name
// order). The target aborts on a violated property, which fails the run; otherwise the run ends
// with status 0 and one line saying how many inputs were replayed. What the target writes to
// standard output (the options target prints the usage screen) is dropped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void collect(const std::filesystem::path& path, std::vector<std::filesystem::path>& into) {
    if (std::filesystem::is_directory(path)) {
        std::vector<std::filesystem::path> entries;
        for (const auto& entry : std::filesystem::directory_iterator(path)) entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        for (const auto& entry : entries) collect(entry, into);
    } else {
        into.push_back(path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
        return 2;
    }
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!std::filesystem::exists(argv[i])) {
            std::fprintf(stderr, "replay: no such input: %s\n", argv[i]);
            return 2;
        }
        collect(argv[i], inputs);
    }
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::fflush(stdout);
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int savedOut = ::dup(STDOUT_FILENO);
    if (quiet >= 0) ::dup2(quiet, STDOUT_FILENO);
    for (const auto& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s\n", input.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::fflush(stdout);
    if (savedOut >= 0) ::dup2(savedOut, STDOUT_FILENO);
    std::printf("replay: %zu inputs, every property held\n", inputs.size());
    return 0;
}
