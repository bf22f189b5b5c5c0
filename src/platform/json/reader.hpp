#pragma once
// Reading a Channel from bytes by the content file's reading rules.
#include <string_view>

#include "channel.hpp"
#include "platform/error.hpp"

namespace json {

// Reads `bytes` into `target`. The whole input is syntax-checked first: on a syntax fault
// `target` is left as it was. Mismatches do not stop the read; the first one (in input order)
// is returned once the rest has been read. Error texts: "invalid character 'C' <where>",
// "unexpected end of JSON input", "json: cannot unmarshal <kind> into field <Record>.<keys> of
// type <type>" or "json: cannot unmarshal <kind> into value of type Channel".
MaybeError readChannel(std::string_view bytes, Channel& target);

}  // namespace json
