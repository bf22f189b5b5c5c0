#pragma once
// The content file's JSON form: reading a Channel by its reading rules, writing it in its layout.
#include <cstddef>
#include <functional>
#include <span>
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

// The same, telling `done` of each range [from, to) of `bytes` that the read will not look at
// again, so that the caller can let their memory go while the rest is decoded. `done` may be
// called from several threads at once, and is not called when the syntax check fails.
MaybeError readChannel(std::string_view bytes, Channel& target,
                       const std::function<void(size_t from, size_t to)>& done);

// The same into texts that stay where they were read: string texts are decoded within `bytes`
// (into the room their literals took) and the messages refer to them there, so `bytes` must
// outlive every text taken from them and not change meanwhile. Gives the same channel and error
// as readChannel, and changes no byte on a syntax fault.
MaybeError readChannelInPlace(std::span<char> bytes, Channel& target);

// The channel as one JSON text, two blanks per level, no line feed after the closing brace.
// Fails only for a number without a JSON form (an infinity or a NaN).
Result<std::string> writeChannel(const Channel& channel);
