#pragma once
// Writing a Channel in the content file's indented layout.
#include <string>

#include "channel.hpp"
#include "platform/error.hpp"

namespace json {

// The channel as one JSON text, two blanks per level, no line feed after the closing brace.
// Fails only for a number without a JSON form (an infinity or a NaN).
Result<std::string> writeChannel(const Channel& channel);

}  // namespace json
