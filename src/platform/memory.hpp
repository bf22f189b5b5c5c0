#pragma once
// Heap tuning for a short process that allocates much at once, and letting go of large
// structures on a thread of their own.
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

// Makes every thread's heap grow by 64 MiB at a time instead of little more than each request,
// so that a burst of small allocations on several threads makes few system calls. Untouched
// pages cost no memory. Meant for a process that ends soon after the burst.
void growHeapsInLargeSteps();

// Back to the usual steps of 128 KiB after such a burst, for a process that goes on; what the
// heaps took meanwhile stays theirs. Like any setting of the step, this leaves the size from which
// blocks are mapped on their own at 128 KiB (glibc no longer raises it after large frees), so
// large blocks keep going back to the system when freed.
void growHeapsInUsualSteps();

// A thread that destroys what it was given, started with the termination signals blocked (so
// that a signal goes to the thread that holds them back while it writes, never to this one).
// The destructor waits for it. Without a thread the object is destroyed at once.
class BackgroundRelease {
public:
    explicit BackgroundRelease(std::shared_ptr<void> held);
    BackgroundRelease(BackgroundRelease&&) = default;
    BackgroundRelease& operator=(BackgroundRelease&&) = default;
    ~BackgroundRelease();

private:
    std::thread thread_;
};

// Moves `object` away and lets go of it on a thread of its own while the caller goes on; the
// returned handle waits for that thread when it goes.
template <class T>
BackgroundRelease releaseInBackground(T&& object) {
    static_assert(!std::is_lvalue_reference_v<T>, "pass the object with std::move");
    return BackgroundRelease(std::make_shared<std::decay_t<T>>(std::move(object)));
}
