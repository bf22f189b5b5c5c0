#pragma once
// The content file's JSON form: reading a Channel by its reading rules, writing it in its layout.
#include <string>
#include <string_view>

#include "channel.hpp"
#include "platform/error.hpp"

// Reads `bytes` into `target`. The whole input is syntax-checked first: on a syntax fault
// `target` is left as it was. Mismatches do not stop the read; the first one (in input order)
// is returned once the rest has been read. Error texts: "invalid character 'C' <where>",
// "unexpected end of JSON input", "json: cannot unmarshal <kind> into field <Record>.<keys> of
// type <type>" or "json: cannot unmarshal <kind> into value of type Channel".
MaybeError readChannel(std::string_view bytes, Channel& target);

// The channel as one JSON text, two blanks per level, no line feed after the closing brace.
// Fails only for a number without a JSON form (an infinity or a NaN).
Result<std::string> writeChannel(const Channel& channel);
