#pragma once
// The global allocation functions replaced, to count allocations and to make them fail. Only
// the test binaries that link allocations.cpp have them, each as a binary of its own.
#include <atomic>
#include <cstddef>

namespace allocations {

// While true, every operator new made on a thread that is not `uncounted` adds one to `count`.
extern std::atomic<bool> counting;
extern std::atomic<size_t> count;
// Set on a thread whose own allocations are not counted (the test's, say).
extern thread_local bool uncounted;
// While true, every operator new throws std::bad_alloc.
extern std::atomic<bool> failing;

}  // namespace allocations
