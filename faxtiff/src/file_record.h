// The record behind a fax file handle and the process-wide table of handles.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "unique_fd.h"

namespace faxtiff {

struct StripEntry {
    std::uint32_t offset = 0;
    std::uint32_t bytes = 0;
};

// Counts the lines in coded bytes written to a page, and the read-ahead
// state of the coded-data streams; reset per page.
struct CodedStreamState {
    static constexpr int kLookAheadBytes = 256;

    // Line counting: consecutive 0 code bits, whether the current run of 0
    // bits has already been taken as an EOL, whether an EOL has been seen on
    // the page, and whether code bits have come since the last one. An EOL
    // after nothing but fill, as the page's leading EOL and the EOLs of the
    // return to control, ends no line. Fill order 1 counts from the most
    // significant bit.
    struct LineCounter {
        std::int32_t zeroRun = 0;
        std::int32_t counted = 0;
        std::int32_t eolSeen = 0;
        std::int32_t lineData = 0;
        std::int32_t leadBits = 0;  // bits since the first 0 bit, before the first EOL
        std::uint32_t fillOrder = 2;
    };
    LineCounter counter;
    // 0xFF bytes that ended a block of written data: they are written when
    // more data follows (they may be code) and left out at the page's end.
    std::int64_t heldFill = 0;
    // Line skipping: the bytes of the current line are dropped, the previous
    // byte ended in four 0 code bits, byte-aligned EOLs passed on the page.
    std::int32_t skip = 0;
    std::int32_t previousZero = 0;
    std::uint16_t lineCounter = 0;
    // Page data read ahead by tiffReadLine, not yet delivered.
    std::array<std::uint8_t, kLookAheadBytes> lookAhead{};
    std::int32_t lookAheadPosition = 0;
    std::int32_t lookAheadFill = 0;

    void ResetEolCounter(std::uint32_t fillOrder) {
        counter = LineCounter{};
        counter.fillOrder = fillOrder;
        heldFill = 0;
    }
    void ResetReading() {
        skip = 0;
        previousZero = 0;
        lineCounter = 0;
        lookAheadPosition = 0;
        lookAheadFill = 0;
    }
};

struct FaxFile {
    UniqueFd file;
    std::uint32_t firstDirectory = 0;
    std::uint32_t nextDirectory = 0;
    std::uint32_t linkPosition = 0;  // where the next appended page's offset goes
    std::uint32_t stripOffset = 0;
    std::uint32_t stripBytes = 0;
    std::int32_t pageNumber = 0;
    std::int32_t bytesLeft = 0;
    std::uint32_t imageLength = 0;
    std::uint32_t imageWidth = 0;
    std::int32_t bytesWritten = 0;
    std::int32_t linesWritten = 0;
    std::uint32_t fillOrder = 0;
    std::uint32_t fine = 0;
    std::uint32_t lengthEntryPosition = 0;
    // The directory entries from the line count to the byte count of the
    // page being written, as on file: the counts are patched here and the
    // whole stretch written back at once.
    std::array<std::uint8_t, 108> countEntries{};

    // Strips of the current page being read.
    bool hasStripTable = false;
    std::vector<StripEntry> strips;
    std::size_t stripIndex = 0;
    std::uint32_t stripConsumed = 0;
    std::uint32_t rowsPerStrip = 0;

    // Directories met since the first page, so that a chain that points back
    // cannot be walked for ever.
    std::unordered_set<std::uint32_t> visitedDirectories;
    // The ImageLength of every page met since the first one, added up: what
    // the pages so far claim to hold, judged against the file's size.
    std::uint64_t linesClaimed = 0;

