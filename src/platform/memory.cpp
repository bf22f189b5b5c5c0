#include "platform/memory.hpp"

#include <malloc.h>
#include <pthread.h>

#include <system_error>

#include "platform/termination.hpp"

void growHeapsInLargeSteps() { mallopt(M_TOP_PAD, 64 << 20); }

void growHeapsInUsualSteps() { mallopt(M_TOP_PAD, 128 << 10); }

BackgroundRelease::BackgroundRelease(std::shared_ptr<void> held) {
    // The new thread takes the mask of this one at its start.
    const TerminationDeferred blockedInTheNewThread;
    try {
        thread_ = std::thread([gone = std::move(held)]() mutable { gone.reset(); });
    } catch (const std::system_error&) {
        // No thread: what was held went with the callable that could not be started.
    }
}

BackgroundRelease::~BackgroundRelease() {
    if (thread_.joinable()) thread_.join();
}
