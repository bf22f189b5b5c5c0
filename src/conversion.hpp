#pragma once
// Converting a group's export into a content file.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reads the export named by `jsonParse`, writes the content file at `content` and prints one
// line with the outcome. Returns true on success.
bool parseJSON();

// What converting an export's bytes gave: the content file as pieces to be written one after
// another, or the fault of the step that failed with its text.
struct ConvertedExport {
    enum class Fault { none, decoding, encoding };
    Fault fault = Fault::none;
    std::string faultText;
    std::vector<std::string> pieces;
};

// Told of each range [from, to) of the export that the conversion will not look at again; may
// be called from several threads at once.
using DoneWithExport = std::function<void(size_t from, size_t to)>;

// The general way: the export decoded into a Channel by the content file's reading rules, its
// messages renumbered and cleaned, the channel written in the content file's layout.
ConvertedExport convertThroughChannel(std::string_view bytes, const DoneWithExport& done);

// The same bytes made straight from the export, its long message list in parts on several
// threads, texts taken from the export's bytes without copies of their own. False, with `into`
// untouched and `done` never called, for an export that it leaves to the general way: a key
// that matches a record's key only without regard to case, "messages" given twice, a field of
// the wrong kind, a top level that is no object, a number beyond the double range.
bool convertDirectly(std::string_view bytes, ConvertedExport& into, const DoneWithExport& done);
