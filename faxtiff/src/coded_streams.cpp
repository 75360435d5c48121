// Coded page data moved into and out of a page as it is, without decoding:
// a sender reads a page's bytes (optionally every second line, or line by
// line with a minimum length), a receiver writes bytes as they arrive and
// the lines in them are counted for the page's directory.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "faxtiff/faxtiff.h"
#include "faxtiff/t4_coding.h"
#include "file_record.h"
#include "guard.h"

namespace faxtiff {
namespace {

// A byte-aligned EOL in the page's bit order: a byte whose last four code
// bits are 0 (byte AND zero mask is 0) followed by the end byte holds eleven
// 0 bits and a 1.
struct AlignedEol {
    std::uint8_t end;
    std::uint8_t zeroMask;

    explicit AlignedEol(std::uint32_t fillOrder)
        : end(fillOrder == 1 ? 0x01 : 0x80), zeroMask(fillOrder == 1 ? 0x0F : 0xF0) {}
    bool EndsInZeros(std::uint8_t byte) const { return (byte & zeroMask) == 0; }
};

constexpr int kEolZeros = 11;
// Code bits before a page's first EOL that make a line: fewer cannot code a
// line of 1728 pixels or more (a white line alone takes 17), so they are
// stray bits, not a line.
constexpr int kShortestLineBits = 13;

constexpr std::array<std::uint8_t, 256> MakeFill() {
    std::array<std::uint8_t, 256> fill{};
    for (auto& byte : fill) byte = 0xFF;
    return fill;
}
constexpr std::array<std::uint8_t, 256> kFill = MakeFill();
constexpr int kSkipChunkBytes = 4096;

// Adds the lines that end in bytes to the count, carrying the state from one
// call to the next so that an EOL split between two writes is seen once. A
// line ends at an EOL preceded by code bits since the previous EOL (or since
// the page's start).
int CountLineEnds(CodedStreamState::LineCounter& state, const std::uint8_t* bytes,
                  std::size_t count) {
    const bool msbFirst = state.fillOrder == 1;
    int lines = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            const int value = msbFirst ? (byte >> (7 - bit)) & 1 : (byte >> bit) & 1;
            if (state.eolSeen == 0 && (value == 0 || state.leadBits > 0) &&
                state.leadBits < kShortestLineBits) {
                ++state.leadBits;
            }
            if (value != 0) {
                // The 1 that closes an EOL is not code of the next line.
                // Before the first EOL, data as long as the shortest coded
                // line is a line: a page whose data does not begin with an
                // EOL still has its first line, while idle fill (all 1s) and
                // a few stray bits are none.
                if (state.eolSeen != 0) {
                    state.lineData = state.zeroRun < kEolZeros ? 1 : 0;
                } else if (state.leadBits >= kShortestLineBits) {
                    state.lineData = 1;
                }
                state.zeroRun = 0;
                state.counted = 0;
            } else if (state.counted == 0 && ++state.zeroRun == kEolZeros) {
                state.counted = 1;
                if (state.lineData != 0) ++lines;
                state.eolSeen = 1;
            }
        }
    }
    return lines;
}

// Writes fillBefore 0xFF bytes and then bytes onto the page being written,
// and adds them and their lines to the page's counters; the counters and the
// line counter stay as they were when the bytes cannot be written.
bool WriteCounted(FaxFile& f, std::int64_t fillBefore, const std::uint8_t* bytes, int count) {
    // Only a page appended to this handle has a directory to receive the
    // counts; without one they would land on the file header.
    if (f.lengthEntryPosition == 0) return false;
    if (fillBefore > std::numeric_limits<std::int32_t>::max() - count ||
        f.bytesWritten > std::numeric_limits<std::int32_t>::max() - count - fillBefore) {
        return false;
    }
    CodedStreamState::LineCounter counter = f.stream.counter;
    // Any number of 0xFF bytes leaves the counter as one does: a run of 1 bits.
    if (fillBefore > 0) CountLineEnds(counter, kFill.data(), 1);
    const int lines = CountLineEnds(counter, bytes, static_cast<std::size_t>(count));
    if (f.linesWritten > std::numeric_limits<std::int32_t>::max() - lines) return false;
    for (std::int64_t left = fillBefore; left > 0;) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left, kFill.size()));
        if (!QueueWrite(f, kFill.data(), piece)) return false;
        left -= static_cast<std::int64_t>(piece);
    }
    if (!QueueWrite(f, bytes, static_cast<std::size_t>(count))) return false;
    f.stream.counter = counter;
    f.stream.heldFill = 0;
    f.bytesWritten += static_cast<std::int32_t>(fillBefore) + count;
    f.linesWritten += lines;
    MarkWritten(f);
    return true;
}

// Reads up to wanted bytes of page data and lowers bytesLeft by what
// arrived. Fewer bytes than asked means the page's data has ended: bytesLeft
// drops to 0 so that callers reading until it does are not held for ever.
int TakePageData(FaxFile& f, std::uint8_t* destination, int wanted) {
    const int got = ReadPageData(f, destination, wanted);
    const int delivered = std::max(got, 0);
    f.bytesLeft -= delivered;
    if (delivered < wanted) f.bytesLeft = 0;
    return got;
}

