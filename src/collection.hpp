#pragma once
// The process-wide message collection: loaded once at start, read-only afterwards.
#include <cstdint>
#include <string>

#include "channel.hpp"
#include "platform/error.hpp"

extern Channel messages;
extern int64_t maxID;

// Reads the content file into `messages` and sets `maxID`. On a read failure nothing is
// touched; on a decoding failure `maxID` is not set.
MaybeError loadMessages(const std::string& filename);

// Sets `maxID` to the greatest message number if that is at least 1, else 0; and rebuilds the
// lookup index of `messages`.
void determineMaxID();

// The first message in file order whose number is `id`, or nullptr.
const Message* findMessageByID(int64_t id);
