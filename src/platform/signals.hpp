#pragma once
// Signals that ask the process to stop: waited for on a thread of their own, and the process
// ended by the signal once the stop is done.
#include <chrono>
#include <initializer_list>

// Blocks `signals` in the calling thread, and so in the threads it starts afterwards, and starts
// a thread that calls `onFirst` with the first of them to arrive. A second one ends the process
// at once, by that signal; so does the first once `mostWaited` has passed since it came, whatever
// holds the stop up. Call before starting other threads.
void watchStopSignals(std::initializer_list<int> signals, void (*onFirst)(int signal),
                      std::chrono::milliseconds mostWaited);

// Ends the process by `signal`, with the signal's default action, as if it had not been caught:
// the parent sees the same status as for an uncaught signal.
[[noreturn]] void endBySignal(int signal);
