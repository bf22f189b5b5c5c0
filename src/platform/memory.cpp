/*
 * Sets glibc's process-wide padding for heap growth.
 */
#include "platform/memory.hpp"

#include <malloc.h>

void growHeapsInLargeSteps() { mallopt(M_TOP_PAD, 64 << 20); }

// 128 << 10 is 131072 bytes, glibc's default padding.
void growHeapsInUsualSteps() { mallopt(M_TOP_PAD, 128 << 10); }
