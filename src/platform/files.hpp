#pragma once
// Whole-file reading and writing with the "op path: reason" error text.
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// "op path: reason", the path exactly as given.
Error fileError(std::string_view operation, std::string_view path, int err);

// Reads the whole file. Errors: "open PATH: reason" when it cannot be opened, "read PATH: reason"
// when reading fails (a directory, for one); then `value` holds the bytes read before the failure.
Result<std::string> readWholeFile(const std::string& path);

// The same read into `into`, whose earlier content is dropped and whose capacity is reused, so a
// caller that keeps one buffer reads files of similar size without allocating. Same error texts;
// after a failed read `into` holds the bytes read before it (none when the open failed).
MaybeError readWholeFileInto(const std::string& path, std::string& into);

// The bytes of a file read whole, in memory that was not cleared before the read.
struct FileBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// readWholeFile for large files read once: the same bytes, errors and partial bytes, but the
// parts of a large regular file are read by several threads at once (copying from the page
// cache and making fresh memory are the slow parts), and nothing is zero-filled first.
Result<FileBytes> readLargeFile(const std::string& path);

// Replaces the file at `path` with `bytes` so that readers see the old or the new content, never
// a mix: written to a new file beside the real one, flushed, renamed over it. Devices, pipes and
// files with several names are written in place, as is a file whose owner a new file could not
// keep; see files.cpp. Error texts name `path`, never the temporary file.
MaybeError replaceFile(const std::string& path, std::string_view bytes);
