#pragma once
// Writing a Channel in the content file's indented layout.
#include <string>
#include <string_view>

#include "channel.hpp"
#include "platform/error.hpp"

namespace json {

// The channel as one JSON text, two blanks per level, no line feed after the closing brace.
// Fails only for a number without a JSON form (an infinity or a NaN).
Result<std::string> writeChannel(const Channel& channel);

// Appends `text` as a JSON string: \" \\ \n \r \t, \u00XX for other control characters,
// \u003c \u003e \u0026 for < > &, \u2028 \u2029, \ufffd for each byte that is not valid UTF-8.
void appendString(std::string& out, std::string_view text);

// Appends the shortest digits that read back as `value`: plain notation (zeros after the digits
// where needed) for 0 and magnitudes in [1e-6, 1e21), else exponent notation such as 1e-7 or
// 1.5e+21. Fails (and appends nothing) for an infinity or a NaN: "json: unsupported value: +Inf".
MaybeError appendNumber(std::string& out, double value);

}  // namespace json
