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
// lookup index of `messages` and the list of the servable numbers.
void determineMaxID();

// How many numbers within 1..maxID are servable: findMessageByID gives a message with a string
// text for them. maxID itself when every number has such a message; 0 when nothing can be served.
int64_t servableCount();

// The `index`-th smallest servable number, `index` within 1..servableCount(); with every number
// servable that is `index` itself. So a uniform draw of the index is one over the servable numbers.
int64_t servableNumber(int64_t index);

// The first message in file order whose number is `id`, or nullptr.
const Message* findMessageByID(int64_t id);
