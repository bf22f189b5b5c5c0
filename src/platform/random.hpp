#pragma once
// Pseudo-random draws for many threads at once, without a lock.
#include <cstdint>

// Seeds the draws of every thread from one value; each thread derives a sequence of its own
// from it. Meant to be called once, before the threads that draw start.
void seedRandom(int64_t seed);

// A number drawn uniformly from 1..upper (upper >= 1) from the calling thread's own generator.
int64_t drawUniform(int64_t upper);
