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

// Counts the collections put in place by determineMaxID: numbers drawn for one are not for the
// next.
uint64_t collectionGeneration();

// Has the cache bring in one link of what findMessageByID(id) and the text it finds will read,
// without waiting for it: step 0 the index's slot for `id`, step 1 the message's record (its slot
// is read), step 2 the first bytes of its text (its record is read). Each step reads what the one
// before brought in, so a caller that takes them one request apart never waits on the memory
// (where the numbers are dense enough for the index's table; a sparse index is searched at each
// step). Changes nothing; an `id` without a message is let be.
void prefetchMessage(int64_t id, int step);
