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

}  // namespace json
