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
// lookup index of `messages` and the list of the numbers in use.
void determineMaxID();

// How many numbers within 1..maxID some message has: maxID itself when no number is missing.
int64_t numbersInUse();

// The `index`-th smallest of those numbers, `index` within 1..numbersInUse(); with no number
// missing that is `index` itself. So a uniform draw of the index is one over the numbers in use.
int64_t numberInUse(int64_t index);

// The first message in file order whose number is `id`, or nullptr.
const Message* findMessageByID(int64_t id);
