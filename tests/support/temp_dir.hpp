#pragma once
// A scratch folder for one test.
#include <string>
#include <string_view>

// A fresh directory under the system's temporary directory, removed with its content at the end,
// also where a test made folders in it read-only.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes (replaces) the file `name` with `bytes` and gives its path.
    std::string write(const std::string& name, std::string_view bytes) const;

private:
    std::string path_;
};
