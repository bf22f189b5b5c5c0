#pragma once
// Writing JSON in the indented layout: two blanks per level, each member or element on a line of
// its own, empty objects and lists as {} and [].
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"

namespace json {

// Appends `text` as a JSON string: \" \\ \n \r \t, \u00XX for other control characters,
// \u003c \u003e \u0026 for < > &, \u2028 \u2029, \ufffd for each byte that is not valid UTF-8.
void appendString(std::string& out, std::string_view text);

// The same escapes for `text` already known to be valid UTF-8 (as every decoded string is),
// without the quotes around it, so that several texts can make one written string.
void appendValidStringBody(std::string& out, std::string_view text);

// The same for the text of a string literal of valid UTF-8, `literal` being its bytes between
// the quotes, without decoding it first: true where its escapes are only those this writer
// writes the same way (\" \\ \n \r \t); false, with `out` as it was, for any other escape, which
// the caller decodes first.
bool appendLiteralBody(std::string& out, std::string_view literal);

// Appends the shortest digits that read back as `value`: plain notation (zeros after the digits
// where needed) for 0 and magnitudes in [1e-6, 1e21), else exponent notation such as 1e-7 or
// 1.5e+21. Fails (and appends nothing) for an infinity or a NaN: "json: unsupported value: +Inf".
MaybeError appendNumber(std::string& out, double value);

// A comma, a line feed and the blanks of the deepest indentation that the writer puts out in
// one piece (deeper lines are made up on the spot).
inline constexpr size_t quickIndent = 254;
struct LineBreaks {
    char text[2 + quickIndent];
    constexpr LineBreaks() : text() {
        text[0] = ',';
        text[1] = '\n';
        for (size_t i = 2; i < sizeof text; ++i) text[i] = ' ';
    }
};
inline constexpr LineBreaks lineBreaks{};

// A member key written many times, escaped once: its string form followed by ": ".
struct Key {
    explicit Key(std::string_view name);
    std::string written;
};

// Builds one JSON text in `out` from a stream of events: open and close objects and lists,
// member keys, scalar values and whole Values. The caller keeps to the grammar (a key before
// each member value, balanced opens and closes); the writer places the commas, line feeds and
// indentation. Nothing is written after the last closing bracket.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}
    // A writer for the value of a member `depth` levels deep, just after its key, each level
    // around it already holding something: for one part of a document written on its own.
    Writer(std::string& out, size_t depth) : out_(out), open_(depth, Level{'}', false}), afterKey_(true) {}

    void openObject() { open('{', '}'); }
    void openList() { open('[', ']'); }
    // Closes the innermost open object or list.
    void close() {
        const Level level = open_.back();
        open_.pop_back();
        if (!level.empty) newLine(false);
        out_.push_back(level.closer);
    }
    // The key of the next member of the innermost object, escaped like any string.
    void key(std::string_view name);
    // The same for a key prepared once.
    void key(const Key& name) {
        beforeValue();
        out_.append(name.written);
        afterKey_ = true;
    }

    void string(std::string_view text) {
        beforeValue();
        appendString(out_, text);
    }
    void integer(int64_t value);
    // Fails (and writes nothing) for an infinity or a NaN, as appendNumber does.
    MaybeError number(double value);
    void boolean(bool value) { scalar(value ? "true" : "false"); }
    void null() { scalar("null"); }
    // A whole value; object members in ascending byte order of their keys. Deep nesting takes
    // no stack: the open containers are kept in a list of their own. Fails for a number without
    // a JSON form, leaving the text unfinished.
    MaybeError value(const Value& value) {
        if (const std::string* text = value.string()) {
            string(*text);
            return std::nullopt;
        }
        return compound(value);
    }

private:
    void open(char bracket, char closer) {
        beforeValue();
        out_.push_back(bracket);
        open_.push_back(Level{closer});
    }
    // Writer::value for anything but a string.
    MaybeError compound(const Value& value);
    // Before a value: a list element's comma, line feed and indentation; nothing after a key.
    void beforeValue() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (open_.empty()) return;
        Level& level = open_.back();
        newLine(!level.empty);
        level.empty = false;
    }
    void scalar(std::string_view text) {
        beforeValue();
        out_.append(text);
    }
    // A comma if `comma`, a line feed and the indentation of the innermost level: one piece of
    // lineBreaks up to a depth that covers every usual document.
    void newLine(bool comma) {
        const size_t blanks = 2 * open_.size();
        if (blanks > quickIndent) return deepLine(comma);
        out_.append(lineBreaks.text + (comma ? 0 : 1), (comma ? 2 : 1) + blanks);
    }
    void deepLine(bool comma);

    struct Level {
        char closer;
        bool empty = true;
    };
    std::string& out_;
    std::vector<Level> open_;
    bool afterKey_ = false;
};

}  // namespace json
