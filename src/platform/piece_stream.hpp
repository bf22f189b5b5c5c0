#pragma once
// A document handed to its writer piece by piece while the later pieces are still being made on
// helper threads, each into a buffer that is used again once the writer has passed it.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Makes piece `i` of a document: its bytes, made into `buffer` (its earlier bytes replaced) or
// held elsewhere for as long as the document is written. Runs on several threads at once, each
// with a buffer of its own; the same `i` always gives the same bytes.
using MakePiece = std::function<std::string_view(size_t i, std::string& buffer)>;

// Gives piece `i` of a document; the view holds until the next call. Asked in order, and again
// from an earlier piece when the writer starts over.
using NextPiece = std::function<std::string_view(size_t i)>;

// What the writer is given: the pieces one by one, and a way to have all of them made first.
struct PieceFeed {
    NextPiece next;
    // Makes every piece not yet made, each into memory of its own, and returns once all are (an
    // exception of `make` is thrown here): from then on `next` only hands them out.
    std::function<void()> makeAll;
};

// How the pieces are made while they are written.
struct PieceStreamOptions {
    size_t makers = 1;  // helper threads beside the writer
    size_t ahead = 4;   // pieces made at most beyond the one the writer holds; buffers kept
};

// Runs `write` on the calling thread, with a feed of the pieces of a document of `count` pieces,
// while helper threads make them with `make` in order ahead of the writer. A piece that
// no helper has taken yet (there may be none) is made by the writer itself; one asked again is
// made again. An exception of `make` reaches the writer when it asks for a piece, and one of
// `write` ends the helpers; either is thrown here once all have ended.
void streamPieces(size_t count, const MakePiece& make,
                  const std::function<void(const PieceFeed& feed)>& write, const PieceStreamOptions& options);
