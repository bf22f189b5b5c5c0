#pragma once
// Text helpers: quoting for messages, the integer syntaxes, replace-all.
#include <cstdint>
#include <string>
#include <string_view>

// The double-quoted form used in option messages: backslash before " and \, escapes for control
// characters (\a \b \f \n \r \t \v, else \xNN), \xNN for each byte that is not valid UTF-8,
// \uNNNN / \UNNNNNNNN for other non-printable characters; printable characters stay as they are.
std::string quote(std::string_view bytes);

// The same quoting for one character between single quotes ('\'' for the quote itself).
std::string quoteRune(char32_t rune);

enum class IntegerParse { ok, syntax, range };

// The option integer syntax: sign, 0x/0b/0o/0 prefixes, single underscores between digits,
// signed 64-bit range.
IntegerParse parseInteger(std::string_view text, int64_t& out);

// A plain decimal: optional single + or -, one or more ASCII digits (leading zeros allowed),
// nothing else, within the signed 64-bit range.
bool parseDecimal(std::string_view text, int64_t& out);

// Appends value in decimal (a leading "-" when negative).
void appendDecimal(std::string& out, int64_t value);
std::string decimal(int64_t value);

// Every occurrence of `from` replaced by `to`, scanning left to right without overlaps;
// the inserted text is not scanned again. `from` must not be empty.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// The same replacement, appended to `out`.
void appendReplaced(std::string& out, std::string_view text, std::string_view from, std::string_view to);
