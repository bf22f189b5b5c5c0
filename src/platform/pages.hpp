#pragma once
// Fresh memory brought in ahead of its first writes.
#include <cstddef>
#include <cstdint>

// The whole pages within [data, data + size): [start, end), empty when there are none.
struct PageRange {
    uintptr_t start = 0;
    uintptr_t end = 0;
};
PageRange wholePagesWithin(const void* data, size_t size);

// Has the system give the whole pages within [data, data + size) at once, in `parts` parts side by
// side on helper threads, so that the first writes there take no page fault each (on a virtual
// machine a fault costs more than filling its page). The contents stay as they were. While a part
// is given no other thread of the process can map memory (start a thread, grow a heap), so a
// caller that others wait on brings a large range in piece by piece. Where the system cannot
// (before Linux 5.14) nothing is done, and the pages come at their first touch as before.
void bringInPages(void* data, size_t size, size_t parts);
