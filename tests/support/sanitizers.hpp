#pragma once
// Whether the tests (and so the binary of the same build folder) run under a sanitizer, and the
// waits that stretch with it.
#include <chrono>

// True when this program, and so the binary it tests, is built with AddressSanitizer or
// ThreadSanitizer. Freed memory then stays resident (quarantine, shadow memory) and everything
// runs several times slower.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// How many times slower than a plain build a sanitizer build runs at its worst here: the server
// builds its answers and the clients check them with every memory access watched.
constexpr int slowdown() {
#if defined(__SANITIZE_THREAD__)
    return 6;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 6;
#else
    return sanitized() ? 3 : 1;
#endif
#else
    return sanitized() ? 3 : 1;
#endif
}

// `wait` stretched by the slowdown: for a wait that only tells "slow" from "stuck" (an answer
// that must come, a process that must end), never for a bound that a test asserts as short.
constexpr std::chrono::milliseconds scaled(std::chrono::milliseconds wait) { return wait * slowdown(); }
