#pragma once
// A scratch directory per test and small helpers for looking at files without the code under test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

class ScratchDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // Reachable by the unprivileged user that some tests switch to.
        std::filesystem::permissions(dir, std::filesystem::perms(0755));
    }

    std::string at(const std::string& name) const { return dir + "/" + name; }

    static void put(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    static std::string bytesOf(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static struct stat statOf(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info;
    }

    // The names in `directory`, dot files included: a left-over temporary file shows here.
    static std::set<std::string> namesIn(const std::string& directory) {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    TempDir scratch;
    std::string dir = scratch.path();
};

// Writes `bytes` into the named pipe at `path` on a thread of its own, `piece` bytes at a time, so
// that the reader at the other end meets short reads. Join the thread after reading.
std::thread feedPipe(const std::string& path, std::string bytes, size_t piece);

// Runs `body` in a child process as the user and group 65534 (nobody) when the tests run as root,
// so that permission bits apply; directly otherwise. Returns what `body` returned, or sets
// `skipReason` when the user cannot be switched.
std::string runUnprivileged(const std::function<std::string()>& body, std::string& skipReason);

// Runs `body` in a child process (for process-wide limits) and returns what it returned.
std::string runInChild(const std::function<std::string()>& body);
