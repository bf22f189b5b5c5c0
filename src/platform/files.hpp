#pragma once
// Whole-file reading and writing with the "op path: reason" error text.
#include <functional>
#include <memory>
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
    // Maps a non-empty regular file instead of copying it: for a large file read once.
    bool mapped = false;
    // Reads the parts of a large regular file (16 MiB and more each) on up to this many threads
    // at once, where copying from the page cache and making fresh memory are the slow parts.
    size_t mostThreads = 1;
    // Asks for transparent huge pages for a buffer of 64 MiB and more (where the system grants
    // them on request): a few hundred page faults instead of tens of thousands while the read
    // fills fresh memory.
    bool hugePages = false;
};

// The bytes of a file read whole: in memory of its own, kept for the next read into the same
// object and not cleared before a read, or mapped read-only from the file.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&& other) noexcept;
    ~FileBytes();

    std::string_view view() const { return {data_, size_}; }
    size_t size() const { return size_; }
    // Drops the bytes, and the memory kept for the next read when that is more than `most`.
    void trim(size_t most);
    // Gives the memory of the whole pages within bytes [from, to) back to the system, for bytes
    // the caller has done with: a large file decoded once need not sit whole beside its decoded
    // form. Those bytes read as zeros (or, mapped, as the file) afterwards.
    void dropRange(size_t from, size_t to);

private:
    friend struct FileReader;
    friend MaybeError readWholeFile(const std::string& path, FileBytes& into, const ReadOptions& options);
    void unmap();

    std::unique_ptr<char[]> buffer_;
    size_t room_ = 0;
    const char* data_ = nullptr;
    size_t size_ = 0;
    void* mapping_ = nullptr;
    size_t mappedLength_ = 0;
};

// Reads the whole file into `into`, its earlier bytes dropped. Errors: "open PATH: reason" when
// it cannot be opened (then `into` is empty), "read PATH: reason" when reading fails (a
// directory, for one; then `into` holds the bytes read before the failure).
MaybeError readWholeFile(const std::string& path, FileBytes& into, const ReadOptions& options = {});

// Replaces the file at `path` with `bytes` so that readers see the old or the new content, never
// a mix: written to a new file beside the real one, flushed, renamed over it. Devices, pipes and
// files with several names are written in place, as is a file whose owner a new file could not
// keep; see replace_file.cpp. Error texts name `path`, never the temporary file.
MaybeError replaceFile(const std::string& path, std::string_view bytes);

// The same for a document of `count` pieces written one after another, so that a document made
// in pieces needs no copy of its own. `piece(i)` is asked for each in order (again if the file
// must be written a second way).
MaybeError replaceFile(const std::string& path, size_t count,
                       const std::function<std::string_view(size_t)>& piece);
