#pragma once
// Converting a group's export into a content file.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Reads the export named by `jsonParse`, writes the content file at `content` and prints one
// line with the outcome. Returns true on success.
bool parseJSON();

// The pieces of a content file still to be made, and how far that has come.
struct PieceWork;

// What converting an export's bytes gave: the content file as pieces to be written one after
// another, or the fault of the step that failed with its text. Where `work` is set, the pieces
// are made by makePieces, all of them before the file is opened.
struct ConvertedExport {
    enum class Fault { none, decoding, encoding };
    Fault fault = Fault::none;
    std::string faultText;
    std::vector<std::string> pieces;
    std::shared_ptr<PieceWork> work;
};

// Told of each range [from, to) of the export that the conversion will not look at again; may
// be called from several threads at once.
using DoneWithExport = std::function<void(size_t from, size_t to)>;

// The general way: the export decoded into a Channel by the content file's reading rules, its
// messages renumbered and cleaned, the channel written in the content file's layout.
ConvertedExport convertThroughChannel(std::string_view bytes, const DoneWithExport& done);

// The same bytes made straight from the export, its long message list read in parts on several
// threads, texts taken from the export's bytes without copies of their own. Reads the whole
// export and leaves the writing of the messages to makePieces, which can no longer fail; `bytes`
// must stay until it has ended. False, with `into` untouched and `done` never called, for an
// export that it leaves to the general way: a key that matches a record's key only without
// regard to case, "messages" given twice, a field of the wrong kind, a top level that is no
// object, a number beyond the double range.
bool convertDirectly(std::string_view bytes, ConvertedExport& into, const DoneWithExport& done);

// Makes the pieces not yet made, one after another until none is left, telling `done` of the
// export's bytes each one leaves behind. May run on several threads at once.
void makePieces(ConvertedExport& converted);
