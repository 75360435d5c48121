// A whole input file as one read-only block of memory: mapped when it is a
// regular file, otherwise (a pipe, a terminal) read in large blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace faxtiff::tooling {

class MappedFile {
public:
    MappedFile() = default;
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // False with errno set when the file cannot be opened or read.
    bool Open(const std::string& path);
    std::span<const std::uint8_t> Bytes() const { return {data_, size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;
    std::vector<std::uint8_t> copy_;  // what was read from a stream
};

}  // namespace faxtiff::tooling
