#pragma once
// The syntax pass of the JSON reader: checks that the whole input is one JSON text.
#include <cstddef>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace json {

// The most lists and objects that may be open at once.
inline constexpr size_t maxDepth = 10000;

// A list that is a member value of a top-level object, such as a long list of records.
struct RootList {
    size_t length = 0;
    // The byte offset of every element whose index is a multiple of rootListStride, so that
    // the decoder can split a long list into parts and read them side by side.
    std::vector<size_t> marks;
};

inline constexpr size_t rootListStride = 4096;

// What the syntax pass learns on the way that helps the decoding pass size its storage.
struct SyntaxFacts {
    std::vector<RootList> rootLists;  // in input order
};

// Checks `bytes` against the JSON grammar (RFC 8259, at most `maxDepth` open lists and objects).
// Errors: "invalid character 'C' <where>" or "unexpected end of JSON input".
MaybeError checkSyntax(std::string_view bytes, SyntaxFacts* facts = nullptr);

// How checkSyntaxInParts cuts its input.
struct PartsOptions {
    size_t mostParts = 1;                     // parts checked at once, each on a thread of its own
    size_t leastPartBytes = size_t{4} << 20;  // no part is cut smaller than this
    bool checkUTF8 = true;                    // false: no byte is checked, and validUTF8 is false
    // When set, told how many parts the input was cut into and how many of them were joined
    // from their own check, without a second one (for tests and measurements).
    size_t* parts = nullptr;
    size_t* joined = nullptr;
};

// checkSyntax on several threads, with the UTF-8 check of the whole input beside it: the input
// is cut at raw line ends (which valid JSON has only outside strings), or where it has none
// between the objects of a list ("},{"), into parts, each checked
// from the state its start most likely has, and the parts' bracket and grammar states are joined
// in order; a part whose start state was guessed wrong, or that holds a fault, is checked again
// from its true state. The error, the facts and `validUTF8` (every byte is valid UTF-8; set when
// there is no error) are those of checkSyntax and one UTF-8 check of the whole input.
MaybeError checkSyntaxInParts(std::string_view bytes, SyntaxFacts* facts, bool& validUTF8,
                              const PartsOptions& options);

}  // namespace json
