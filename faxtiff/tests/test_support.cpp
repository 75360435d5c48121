/*
 * Test helpers for the fax library: raw file input and output, little-endian field access for
 * hand-built TIFF bytes, bit strings packed into coded bytes, decoding of coded bytes held in
 * memory, synthetic fax lines, and writing and loading whole fax files through the library's own
 * calls. DecodeAll and DecodeAllInBatches feed a T4LineDecoder through FetchFromMemory, which
 * hands out a MemorySource buffer piece by piece until it is used up. WriteFax and LoadPage go
 * through the library's create, append, open and page-finding calls, together with CFaxPageImage.
 * ReverseCodedData uses the strip offset and size that LoadPage reports to flip bits in the raw
 * file bytes.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "faxtiff/page_image.h"
#include "faxtiff/t4_coding.h"

namespace faxtest {

// When the file cannot be opened the stream buffer yields nothing, so the result is an empty
// vector rather than an error.
Bytes ReadFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Any earlier content is truncated away; a failed open or write is not reported to the caller.
void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFileText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Little-endian: bytes 0x34, 0x12 give 0x1234. at() throws std::out_of_range when offset + 1 is
// past the end.
std::uint16_t Get16(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

// Built from two little-endian halves: bytes 78 56 34 12 give 0x12345678.
std::uint32_t Get32(const Bytes& bytes, std::size_t offset) {
    return Get16(bytes, offset) | (static_cast<std::uint32_t>(Get16(bytes, offset + 2)) << 16);
}

// Only the low 16 bits of value are stored; anything above them is dropped. at() throws when the
// two bytes do not fit.
void Put16(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    bytes.at(offset) = static_cast<std::uint8_t>(value);
    bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}

void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    // The low half goes to the lower offset, matching Get32.
    Put16(bytes, offset, value & 0xFFFF);
    Put16(bytes, offset + 2, value >> 16);
}

// Every character other than '0' and '1' is skipped, so spaces or other separators may be used
// freely. Returning *this lets several calls be chained.
BitString& BitString::Add(std::string_view bits) {
    for (char c : bits) {
        if (c == '0' || c == '1') bits_.push_back(c);
    }
    return *this;
}

// The byte count rounds up: 9 bits give 2 bytes. For the bits "101", lsbFirst gives 0x05, while
// most significant bit first gives 0xA0.
Bytes BitString::Pack(bool lsbFirst) const {
    Bytes out((bits_.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i) {
        if (bits_[i] == '1') {
            out[i / 8] |= static_cast<std::uint8_t>(lsbFirst ? (1u << (i % 8)) : (0x80u >> (i % 8)));
        }
    }
    return out;
}

namespace {
// data must outlive every decoder call that reads through this source; position counts the bytes
// already handed out.
struct MemorySource {
    const Bytes* data;
    std::size_t position = 0;
};
// Hands out min(wanted, bytes left). A return of 0 once the buffer is used up is how the decoder
// sees the end of the data.
int FetchFromMemory(void* context, std::uint8_t* destination, int wanted) {
    auto* source = static_cast<MemorySource*>(context);
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(wanted), source->data->size() - source->position);
    std::copy_n(source->data->data() + source->position, count, destination);
    source->position += count;
    return static_cast<int>(count);
}
}  // namespace

// Stops at the first call that does not return a full line of kLineBytes, so a final line that is
// cut short or fails to decode is left out. The line buffer is reused each time and copied by
// push_back.
std::vector<Bytes> DecodeAll(const Bytes& coded, bool lsbFirst, bool reference) {
    MemorySource source{&coded};
    faxtiff::T4LineDecoder decoder;
    decoder.Reset(&FetchFromMemory, &source, lsbFirst);
    std::vector<Bytes> lines;
    Bytes line(kLineBytes);
    while ((reference ? decoder.DecodeLineReference(line.data(), kLineBytes)
                      : decoder.DecodeLine(line.data(), kLineBytes)) == kLineBytes) {
        lines.push_back(line);
    }
    return lines;
}

// Collects the got lines of each DecodeLines call and stops after the first call that returns
// fewer than batch lines.
std::vector<Bytes> DecodeAllInBatches(const Bytes& coded, bool lsbFirst, int batch) {
    MemorySource source{&coded};
    faxtiff::T4LineDecoder decoder;
    decoder.Reset(&FetchFromMemory, &source, lsbFirst);
    std::vector<Bytes> lines;
    // Rows past those decoded keep this pattern, so that a write beyond them shows.
    Bytes rows(static_cast<std::size_t>(batch + 1) * kLineBytes, 0x5A);
    for (;;) {
        // DecodeLines is given room for batch lines only; the extra row at index batch is the
        // guard checked below.
        const int got = decoder.DecodeLines(rows.data(), batch);
        for (int i = 0; i < got; ++i) {
            lines.emplace_back(rows.begin() + static_cast<std::ptrdiff_t>(i) * kLineBytes,
                               rows.begin() + static_cast<std::ptrdiff_t>(i + 1) * kLineBytes);
        }
        // Checked after every call, so an overrun in any batch is reported, not only in the last
        // one.
        if (!std::all_of(rows.begin() + static_cast<std::ptrdiff_t>(batch) * kLineBytes, rows.end(),
                         [](std::uint8_t b) { return b == 0x5A; })) {
            ADD_FAILURE() << "DecodeLines wrote past the rows it was given";
        }
        if (got < batch) return lines;
    }
}

// Every byte is 0xFF, because a 1 bit is white.
Bytes WhiteLine() { return Bytes(kLineBytes, 0xFF); }

// Pixel x is bit 7 - x % 8 of byte x / 8, so the first pixel is the most significant bit, and
// clearing a bit makes it black. from 3, to 5 turns byte 0 into 0xE7. to must not exceed the
// line's pixel count.
Bytes LineWithBlack(int from, int to) {
    Bytes line = WhiteLine();
    for (int x = from; x < to; ++x) line[x / 8] &= static_cast<std::uint8_t>(~(0x80u >> (x % 8)));
    return line;
}

// The same seed always gives the same line. Each run is black with a chance of density out of 100,
// and its length falls in 1..8, 1..80 or 1..900.
Bytes RandomLine(std::uint32_t seed, int density) {
    Bytes line = WhiteLine();
    // The multiply-add spreads the seed before the xorshift steps; from a zero state, xorshift
    // would stay at zero forever.
    std::uint32_t state = seed * 747796405u + 2891336453u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    int x = 0;
    while (x < FAX_LINE_PIXELS) {
        const bool black = static_cast<int>(next() % 100) < density;
        // Runs of every length class: short, medium and long.
        const int scale = static_cast<int>(next() % 3);
        const int length = 1 + static_cast<int>(next() % (scale == 0 ? 8 : scale == 1 ? 80 : 900));
        if (black) {
            // The last run is clipped at the end of the line.
            for (int i = x; i < std::min(x + length, static_cast<int>(FAX_LINE_PIXELS)); ++i) {
                line[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
            }
        }
        // x may pass the end of the line, which is what ends the loop.
        x += length;
    }
    return line;
}

// A failed ASSERT returns from WriteFax at once, so the pages after it are not written. Each
// image's size should be a multiple of kLineBytes.
void WriteFax(const std::filesystem::path& path, const std::vector<PageSpec>& pages) {
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0) << path;
    for (const PageSpec& wanted : pages) {
        // The same fine flag selects the page description and the way the image is written, so the
        // two always agree.
        tagFaxPageInfo page = FaxStandardPage(wanted.fine ? 1 : 0);
        ASSERT_EQ(tiffAppendPage(handle, &page), 0);
        CFaxPageImage image;
        const int lines = static_cast<int>(wanted.image.size() / kLineBytes);
        ASSERT_EQ(image.CreateImage(lines), 1);
        std::copy(wanted.image.begin(), wanted.image.end(), image.Image());
        ASSERT_EQ(image.WriteToPage(handle, wanted.fine ? 1 : 0), 1);
    }
    ASSERT_EQ(tiffCloseFile(handle), 0);
}

// Walks from the first page and stops early when the file runs out. The result is then left as not
// found, with whatever description was last read in info.
LoadedPage LoadPage(const std::filesystem::path& path, int page) {
    LoadedPage loaded;
    int handle = -1;
    if (tiffOpenFile(path.c_str(), &handle) != 0) return loaded;
    int number = 0;
    // info always holds the description of the page reached so far.
    if (tiffFindFirstPage(handle, &loaded.info) == 0) {
        number = 1;
        while (number < page && tiffFindNextPage(handle, &loaded.info) == 0) ++number;
    }
    if (number == page) {
        CFaxPageImage image;
        // LoadPage reads the page that the handle is positioned on, which is why the walk above
        // comes first.
        image.Bind(handle);
        if (image.LoadPage() == 1) {
            loaded.found = true;
            loaded.lines = image.ImageLines();
            loaded.image.assign(image.Image(), image.Image() + image.ImageBytes());
        }
    }
    // Reached on every path after a successful open, so the handle is closed whether or not the
    // page loaded.
    tiffCloseFile(handle);
    return loaded;
}

Bytes Concat(const std::vector<Bytes>& lines) {
    Bytes out;
    for (const Bytes& line : lines) out.insert(out.end(), line.begin(), line.end());
    return out;
}

// first + count must not exceed the bitmap's line count.
Bytes Lines(const Bytes& image, int first, int count) {
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(first) * kLineBytes,
                 image.begin() + static_cast<std::ptrdiff_t>(first + count) * kLineBytes);
}

// overwrite_existing lets a test call this again on the same directory.
std::filesystem::path CopyOfSample(const std::filesystem::path& directory) {
    const std::filesystem::path copy = directory / "letter.ovk";
    std::filesystem::copy_file(std::filesystem::path(FAXTIFF_SAMPLES_DIR) / "letter.ovk", copy,
                               std::filesystem::copy_options::overwrite_existing);
    return copy;
}

// LoadPage opens the file again for each page, while the bytes are read once and written back once
// at the end. The walk ends at the first page that cannot be loaded.
void ReverseCodedData(const std::filesystem::path& path) {
    Bytes bytes = ReadFileBytes(path);
    for (int n = 1;; ++n) {
        const LoadedPage page = LoadPage(path, n);
        if (!page.found) break;
        // A failed check returns before any reversed bytes are written, so the file is left
        // unchanged.
        ASSERT_LE(static_cast<std::size_t>(page.info.stripOffset) + page.info.stripBytes,
                  bytes.size());
        faxtiff::ReverseBits(bytes.data() + page.info.stripOffset, page.info.stripBytes);
    }
    WriteFileBytes(path, bytes);
}

}  // namespace faxtest
