#pragma once
// Decoding a syntax-checked JSON document: a cursor that steps through it value by value, so that
// the caller reads straight into its own records, without a tree of the whole document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/json/scan.hpp"
#include "platform/json/syntax.hpp"
#include "platform/json/value.hpp"

namespace json {

// Bytes that passed checkSyntax, with what the syntax pass learnt of them.
struct Document {
    std::string_view bytes;
    SyntaxFacts facts;
    bool validUTF8 = false;  // every byte is valid UTF-8, so no string needs checking on its own
    // The same bytes, writable, when their owner lets cursors decode strings within them
    // (Cursor::stringInPlace); null otherwise.
    char* writable = nullptr;
};

// How a document's UTF-8 is checked: all of it at once, up front (then a valid whole spares every
// string a check of its own), or only the strings that are read, each as it is read (for a reader
// that leaves most of the document unread, or looks at what it reads anyway).
enum class UTF8Check { whole, perString };

// Checks `bytes` (syntax, and with UTF8Check::whole UTF-8 beside it, on a second thread for large
// inputs) and describes them in `document`, which refers to `bytes`. Errors: those of checkSyntax.
MaybeError openDocument(std::string_view bytes, Document& document, UTF8Check check = UTF8Check::whole);

// Whether `bytes` are well-formed UTF-8, as a document's validUTF8 says of all of its bytes.
bool isValidUTF8(std::string_view bytes);

// The word that names the kind of the value that starts with `first` in mismatch texts: "string",
// "object", "array", "bool" or "number" ("null" is never asked for).
const char* kindName(unsigned char first);

// A JSON integer (an optional minus and digits; no fraction, no exponent) within the signed
// 64-bit range, as a number token of the document; false when the token is anything else.
bool parseInteger(std::string_view token, int64_t& out);

// A position in a Document, which must outlive it. The grammar is not checked again: each call
// must fit what is at the cursor (enter only at '{' or '[', string only at '"', and so on), as
// peek tells. Copies step independently of each other.
class Cursor {
public:
    explicit Cursor(const Document& document)
        : begin_(reinterpret_cast<const scan::Byte*>(document.bytes.data())),
          p_(begin_),
          end_(begin_ + document.bytes.size()),
          writable_(reinterpret_cast<scan::Byte*>(document.writable)),
          validUTF8_(document.validUTF8) {}

    // The offset of the cursor from the start of the document; seek goes to one.
    size_t offset() const { return static_cast<size_t>(p_ - begin_); }
    void seek(size_t offset) { p_ = begin_ + offset; }

    // The first byte of the value at the cursor, after white space: '{', '[', '"', 't', 'f',
    // 'n', '-' or a digit.
    unsigned char peek() {
        skipSpace();
        return *p_;
    }

    // At '{' or '[': steps inside. False when the object or list is empty (the cursor is then
    // past it).
    bool enter() {
        ++p_;
        skipSpace();
        if (*p_ == '}' || *p_ == ']') {
            ++p_;
            return false;
        }
        return true;
    }

    // After a member or element: true when another follows (the cursor is then at it), false at
    // the end of the object or list (the cursor is then past it).
    bool next() {
        skipSpace();
        return *p_++ == ',';
    }

    // At a member: reads its key and the colon, and leaves the cursor at the value. The view
    // holds until the next key.
    std::string_view key() {
        skipSpace();
        std::string_view read;
        // A key of valid UTF-8 without escapes (nearly every key) is its bytes as they stand: no
        // copy is made.
        const scan::Byte* close = scan::findQuoteOrBackslash(p_ + 1, end_);
        if (*close == '"' && (validUTF8_ || isValidKey(p_ + 1, close))) {
            read = {reinterpret_cast<const char*>(p_ + 1), static_cast<size_t>(close - p_ - 1)};
            p_ = close + 1;
        } else {
            string(key_);
            read = key_;
        }
        skipSpace();
        ++p_;  // ':'
        skipSpace();
        return read;
    }

    // At '"': replaces `out` with the decoded string (escapes resolved, lone surrogates and
    // bytes that are not valid UTF-8 replaced by U+FFFD) and steps past it.
    void string(std::string& out);

    // At '"': the same decoded string, left within the document's own bytes where the literal
    // stood (escapes are resolved into the room they took; no decoded form is longer), and
    // stepped past; `out` views it there until the bytes go. False, with nothing changed and the
    // cursor still at the string, where that cannot be done: the document is not writable, a
    // byte that is not valid UTF-8 would grow into U+FFFD, or escapes would change bytes before
    // the limit that leaveBytesBefore set.
    bool stringInPlace(std::string_view& out);

    // Makes stringInPlace change no byte before `offset`, where another thread may be reading.
    void leaveBytesBefore(size_t offset) { leaveBefore_ = offset; }

    // At a number: its text, stepped past.
    std::string_view numberToken() {
        const scan::Byte* start = p_;
        while (p_ < end_ && !isDelimiter(*p_)) ++p_;
        return {reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)};
    }

    // Steps past the value at the cursor, whatever it is.
    void skip();

    // At '"': steps past the string. True when it holds no escape, so that the bytes between its
    // quotes are its text as they stand (where they are valid UTF-8).
    bool skipPlainString();

    // Reads the value at the cursor into `target`, replacing what it held: numbers as the
    // nearest double, object members sorted by key with the later of a repeated key kept. A
    // number beyond the double range reads as nothing; the first such number's text is put in
    // `badNumber` (the rest is read all the same) and false returned. Deep nesting takes no
    // stack.
    bool value(Value& target, std::string_view& badNumber);

private:
    static bool isDelimiter(scan::Byte c) { return c == ',' || c == '}' || c == ']' || scan::isSpace(c); }
    void skipSpace() { p_ = scan::skipSpace(p_, end_); }
    // Whether a key's bytes are valid UTF-8: most keys are short and ASCII, told apart here
    // without a call.
    static bool isValidKey(const scan::Byte* p, const scan::Byte* end) {
        scan::Byte any = 0;
        for (const scan::Byte* q = p; q < end; ++q) any |= *q;
        return any < 0x80 || isValidUTF8({reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)});
    }
    void skipString();
    // A number at the cursor; false beyond the double range.
    bool number(double& out, std::string_view& token);
    // A scalar at the cursor.
    Value scalar(bool& ok, std::string_view& badNumber);
    bool compound(Value& target, std::string_view& badNumber);

    const scan::Byte* begin_;
    const scan::Byte* p_;
    const scan::Byte* end_;
    scan::Byte* writable_;
    size_t leaveBefore_ = 0;
    bool validUTF8_;
    std::string key_;
};

}  // namespace json
