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

// Where a check of a document in runs starts: at the document's start, or at an element of a list
// that is a member value of the top-level object, just after the comma before it.
enum class RunStart { document, listElement };

// What checkRun notes, when asked, of the elements of lists that are member values of the
// top-level object: where each starts and, for an object, where the values of the members named
// by `keys` (lower-case ASCII) start, so that a reader can go straight to them.
struct ElementNotes {
    static constexpr size_t mostKeys = 2;
    static constexpr size_t none = static_cast<size_t>(-1);
    std::string_view keys[mostKeys];
    struct Element {
        size_t at = 0;                           // the element's first byte
        size_t values[mostKeys] = {none, none};  // where the value of each named member starts
        // Where such a value ends when it is a string, and whether that holds an escape.
        size_t stringEnds[mostKeys] = {none, none};
        bool escaped[mostKeys] = {false, false};
        // A member key with an escape or a byte beyond ASCII, one that equals a name only
        // without regard to ASCII case, or a name met twice: the reader looks at it whole.
        bool unusual = false;
    };
    std::vector<Element> elements;
    size_t closed = none;  // where such a list was first closed, at its ']'
};

// Checks bytes [from, to) of `bytes` as checkSyntax would from the state `start` names; a run
// that ends at the input's end is checked through it. `endsAtListElement`: the run stopped at
// `to` in the listElement state, so that the next run can go on from there; a run that stops in
// any other state, or within a token, leaves it false (without an error). The errors are those
// of checkSyntax, but for a run that does not start at the document's start, where they need not
// be the first of the whole. With `notes`, what it notes is added there.
MaybeError checkRun(std::string_view bytes, size_t from, size_t to, RunStart start, bool& endsAtListElement,
                    ElementNotes* notes = nullptr);

}  // namespace json
