#include "platform/pages.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/threads.hpp"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

PageRange wholePagesWithin(const void* data, size_t size) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
    return start < end ? PageRange{start, end} : PageRange{};
}

void bringInPages(void* data, size_t size, size_t parts) {
    // Plain names, not a structured binding: the lambda below captures them.
    const PageRange range = wholePagesWithin(data, size);
    const uintptr_t start = range.start;
    const uintptr_t end = range.end;
    if (start >= end || parts == 0) return;
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // A refusal (an old kernel, memory that cannot be had now) leaves the pages to come at their
    // first touch, as they would have.
    const uintptr_t pages = (end - start) / page;
    if (parts <= 1 || pages < parts) {
        (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
        return;
    }
    runTasks(parts, [&](size_t k) {
        const uintptr_t from = start + pages * k / parts * page;
        const uintptr_t to = start + pages * (k + 1) / parts * page;
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    });
}
