#pragma once
// Whole-file reads submitted to the kernel as one linked io_uring chain (open, read, close), with
// the plain calls where the kernel refuses io_uring.
#include <cstdint>
#include <string>

#include "platform/error.hpp"

// How readWholeFileChained reads: by the chain where the kernel allows it, or by the plain calls.
enum class ReadWay { chainWherePossible, plainCalls };

// readWholeFile (sizeFromFile off) with the same outcome (the bytes, the error texts, the partial bytes after a
// failed read, `into`'s capacity reused), made in one system call where it can be: open, read to
// the end and close go to the kernel together. Each thread sets up its own ring on its first read.
MaybeError readWholeFileChained(const std::string& path, std::string& into,
                                ReadWay way = ReadWay::chainWherePossible);

// Whether this thread can submit chains; sets up its ring when it has none yet. False where the
// kernel refuses io_uring (ENOSYS, EPERM, a failed set-up) or lacks one of the operations.
bool chainedReadsAvailable();

// How this thread's reads so far were made: whole chains, and reads by the plain calls.
struct ChainedReadCounts {
    uint64_t chains = 0;
    uint64_t plainReads = 0;
};
ChainedReadCounts chainedReadCounts();