// Every second line of a fine page dropped, as described by the skip state.
int ReadSkippingLines(FaxFile& f, std::uint8_t* destination, int count) {
    const AlignedEol eol(f.fillOrder);
    CodedStreamState& s = f.stream;
    std::array<std::uint8_t, kSkipChunkBytes> chunk;
    int stored = 0;
    // Each refill asks for no more than the room left, so the chunk is used
    // up before the destination is full and no byte read is lost.
    while (stored < count && f.bytesLeft > 0) {
        const int wanted = std::min({count - stored, f.bytesLeft, kSkipChunkBytes});
        const int got = TakePageData(f, chunk.data(), wanted);
        if (got <= 0) break;
        for (int i = 0; i < got; ++i) {
            const std::uint8_t byte = chunk[static_cast<std::size_t>(i)];
            if (s.skip == 0) destination[stored++] = byte;
            if (s.previousZero != 0 && byte == eol.end) {
                ++s.lineCounter;
                s.skip = s.lineCounter & 1;
            }
            s.previousZero = eol.EndsInZeros(byte) ? 1 : 0;
        }
    }
    return stored;
}

int ReadData(int handle, std::uint8_t* destination, int count, int skip, int reverse,
             int* bytesLeft) {
    FaxFile* f = LookupHandle(handle);
    if (f == nullptr || count < 0 || (destination == nullptr && count > 0)) return -1;
    int delivered = 0;
    if (f->bytesLeft > 0 && count > 0) {
        if (skip != 0 && f->fine != 0) {
            delivered = ReadSkippingLines(*f, destination, count);
        } else {
            delivered = TakePageData(*f, destination, std::min(count, f->bytesLeft));
            if (delivered <= 0) {
                if (bytesLeft != nullptr) *bytesLeft = f->bytesLeft;
                return -1;
            }
        }
        if (reverse != 0) ReverseBits(destination, static_cast<std::size_t>(delivered));
    }
    if (bytesLeft != nullptr) *bytesLeft = std::max(f->bytesLeft, 0);
    return delivered;
}

// The next byte of page data through the look-ahead buffer; false when the
// page's data has ended.
bool NextLookAheadByte(FaxFile& f, std::uint8_t& byte) {
    CodedStreamState& s = f.stream;
    if (s.lookAheadPosition >= s.lookAheadFill) {
        s.lookAheadPosition = 0;
        s.lookAheadFill = 0;
        if (f.bytesLeft <= 0) return false;
        const int wanted = std::min(f.bytesLeft, CodedStreamState::kLookAheadBytes);
        const int got = TakePageData(f, s.lookAhead.data(), wanted);
        if (got <= 0) return false;
        s.lookAheadFill = got;
    }
    byte = s.lookAhead[static_cast<std::size_t>(s.lookAheadPosition++)];
    return true;
}

int ReadLine(FaxFile& f, std::uint8_t* buffer, int capacity, int minimumLength) {
    const AlignedEol eol(f.fillOrder);
    int stored = 0;
    bool taken = false;
    bool previousZero = false;
    std::uint8_t byte = 0;
    while (stored < capacity && NextLookAheadByte(f, byte)) {
        taken = true;
        if (previousZero && byte == eol.end) break;
        buffer[stored++] = byte;
        previousZero = eol.EndsInZeros(byte);
    }
    // Nothing left on the page: no line, not a line of fill.
    if (!taken) return 0;
    const int padded = std::min(std::max(minimumLength, 0), capacity);
    if (stored < padded) {
        std::memset(buffer + stored, 0, static_cast<std::size_t>(padded - stored));
        stored = padded;
    }
    if (stored < capacity) buffer[stored++] = eol.end;
    return stored;
}

}  // namespace
}  // namespace faxtiff

using faxtiff::FaxFile;
using faxtiff::Guarded;
using faxtiff::LookupHandle;

extern "C" {

int tiffWriteData(int handle, std::uint8_t* data, int count, int reverse) {
    return Guarded(-1, [&] {
        FaxFile* f = LookupHandle(handle);
        if (f == nullptr || count < 0 || (data == nullptr && count > 0)) return -1;
        if (count == 0) return 0;
        // Idle 0xFF bytes are left out before the page's first data. 0xFF
        // bytes that end a block are held back: written when more data
        // follows, as they may be code, and left out at the page's end.
        const bool firstData = f->bytesWritten == 0;
        int first = 0;
        int end = count;
        if (firstData) {
            while (first < end && data[first] == 0xFF) ++first;
        }
        while (end > first && data[end - 1] == 0xFF) --end;
        if (first == end) {
            if (!firstData) f->stream.heldFill += count;
            return count;
        }
        if (reverse != 0) faxtiff::ReverseBits(data, static_cast<std::size_t>(count));
        const int length = end - first;
        if (!faxtiff::WriteCounted(*f, f->stream.heldFill, data + first, length)) return -1;
        f->stream.heldFill = count - end;
        return length;
    });
}

int tiffCopyData(int handle, const std::uint8_t* data, int count) {
    return Guarded(-1, [&] {
        FaxFile* f = LookupHandle(handle);
        if (f == nullptr || count < 0 || (data == nullptr && count > 0)) return -1;
        if (count == 0) return 0;
        return faxtiff::WriteCounted(*f, f->stream.heldFill, data, count) ? 0 : -1;
    });
}

int tiffReadDataFast(int handle, std::uint8_t* destination, int count, int skip, int reverse,
                     int* bytesLeft) {
    return Guarded(-1, [&] {
        return faxtiff::ReadData(handle, destination, count, skip, reverse, bytesLeft);
    });
}

int tiffReadData(int handle, std::uint8_t* destination, int count, int skip, int reverse,
                 int* bytesLeft) {
    return tiffReadDataFast(handle, destination, count, skip, reverse, bytesLeft);
}

int tiffReadLine(int handle, std::uint8_t* buffer, int capacity, int minimumLength) {
    return Guarded(-1, [&] {
        FaxFile* f = LookupHandle(handle);
        if (f == nullptr || buffer == nullptr || capacity <= 0) return -1;
        return faxtiff::ReadLine(*f, buffer, capacity, minimumLength);
    });
}

}  // extern "C"
