#pragma once
// Heap tuning for a short process that allocates much at once.

// Makes every thread's heap grow by 64 MiB at a time instead of little more than each request,
// so that a burst of small allocations on several threads makes few system calls. Untouched
// pages cost no memory. Meant for a process that ends soon after the burst.
void growHeapsInLargeSteps();

// Back to the usual steps of 128 KiB after such a burst, for a process that goes on; what the
// heaps took meanwhile stays theirs. Like any setting of the step, this leaves the size from which
// blocks are mapped on their own at 128 KiB (glibc no longer raises it after large frees), so
// large blocks keep going back to the system when freed.
void growHeapsInUsualSteps();