    // Everything written to a file created for writing waits here
    // (kPendingCapacity bytes) and reaches the file in large writes at
    // pendingStart: the header, the directories and the coded lines, so that
    // a short file takes one write. Flushed before anything else touches the
    // file. A failed write sticks, so that the page and the close report it;
    // failedAt is where it stopped.
    bool forWriting = false;
    std::vector<std::uint8_t> pending;
    std::size_t pendingBytes = 0;
    std::uint64_t pendingStart = 0;
    bool writeFailed = false;
    std::uint64_t failedAt = 0;
    // The end of everything written so far, waiting bytes aside; the next
    // page's directory goes there.
    std::uint64_t writtenEnd = 0;
    // The length of an earlier file written over in place (see
    // CreateForWritingUnshared): what of it lies past writtenEnd is cut when
    // the waiting bytes are written. 0 once done.
    std::uint64_t keptBytes = 0;
    // The page's counters as they stood when its bytes last reached the
    // file: a failed write sets the counters back to these, so the
    // directory describes the data the file really holds.
    std::int32_t bytesOnFile = 0;
    std::int32_t linesOnFile = 0;
    // Where each write of the page ends in the waiting bytes, with the
    // counters after it: when only part of the waiting bytes reaches the
    // file, the counters go back to the last write that did so whole.
    struct Checkpoint {
        std::size_t pendingEnd = 0;
        std::int32_t bytes = 0;
        std::int32_t lines = 0;
    };
    // Room for kCheckpointCapacity of them is taken with the waiting buffer,
    // so that coding a page allocates nothing; when they are full the
    // waiting bytes are written (see MarkWritten).
    std::vector<Checkpoint> checkpoints;

    // Coding state of the page being written or read.
    bool leadingEol = false;
    std::array<std::uint8_t, 2048> encodeBuffer{};
    CodedStreamState stream;
};

constexpr std::size_t kPendingCapacity = 64 * 1024;
// A blank line takes 5 coded bytes: this many checkpoints last for a whole
// waiting buffer of most pages' lines.
constexpr std::size_t kCheckpointCapacity = 4096;

// Gives a file created or appended to its waiting buffer and checkpoints,
// once per file and not per page; a closed file's buffers are kept for the
// next (KeepWriteBuffers), so that writing file after file neither
// allocates nor touches fresh memory each time.
void ReserveWriteBuffers(FaxFile& file);
void KeepWriteBuffers(FaxFile& file);

// Writes the waiting bytes; false when this or an earlier write failed
// (the page's counters then go back to what reached the file).
bool FlushPending(FaxFile& file);
// Adds bytes after the waiting ones, at pendingStart + pendingBytes (through
// the waiting buffer); false when they cannot be written.
bool QueueWrite(FaxFile& file, const std::uint8_t* bytes, std::size_t count);

// Records the page's counters after bytes were queued; writes the waiting
// bytes when the checkpoints are full.
inline void MarkWritten(FaxFile& f) {
    if (f.checkpoints.size() == kCheckpointCapacity) {
        // Everything queued goes to the file now; the counters then stand
        // as written (or fall back, should the write fail).
        FlushPending(f);
        return;
    }
    f.checkpoints.push_back({f.pendingBytes, f.bytesWritten, f.linesWritten});
}
// The most coded lines that `bytes` bytes can hold: the shortest line the
// decoder takes is an EOL of 12 bits.
constexpr std::uint64_t LinesDataCanHold(std::uint64_t bytes) { return bytes * 8 / 12; }

// True when the current page claims (ImageLength) no more lines than its
// coded data can hold, and the pages met since the first one claim together
// no more than the whole file can. A page past that is damaged or forged:
// its lines would be made up from nothing.
bool PageFitsItsData(const FaxFile& file);

// Codes `count` lines of lineBytes bytes each, `stride` bytes apart from
// first on, onto the page being written on handle, as tiffEncodeLine codes
// one (lsbFirst: the coded bytes in fill order 2 as they come). Returns the
// lines coded, fewer when one could not be, or -1 when none could.
int EncodeLines(int handle, const std::uint8_t* first, std::size_t stride, int count, int lineBytes,
                bool lsbFirst);

// The record of a valid handle in use, or null.
FaxFile* LookupHandle(int handle);

// Reads up to `wanted` bytes of the current page's coded data into
// destination, strip after strip. Returns the bytes delivered, or -1 when
// the page has no strip table or every strip has been used up. The caller
// lowers bytesLeft.
int ReadPageData(FaxFile& file, std::uint8_t* destination, int wanted);

}  // namespace faxtiff
