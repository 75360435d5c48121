// A private prefix: a fresh directory that the platform layer uses as its
// prefix (and that child processes get through ORVANE_PREFIX), removed
// afterwards. Tests, benchmarks and fuzz targets each run in one, so they
// never touch the user's own data.
#pragma once

#include <filesystem>
#include <string>

namespace ovtest {

class TempPrefix {
public:
    TempPrefix();
    // The prefix is the directory named name inside the fresh one (a name
    // with characters of other scripts, or a long one).
    explicit TempPrefix(const std::string& name);
    ~TempPrefix();
    TempPrefix(const TempPrefix&) = delete;
    TempPrefix& operator=(const TempPrefix&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path top_;
    std::filesystem::path path_;
};

// The directory holding the test binaries and the built programs.
std::filesystem::path BinaryDirectory();

}  // namespace ovtest
