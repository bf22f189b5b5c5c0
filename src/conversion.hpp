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

// The message list of a content file read from an export, to be written in parts.
struct PieceWork;
// The same read, checked and written in runs of the export, each on its own.
struct ExportRuns;

// What converting an export's bytes gave: the content file as pieces to be written one after
// another, or the fault of the step that failed with its text. Where `work` is set, the pieces
// between the first and the last are parts of the message list, left empty here: pieceOf makes
// them, as often as they are asked for.
struct ConvertedExport {
    enum class Fault { none, decoding, encoding };
    Fault fault = Fault::none;
    std::string faultText;
    std::vector<std::string> pieces;
    std::shared_ptr<PieceWork> work;
    std::shared_ptr<ExportRuns> runs;
};

// Told of each range [from, to) of the export that the conversion will not look at again; may
// be called from several threads at once.
using DoneWithExport = std::function<void(size_t from, size_t to)>;

// The general way: the export decoded into a Channel by the content file's reading rules, its
// messages renumbered and cleaned, the channel written in the content file's layout.
ConvertedExport convertThroughChannel(std::string_view bytes, const DoneWithExport& done);

// The same bytes made straight from the export, its long message list read in parts on several
// threads, texts taken from the export's bytes without copies of their own. Reads the whole
// export and leaves the writing of the messages to pieceOf, which can no longer fail but for
// want of memory; `bytes` must stay whole as long as pieces are made. False, with `into`
// untouched, for an export that it leaves to the general way: a key that matches a record's key
// only without regard to case, "messages" given twice, a field of the wrong kind, a top level
// that is no object, a number beyond the double range.
bool convertDirectly(std::string_view bytes, ConvertedExport& into);

// Thrown by pieceOf for a conversion in runs when a run holds what that way does not take, or
// is not valid JSON: nothing of its pieces may be kept, and the export goes the other ways.
struct LeftToOtherWays {};

// How many bytes of the export a run of the conversion in runs takes, about: a run is checked,
// read and written while its bytes are still in the CPU's cache.
inline constexpr size_t runBytes = size_t{1} << 20;

// The conversion in runs: the export's syntax is checked, its messages read and their pieces
// written all in one go, run by run, each run on the thread that makes its piece, so that the
// first pieces are written while the later runs are not yet read. Only the pieces tell whether
// the export is taken this way: pieceOf throws LeftToOtherWays for one that is not (no piece is
// made wrong; the one that throws is never given out), and then for every later one. False,
// with `into` untouched, for an export whose message list does not start with an object on a
// line of its own within its first megabyte.
bool convertInRuns(std::string_view bytes, ConvertedExport& into, size_t bytesInRun = runBytes);

// Piece `i` of the converted document (of converted.pieces.size()): a piece the conversion made
// as it stands, a part of the message list written into `buffer`. May run on several threads at
// once, each with a buffer of its own.
std::string_view pieceOf(const ConvertedExport& converted, size_t i, std::string& buffer);
