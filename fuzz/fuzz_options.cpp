// Fuzz target for the option parser: any argument list gives a defined outcome.
//
// The input is split at NUL bytes into arguments (the program's name comes first, as from a
// shell). The option variables are reset to their defaults before every parse. Properties:
// no crash, hang or leak; the outcome is "go on" with status 0, or "end" with status 0 (help)
// or 2 (a parse failure); and parsing the same arguments again gives the same outcome and the
// same option values.
//
// The parser writes its messages and the usage screen; run with -close_fd_mask=3 to keep the
// fuzzer's log readable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "options.hpp"

namespace {

struct Options {
    bool showVersion;
    int64_t port;
    std::string content;
    std::string html;
    std::string jsonParse;
    bool operator==(const Options&) const = default;
};

Options current() { return Options{showVersion, port, content, html, jsonParse}; }

void restore(const Options& o) {
    showVersion = o.showVersion;
    port = o.port;
    content = o.content;
    html = o.html;
    jsonParse = o.jsonParse;
}

// The defaults as the program starts with them, taken before any parse.
const Options& defaults() {
    static const Options d = current();
    return d;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_options: %s\n", what);
    std::abort();
}

ParseOutcome parse(std::vector<std::string> args, Options& after) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    restore(defaults());
    const ParseOutcome outcome = parseOptions(static_cast<int>(args.size()), argv.data());
    after = current();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)defaults();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"tovix"};
    std::string arg;
    for (size_t i = 0; i < size && args.size() < 64; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0 && args.size() < 64) args.push_back(arg);

    Options first, second;
    const ParseOutcome a = parse(args, first);
    const ParseOutcome b = parse(args, second);
    if (a.exit ? (a.status != 0 && a.status != 2) : a.status != 0) fail("an undefined outcome");
    if (a.exit != b.exit || a.status != b.status) fail("the same arguments gave another outcome");
    if (!(first == second)) fail("the same arguments gave other option values");
    restore(defaults());
    return 0;
}
