#pragma once
// Checks of the server's own invariants: on in the Debug and sanitizer builds (TOVIX_CHECKS),
// compiled out elsewhere. A failed check names itself on standard error and aborts.
#include <cstdio>
#include <cstdlib>

#if defined(TOVIX_CHECKS) && TOVIX_CHECKS
#define TOVIX_CHECK(condition, what)                                                       \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            std::fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, what); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (false)
#else
#define TOVIX_CHECK(condition, what) \
    do {                             \
    } while (false)
#endif
