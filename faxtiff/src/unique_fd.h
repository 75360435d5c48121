// Owns an operating-system file descriptor, with the read, write and seek
// calls the fax file container makes (direct, unbuffered).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ovplatform/platform.h"

namespace faxtiff {

// The platform's owner of a descriptor, with the calls the container makes.
class UniqueFd : public ov::UniqueFd {
public:
    using ov::UniqueFd::UniqueFd;
    void Reset() { reset(); }

    bool SeekTo(std::uint64_t offset) const;
    std::int64_t Size() const;
    // Reads up to count bytes, retrying after interruptions; returns the bytes
    // read (fewer at the end of the file) or -1.
    long Read(void* buffer, std::size_t count) const;
    // Writes every byte at offset without moving the position (one call
    // where a seek there and back would take three); true when all of them
    // were written.
    bool WriteAllAt(const void* buffer, std::size_t count, std::uint64_t offset) const;
    // The same, telling how many bytes went out before a failure.
    bool WriteAllAt(const void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done) const;
    // Cuts the file to length bytes.
    bool Truncate(std::uint64_t length) const;
};

// Opens path for reading only; the file must exist and not be in use by
// another handle (no sharing). Invalid on failure.
UniqueFd OpenForReadingUnshared(const char* path);
// Creates path for writing only, replacing a file that is there (a link is
// replaced, never followed); fails while the file is in use elsewhere.
// The new file is readable only by its owner.
//
// A file there that is ours and has no other name is taken over rather than
// removed and created anew, which costs the file system far more: its old
// bytes stay until they are written over, and keptBytes tells how many there
// are, so that the writer cuts what lies past its own end. Otherwise
// keptBytes is 0.
UniqueFd CreateForWritingUnshared(const char* path, std::uint64_t& keptBytes);

}  // namespace faxtiff
