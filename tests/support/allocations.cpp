/*
 * Replaces the global new and delete with malloc and free, adding a count and a forced failure
 * that tests steer through shared atomics and one thread-local flag.
 */
#include "support/allocations.hpp"

#include <cstdlib>
#include <new>

namespace allocations {

std::atomic<bool> counting{false};
std::atomic<size_t> count{0};
thread_local bool uncounted = false;
std::atomic<bool> failing{false};

}  // namespace allocations

void* operator new(std::size_t size) {
    if (allocations::counting.load(std::memory_order_relaxed) && !allocations::uncounted)
        allocations::count.fetch_add(1);
    if (allocations::failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
    // malloc(0) may return null, which would pass for exhausted memory, so size zero asks for one
    // byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// g++ takes the free of what this operator new returned for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
