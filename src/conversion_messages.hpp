#pragma once
// An export's messages read straight from its bytes into small entries that point into them, and
// written from there as the content file has them: the ways of conversion that take the export
// as it stands share these.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/cursor.hpp"

// How a kept message's text is written.
enum class Form : uint8_t {
    string,   // a string that is not empty: numbered
    parts,    // a list with at least one fragment that has words: numbered, the words joined
    asItWas,  // anything else but the empty string: keeps its number, written as read
};

constexpr size_t noText = std::numeric_limits<size_t>::max();

// One message that stays in the content file.
struct Entry {
    int64_t id = 0;        // the export's number, written for asItWas
    size_t text = noText;  // the offset of the text value in the export; noText for nothing
    size_t length = 0;     // the bytes of a string or list text
    Form form = Form::asItWas;
    bool plain = false;  // a string text without escapes
};

// A run of the list's elements, read by one thread. Each takes a cache line of its own: the
// threads reading neighbouring parts change their records at every element.
struct alignas(64) Part {
    size_t to = 0;  // where its bytes in the export end
    std::vector<Entry> entries;
    size_t textBytes = 0;
};

// A run of a part's messages written as one piece, numbered on from `firstNumber`.
struct Slice {
    size_t part = 0;
    size_t from = 0;  // its entries in the part
    size_t to = 0;
    int64_t firstNumber = 1;
    bool firstInList = false;
};

// A message number at the cursor over `field`; false for anything but an integer or null.
bool readID(json::Cursor& c, int64_t& field);

// The channel's field `key` (channelName or channelID) at the cursor: the name over `name`, a
// string or null (which leaves it); the number over `id`, as readID reads it. False for anything
// else.
bool readChannelField(json::Cursor& c, int key, std::string& name, int64_t& id);

// The content file's bytes before its first message: the channel's name and number, and the
// opening of the message list.
void appendHead(std::string& out, std::string_view name, int64_t id);

// One element of the list at the cursor: an object read as a message, or null (a message
// numbered 0 without text), added to the part unless its text is the empty string. False for
// anything the general way is left to handle.
bool readElement(json::Cursor& c, Part& part);

// The same for an object element from the places the syntax pass noted in it: where it noted
// nothing unusual, only the values of "id" and "text" need reading.
bool readNotedElement(json::Cursor& c, const json::ElementNotes::Element& element, Part& part);

// The part's messages [slice.from, slice.to) as the general writer puts them inside the
// "messages" list, appended to `out`.
void appendSlice(const json::Document& document, const Part& part, const Slice& slice, std::string& out);

// The export in runs, each checked, read and written on its own (conversion_runs.cpp).
struct ExportRuns;

// Piece `i` of a conversion in runs, made into `buffer`; throws LeftToOtherWays for a run that
// way does not take.
std::string_view runPiece(const ExportRuns& runs, size_t i, std::string& buffer);
