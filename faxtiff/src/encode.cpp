// The exported line encoders.
#include <algorithm>
#include <limits>

#include "faxtiff/faxtiff.h"
#include "faxtiff/t4_coding.h"
#include "file_record.h"
#include "guard.h"

namespace faxtiff {
namespace {

// Whether a page's counters can take everything the waiting buffer holds and
// `lines` more lines without passing what the directory can record.
bool CountersHaveRoom(const FaxFile& f, int lines) {
    constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
    return f.bytesWritten <= kMost - static_cast<std::int32_t>(f.pending.size()) &&
           f.linesWritten <= kMost - lines;
}

// Codes one line at `to` (room bytes), preceded by the page's leading EOL
// when it is the page's first, in the fill order asked for. Returns the
// bytes taken, or -1 when the line cannot be coded in that room. The caller
// clears leadingEol once the bytes are kept.
int CodeLine(const FaxFile& f, const std::uint8_t* line, std::size_t lineBytes, bool lsbFirst,
             std::uint8_t* to, std::size_t room) {
    std::size_t prefix = 0;
    if (f.leadingEol) {
        to[0] = 0x00;
        to[1] = f.fillOrder == 2 ? 0x80 : 0x01;
        prefix = 2;
    }
    const int coded = EncodeLineLsbFirst(line, lineBytes, to + prefix, room - prefix);
    if (coded < 0) return -1;
    if (!lsbFirst) ReverseBits(to + prefix, static_cast<std::size_t>(coded));
    return static_cast<int>(prefix) + coded;
}

// Codes lines straight into the waiting bytes, for as long as those keep room
// for the longest line after them and checkpoints are left: the common path,
// with no look-up and no check per line beyond the coding itself. Returns
// the lines coded, or -1 when the next one cannot be.
int CodeIntoWaitingBytes(FaxFile& f, const std::uint8_t* first, std::size_t stride, int count,
                         std::size_t lineBytes, bool lsbFirst) {
    const std::size_t room = f.encodeBuffer.size();
    std::uint8_t* const waiting = f.pending.data();
    const std::size_t lastStart = f.pending.size() - room;
    std::size_t at = f.pendingBytes;
    std::int32_t bytes = f.bytesWritten;
    std::int32_t lines = f.linesWritten;
    int done = 0;
    int result = 0;
    while (done < count && at <= lastStart && f.checkpoints.size() < kCheckpointCapacity) {
        if (lsbFirst && lineBytes == FAX_LINE_BYTES && !f.leadingEol) {
            // A stretch of empty lines, coded in one go; each still gets its
            // checkpoint.
            const std::size_t most = std::min({static_cast<std::size_t>(count - done),
                                               kCheckpointCapacity - f.checkpoints.size(),
                                               (lastStart - at) / kEmptyLineCodedBytes + 1});
            const int empty = EncodeEmptyLinesLsbFirst(
                first + static_cast<std::size_t>(done) * stride, stride, static_cast<int>(most),
                waiting + at, f.pending.size() - at);
            for (int i = 0; i < empty; ++i) {
                at += kEmptyLineCodedBytes;
                bytes += kEmptyLineCodedBytes;
                ++lines;
                f.checkpoints.push_back({at, bytes, lines});
            }
            done += empty;
            if (empty > 0) continue;
        }
        const int coded = CodeLine(f, first + static_cast<std::size_t>(done) * stride, lineBytes,
                                   lsbFirst, waiting + at, room);
        if (coded < 0) {
            result = -1;
            break;
        }
        f.leadingEol = false;
        at += static_cast<std::size_t>(coded);
        bytes += coded;
        ++lines;
        // Where the file's counters go back to, should a write stop past here.
        f.checkpoints.push_back({at, bytes, lines});
        ++done;
    }
    f.pendingBytes = at;
    f.bytesWritten = bytes;
    f.linesWritten = lines;
    return done > 0 ? done : result;
}

// Codes one line through the file's own buffer and queues it: the path when
// nothing waits to be written after a failed write, or a page's counters
// near their limit.
bool CodeOneLine(FaxFile& f, const std::uint8_t* line, std::size_t lineBytes, bool lsbFirst) {
    std::uint8_t* const buffer = f.encodeBuffer.data();
    const int coded = CodeLine(f, line, lineBytes, lsbFirst, buffer, f.encodeBuffer.size());
    if (coded < 0) return false;
    const auto total = static_cast<std::size_t>(coded);
    if (f.bytesWritten >
            std::numeric_limits<std::int32_t>::max() - static_cast<std::int32_t>(total) ||
        f.linesWritten == std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    if (!QueueWrite(f, buffer, total)) return false;
    f.leadingEol = false;
    f.bytesWritten += static_cast<std::int32_t>(total);
    f.linesWritten += 1;
    MarkWritten(f);
    return true;
}

}  // namespace

int EncodeLines(int handle, const std::uint8_t* first, std::size_t stride, int count, int lineBytes,
                bool lsbFirst) {
    // The waiting buffer may grow: a failed allocation fails the line.
    return Guarded(-1, [&]() -> int {
        FaxFile* file = LookupHandle(handle);
        if (file == nullptr || count < 0 || lineBytes < 0 ||
            (first == nullptr && lineBytes > 0 && count > 0)) {
            return -1;
        }
        FaxFile& f = *file;
        // Like the other writers: only a page appended on this handle has a
        // directory for the counts (without one they would land on the file
        // header, and on a read handle the write would fail later and stick).
        if (f.lengthEntryPosition == 0) return -1;
        const std::size_t room = f.encodeBuffer.size();
        int done = 0;
        while (done < count) {
            // Waiting bytes without room for the longest line, or without
            // checkpoints left, go to the file first.
            if (!f.pending.empty() && (f.pending.size() - f.pendingBytes < room ||
                                       f.checkpoints.size() >= kCheckpointCapacity)) {
                FlushPending(f);
            }
            const std::uint8_t* const line = first + static_cast<std::size_t>(done) * stride;
            if (!f.writeFailed && !f.pending.empty() && CountersHaveRoom(f, count - done)) {
                const int coded = CodeIntoWaitingBytes(
                    f, line, stride, count - done, static_cast<std::size_t>(lineBytes), lsbFirst);
                if (coded < 0) break;
                done += coded;
            } else if (CodeOneLine(f, line, static_cast<std::size_t>(lineBytes), lsbFirst)) {
                ++done;
            } else {
                break;
            }
        }
        return done == 0 && count > 0 ? -1 : done;
    });
}

}  // namespace faxtiff

extern "C" {

int EncodeLine(int /*reserved*/, std::uint8_t* out, int* length, const std::uint8_t* line,
               int lineBytes, int lsbFirst) {
    if (out == nullptr || length == nullptr || *length < 0 || lineBytes < 0 ||
        (line == nullptr && lineBytes > 0)) {
        return -1;
    }
    const int coded = faxtiff::EncodeLineLsbFirst(line, static_cast<std::size_t>(lineBytes), out,
                                                  static_cast<std::size_t>(*length));
    if (coded < 0) return -1;
    if (lsbFirst == 0) faxtiff::ReverseBits(out, static_cast<std::size_t>(coded));
    *length = coded;
    return 0;
}

int tiffEncodeLine(int handle, const std::uint8_t* line, int lineBytes, int lsbFirst) {
    return faxtiff::EncodeLines(handle, line, 0, 1, lineBytes, lsbFirst != 0) == 1 ? 0 : -1;
}

}  // extern "C"
