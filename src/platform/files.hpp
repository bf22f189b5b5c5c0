#pragma once
// Whole-file reading and writing with the "op path: reason" error text.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// "op path: reason", the path exactly as given.
Error fileError(std::string_view operation, std::string_view path, int err);

// Writes all of `bytes` to `fd`, resuming after short writes and interruptions, and waiting
// where a non-blocking descriptor is full. 0, or the errno of the first other failure.
int writeAll(int fd, std::string_view bytes);

// How readWholeFile goes about it; every way gives the same bytes and errors.
struct ReadOptions {
    // Sizes the buffer from the file's size (one fstat). Off: the room kept from the last read
    // is the first guess, which saves the call where one buffer is reused for similar files.
    bool sizeFromFile = true;
    // Reads the parts of a large regular file (16 MiB and more each) on up to this many threads
    // at once, where copying from the page cache and making fresh memory are the slow parts.
    size_t mostThreads = 1;
    // Asks for transparent huge pages for a buffer of 64 MiB and more (where the system grants
    // them on request): a few hundred page faults instead of tens of thousands while the read
    // fills fresh memory.
    bool hugePages = false;
};

// Whether readRegularFile keeps a reserve descriptor for the calling thread (see there).
enum class Reserve { kept, none };

// The bytes of a file read whole, in memory of its own, kept for the next read into the same
// object and not cleared before a read.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    ~FileBytes();

    std::string_view view() const { return {data_, size_}; }
    // The same bytes, for their owner to change in place.
    std::span<char> writable() { return {buffer_.get(), size_}; }
    size_t size() const { return size_; }
    // Drops the bytes, and the memory kept for the next read when that is more than `most`.
    void trim(size_t most);
    // Gives the memory of the whole pages within bytes [from, to) back to the system, for bytes
    // the caller has done with: a large file decoded once need not sit whole beside its decoded
    // form. Those bytes read as zeros afterwards.
    void dropRange(size_t from, size_t to);

private:
    friend struct FileReader;
    friend MaybeError readWholeFile(const std::string& path, FileBytes& into, const ReadOptions& options);
    friend MaybeError readRegularFile(const std::string& path, FileBytes& into, size_t most, Reserve reserve);

    std::unique_ptr<char[]> buffer_;
    size_t room_ = 0;
    const char* data_ = nullptr;
    size_t size_ = 0;
};

// Reads the whole file into `into`, its earlier bytes dropped. Errors: "open PATH: reason" when
// it cannot be opened (then `into` is empty), "read PATH: reason" when reading fails (a
// directory, for one; then `into` holds the bytes read before the failure).
MaybeError readWholeFile(const std::string& path, FileBytes& into, const ReadOptions& options = {});

// Reads the file at `path` into `into`, its earlier bytes dropped, when it is a regular file:
// opening never waits (a named pipe or a device is opened without blocking, then refused), and
// at most `most` bytes are read, a longer file being read as far as that without an error. The
// room kept from the last read is the first guess. Errors as readWholeFile's; any kind of file
// but a regular one or a directory gives "read PATH: invalid argument". When descriptors have
// run out, the open is tried again with the calling thread's reserve descriptor let go; with
// `reserve` none, the thread neither takes nor keeps one (a read at start, before descriptors
// handed to the process are taken over, must not take their numbers).
MaybeError readRegularFile(const std::string& path, FileBytes& into, size_t most,
                           Reserve reserve = Reserve::kept);

// Opens `count` descriptors on /dev/null at start, one for each thread that will call
// readRegularFile: a thread takes one for its reserve at its first read, so that a read never
// fails for want of a descriptor, even when the descriptors ran out before the thread's first
// read. A thread that finds none left opens its own.
void setAsideDescriptors(size_t count);

// Replaces the file at `path` with `bytes` so that readers see the old or the new content, never
// a mix: written to a new file beside the real one, flushed, renamed over it. Devices, pipes and
// files with several names are written in place, as is a file whose owner a new file could not
// keep; see replace_file.cpp. Error texts name `path`, never the temporary file.
MaybeError replaceFile(const std::string& path, std::string_view bytes);

// The same for a document of `count` pieces written one after another, so that a document made
// in pieces needs no copy of its own. `piece(i)` is asked for each in order (again from the first
// if the file must be written a second way); its view need only hold until the next call. An
// exception of `piece` leaves the file as it was and is thrown on. `beforeInPlace`, when given,
// is called (and may throw) before a file is written in place, where a piece that failed half-way
// would leave the old bytes cut short: it can make every piece sure to be had.
MaybeError replaceFile(const std::string& path, size_t count,
                       const std::function<std::string_view(size_t)>& piece,
                       const std::function<void()>& beforeInPlace = {});
