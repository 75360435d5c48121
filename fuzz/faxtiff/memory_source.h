// Coded bytes held in memory, handed to a line decoder as its byte supply.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace faxfuzz {

struct MemorySource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t position;
};

// A faxtiff::CodedByteSource over a MemorySource.
inline int FetchFromMemory(void* context, std::uint8_t* destination, int wanted) {
    auto* memory = static_cast<MemorySource*>(context);
    const std::size_t count = std::min(static_cast<std::size_t>(wanted), memory->size - memory->position);
    if (count > 0) std::memcpy(destination, memory->data + memory->position, count);
    memory->position += count;
    return static_cast<int>(count);
}

}  // namespace faxfuzz
