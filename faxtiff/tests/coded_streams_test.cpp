// Coded page data written as it arrives (idle fill left out, lines counted
// for the directory) and read back as it is: whole, every second line of a
// fine page, or line by line with a minimum length.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "faxtiff/t4_coding.h"
#include "libtiff_support.h"
#include "ovtest/temp_prefix.h"
#include "test_support.h"

namespace {

using faxtest::Bytes;
namespace fs = std::filesystem;

// A byte-aligned EOL: four 0 fill bits, then the 12-bit code 000000000001, 16 bits in all. Packed
// most significant bit first that is 0x00 0x01. With each byte's bits reversed for fill order 2 it
// is 0x00 0x80.
Bytes Eol(bool lsbFirst) { return lsbFirst ? Bytes{0x00, 0x80} : Bytes{0x00, 0x01}; }

// Codes one line with EncodeLine, in the requested bit order, as bytes that end with the line's
// EOL. length goes in as the 2048-byte capacity of the scratch buffer and comes back as the bytes
// used, and the result is cut to that. A nonzero return fails the test, but the bytes are still
// returned.
Bytes Coded(const Bytes& line, bool lsbFirst) {
    Bytes out(2048);
    int length = static_cast<int>(out.size());
    EXPECT_EQ(EncodeLine(0, out.data(), &length, line.data(), static_cast<int>(line.size()),
                         lsbFirst ? 1 : 0),
              0);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Takes its argument by value, so the caller's bytes stay as they are. The copy has the bits of
// each byte reversed, which is how data read or written with the reverse flag is expected to look.
Bytes Reversed(Bytes bytes) {
    faxtiff::ReverseBits(bytes.data(), bytes.size());
    return bytes;
}

void Append(Bytes& to, const Bytes& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// Lines of every kind: random runs of several densities, blank, solid bars.
std::vector<Bytes> SampleLines(int count, std::uint32_t seed) {
    std::vector<Bytes> lines;
    for (int i = 0; i < count; ++i) {
        // i % 5 picks the kind, so each five lines hold one white line, one line whose bounds i
        // and 1728 - i close in as i grows, and three random lines. The density argument parses as
        // (10 * i) % 60, one of 0, 10, ..., 50; for example i = 7 gives 10. Seeding with seed + i
        // makes each line, and so each test page, the same on every run.
        switch (i % 5) {
            case 0:
                lines.push_back(faxtest::WhiteLine());
                break;
            case 1:
                lines.push_back(faxtest::LineWithBlack(i, 1728 - i));
                break;
            default:
                lines.push_back(
                    faxtest::RandomLine(seed + static_cast<std::uint32_t>(i), 10 * i % 60));
                break;
        }
    }
    return lines;
}

// A page as this library codes it: a leading EOL, then each line and its EOL.
Bytes CodedPage(const std::vector<Bytes>& lines, bool lsbFirst) {
    // One Eol, then each Coded line closed by its own EOL. The tests expect exactly these bytes
    // from pages written by tiffEncodeLine and from skipped reads.
    Bytes page = Eol(lsbFirst);
    for (const Bytes& line : lines) Append(page, Coded(line, lsbFirst));
    return page;
}

// Fixture whose files live under the directory of the test prefix. Its helpers create, open and
// read back one-page files through the library's handle calls and the shared faxtest readers.
class CodedStreamTest : public ovtest::PrefixTest {
protected:
    fs::path File(const std::string& name) const { return prefix_.path() / name; }

    // Creates path with one page and lets body write onto it.
    template <typename Body>
    void WritePage(const fs::path& path, bool fine, std::uint16_t fillOrder, Body body) {
        int handle = -1;
        ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0);
        tagFaxPageInfo page = FaxStandardPage(fine ? 1 : 0);
        page.fillOrder = fillOrder;
        ASSERT_EQ(tiffAppendPage(handle, &page), 0);
        body(handle);
        ASSERT_EQ(tiffCloseFile(handle), 0);
    }

    // A page coded line by line by tiffEncodeLine.
    void EncodePage(const fs::path& path, bool fine, std::uint16_t fillOrder,
                    const std::vector<Bytes>& lines) {
        // Each line is kLineBytes of raw pixels. Passing fillOrder == 2 codes it in the bit order
        // that the page's fill order declares, so the strip matches CodedPage(lines, fillOrder ==
        // 2).
        WritePage(path, fine, fillOrder, [&](int handle) {
            for (const Bytes& line : lines) {
                ASSERT_EQ(tiffEncodeLine(handle, line.data(), faxtest::kLineBytes, fillOrder == 2),
                          0);
            }
        });
    }

    // Opens path on its first page; -1 when that fails.
    static int OpenFirstPage(const fs::path& path, tagFaxPageInfo* info = nullptr) {
        // scratch takes the page info when the caller wants none, so tiffFindFirstPage always has
        // somewhere to write. On a failed search the handle is closed before -1 is returned, so
        // callers hold a handle only when they get one back.
        int handle = -1;
        if (tiffOpenFile(path.c_str(), &handle) != 0) return -1;
        tagFaxPageInfo scratch{};
        if (tiffFindFirstPage(handle, info != nullptr ? info : &scratch) != 0) {
            tiffCloseFile(handle);
            return -1;
        }
        return handle;
    }

    // The page's coded bytes as they lie in the file.
    static Bytes StoredData(const fs::path& path) {
        // LoadPage gives page 1's strip offset and byte count, and the stored data is that slice
        // of the raw file. An empty result comes back both when the page is not found and when the
        // strip would run past the end of the file, so the slice below stays inside file.
        const faxtest::LoadedPage page = faxtest::LoadPage(path, 1);
        const Bytes file = faxtest::ReadFileBytes(path);
        if (!page.found || page.info.stripOffset + page.info.stripBytes > file.size()) return {};
        return Bytes(file.begin() + page.info.stripOffset,
                     file.begin() + page.info.stripOffset + page.info.stripBytes);
    }

    // Everything tiffReadDataFast delivers on the handle's page, chunk bytes
    // at a time, checking the bytes left it reports on the way.
    static Bytes ReadAll(int handle, int chunk, int skip, int reverse, bool viaReadData = false) {
        Bytes all;
        Bytes buffer(static_cast<std::size_t>(chunk));
        // left starts at -2, so a call that does not set it fails the check for at least 0.
        // previousLeft at -1 marks that no call has reported yet. The cap of a million calls stops
        // a reader that never reports the end from hanging the test.
        int previousLeft = -1;
        for (int calls = 0; calls < 1000000; ++calls) {
            int left = -2;
            // tiffReadData takes the same arguments, so a case can check that both entry points
            // deliver the same bytes.
            const int got =
                viaReadData ? tiffReadData(handle, buffer.data(), chunk, skip, reverse, &left)
                            : tiffReadDataFast(handle, buffer.data(), chunk, skip, reverse, &left);
            EXPECT_GE(got, 0);
            EXPECT_LE(got, chunk);
            EXPECT_GE(left, 0);
            if (previousLeft >= 0) {
                EXPECT_LE(left, previousLeft);
            }
            previousLeft = left;
            // A call that delivers nothing ends the loop and must report 0 bytes left. Before
            // that, the bytes left may only shrink from call to call.
            if (got <= 0) {
                EXPECT_EQ(left, 0);
                break;
            }
            all.insert(all.end(), buffer.begin(), buffer.begin() + got);
        }
        return all;
    }
};

// ------------------------------------------------------------ writing

struct WriteCase {
    const char* name;
    std::vector<Bytes> blocks;  // handed to tiffWriteData one after the other
    // results[i] is what tiffWriteData must return for blocks[i]. stored is compared with
    // StoredData, so it holds only what reached the page's strip.
    std::vector<int> results;
    Bytes stored;  // the page's data after close
};

TEST_F(CodedStreamTest, WriteDataLeavesOutIdleFillButNoData) {
    // Fill ahead of the first data is dropped (first case), but once data is stored, 0xFF bytes
    // are code and kept (second case). In the fifth case the first block's final 0xFF is held
    // back, so 3 of its 4 bytes are counted. Once 0x34 arrives, that byte and the two 0xFF after
    // it reach the page. The 0xFF ending the last block is never stored because no data follows
    // it.
    const WriteCase cases[] = {
        {"leading fill of the first data", {{0xFF, 0xFF, 0x00, 0x80}}, {2}, {0x00, 0x80}},
        {"fill first in later data is code",
         {{0x00, 0x80}, {0xFF, 0xFF, 0x00, 0x80}},
         {2, 4},
         {0x00, 0x80, 0xFF, 0xFF, 0x00, 0x80}},
        {"only fill before any data", {{0xFF, 0xFF, 0xFF}, {0xFF}}, {3, 1}, {}},
        {"fill after the last data",
         {{0x00, 0x80}, {0x12, 0xFF, 0xFF}, {0xFF, 0xFF}},
         {2, 1, 2},
         {0x00, 0x80, 0x12}},
        // A block may end in a code byte of all 1 bits: it reaches the page
        // once more data follows.
        {"0xFF code at the end of a block",
         {{0x00, 0x80, 0x12, 0xFF}, {0xFF}, {0xFF, 0x34}, {0x56, 0xFF}},
         {3, 1, 2, 1},
         {0x00, 0x80, 0x12, 0xFF, 0xFF, 0xFF, 0x34, 0x56}},
        {"first data holds its end back", {{0xFF, 0x00, 0x80, 0xFF}}, {2}, {0x00, 0x80}},
        {"held end of the first data",
         {{0xFF, 0x00, 0x80, 0xFF}, {0x12}},
         {2, 1},
         {0x00, 0x80, 0xFF, 0x12}},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = File("write.fax");
        // Every case writes write.fax again as a fine page with fill order 2 and the reverse flag
        // 0.
        WritePage(path, true, 2, [&](int handle) {
            for (std::size_t i = 0; i < c.blocks.size(); ++i) {
                // A copy is passed because tiffWriteData takes a writable pointer and, with the
                // reverse flag set, changes the caller's bytes in place.
                Bytes block = c.blocks[i];
                EXPECT_EQ(tiffWriteData(handle, block.data(), static_cast<int>(block.size()), 0),
                          c.results[i])
                    << "block " << i;
            }
        });
        EXPECT_EQ(StoredData(path), c.stored);
    }
}

TEST_F(CodedStreamTest, HeldBackFillAndCountingStayWithTheirPage) {
    // Page 1 ends in seven 0 bits and a 0xFF byte that is held back; page 2
    // starts with four 0 bits. Neither the held byte nor the open run of 0
    // bits reaches page 2, where they would add a byte and a line.
    const Bytes eol = Eol(true);
    Bytes first = eol;
    Append(first, Coded(faxtest::WhiteLine(), true));
    // firstLength marks the end of the white line's EOL. The strip must hold one byte more, the
    // 0x01, but not the held 0xFF.
    const std::size_t firstLength = first.size();
    first.push_back(0x01);  // a code 1 bit, then seven 0 bits
    first.push_back(0xFF);
    Bytes second = {0xF0};  // four 0 bits, then 1 bits: an EOL only after page 1's run
    Append(second, eol);
    Append(second, Coded(faxtest::WhiteLine(), true));
    const fs::path path = File("two.fax");
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0);
    const tagFaxPageInfo page = FaxStandardPage(1);
    ASSERT_EQ(tiffAppendPage(handle, &page), 0);
    // The held 0xFF is not counted, so the call returns one less than the block size.
    EXPECT_EQ(tiffWriteData(handle, first.data(), static_cast<int>(first.size()), 0),
              static_cast<int>(first.size()) - 1);
    // Appending page 2 closes page 1, and the held byte is dropped rather than carried over.
    ASSERT_EQ(tiffAppendPage(handle, &page), 0);
    EXPECT_EQ(tiffWriteData(handle, second.data(), static_cast<int>(second.size()), 0),
              static_cast<int>(second.size()));
    ASSERT_EQ(tiffCloseFile(handle), 0);

    const Bytes file = faxtest::ReadFileBytes(path);
    const faxtest::LoadedPage one = faxtest::LoadPage(path, 1);
    const faxtest::LoadedPage two = faxtest::LoadPage(path, 2);
    ASSERT_TRUE(one.found && two.found);
    // Page 1 counts one line: the white line between the leading EOL and its own EOL. With page
    // 1's seven 0 bits carried over, the four 0 bits of 0xF0 would make an eleventh and twelfth
    // bit of an EOL and page 2 would count two lines.
    EXPECT_EQ(one.info.length, 1);
    EXPECT_EQ(one.info.stripBytes, firstLength + 1);
    EXPECT_EQ(two.info.length, 1);
    ASSERT_LE(two.info.stripOffset + two.info.stripBytes, file.size());
    // Page 2's strip is the second block byte for byte, its leading 0xF0 included.
    EXPECT_TRUE(Bytes(file.begin() + two.info.stripOffset,
                      file.begin() + two.info.stripOffset + two.info.stripBytes) == second);
}

TEST_F(CodedStreamTest, WriteDataReversesTheCallersBytesInPlace) {
    const fs::path path = File("reverse.fax");
    // With the reverse flag each byte's bits are flipped in place, and the block becomes FF 01 00
    // 80 AC FF; for example 0x35 = 00110101 turns into 10101100 = 0xAC. The leading 0xFF is
    // dropped as fill before data and the trailing one is held back, so 4 bytes are counted and
    // stored.
    const Bytes original = {0xFF, 0x80, 0x00, 0x01, 0x35, 0xFF};
    WritePage(path, true, 1, [&](int handle) {
        Bytes block = original;
        EXPECT_EQ(tiffWriteData(handle, block.data(), static_cast<int>(block.size()), 1), 4);
        EXPECT_EQ(block, Reversed(original));
    });
    EXPECT_EQ(StoredData(path), (Bytes{0x01, 0x00, 0x80, 0xAC}));
}

// Bit strings of coded pages and the lines they hold: byte-aligned EOLs of
// this library's pages and EOLs anywhere in the byte, with and without the
// return to control after the last line.
struct CountCase {
    const char* name;
    std::string bits;
    // The line count that the page directory must record after the bits are written.
    std::uint32_t lines;
};

std::string AllWhite() { return "010011011 00110101"; }  // make-up 1728, white 0

TEST_F(CodedStreamTest, WrittenLinesAreCountedHoweverTheEolsAreSplit) {
    // eol is the 12-bit EOL code; six in a row form the return to control that ends a page.
    const std::string eol = "000000000001";
    std::string rtc;
    for (int i = 0; i < 6; ++i) rtc += eol;
    // White 2, black 3, white 1723 (make-up 1664 and 59), zero fill to
    // end the line on a byte boundary.
    const std::string shortLine = "0111 10 011000 01001010";
    // Each EOL that follows a line's code closes one line. EOLs with only 0 fill before them add
    // none: the leading EOL, the last five of the return to control, and every EOL of the
    // fill-only page. A line with no EOL ahead of it still counts, as the last case shows.
    const CountCase cases[] = {
        {"unaligned EOLs", eol + AllWhite() + eol + shortLine + eol + AllWhite() + eol, 3},
        {"zero fill before the EOLs",
         "0000" + eol + AllWhite() + "0000000" + eol + shortLine + "00000" + eol, 2},
        {"return to control", eol + shortLine + eol + AllWhite() + rtc, 2},
        {"fill only", "00000000 0000" + eol + "0000" + eol, 0},
        {"no EOL before the first line", AllWhite() + eol + shortLine + eol + AllWhite() + eol, 3},
    };
    for (const CountCase& c : cases) {
        for (const bool lsbFirst : {true, false}) {
            const Bytes stream = faxtest::BitString().Add(c.bits).Pack(lsbFirst);
            // split runs from 0 to stream.size() inclusive, so every cut is tried, an empty head
            // or tail included. An EOL cut across two writes, or a run of 0 bits that ends one
            // write, must still be counted once.
            for (std::size_t split = 0; split <= stream.size(); ++split) {
                SCOPED_TRACE(std::string(c.name) +
                             (lsbFirst ? ", fill order 2" : ", fill order 1") + ", split at " +
                             std::to_string(split));
                const fs::path path = File("count.fax");
                WritePage(path, true, lsbFirst ? 2 : 1, [&](int handle) {
                    Bytes head(stream.begin(), stream.begin() + static_cast<long>(split));
                    Bytes tail(stream.begin() + static_cast<long>(split), stream.end());
                    EXPECT_GE(tiffWriteData(handle, head.data(), static_cast<int>(head.size()), 0),
                              0);
                    EXPECT_GE(tiffWriteData(handle, tail.data(), static_cast<int>(tail.size()), 0),
                              0);
                });
                const faxtest::LoadedPage page = faxtest::LoadPage(path, 1);
                ASSERT_TRUE(page.found);
                EXPECT_EQ(page.info.length, c.lines);
                // Counting leaves the data untouched: the strip equals the packed stream.
                EXPECT_EQ(StoredData(path), stream);
            }
        }
    }
}

TEST_F(CodedStreamTest, CopyDataWritesEveryByteAsItIs) {
    const std::vector<Bytes> lines = SampleLines(6, 3);
    // Unlike tiffWriteData, copying keeps the leading 0xFF 0xFF and the trailing 0xFF, so the
    // strip equals stream exactly.
    Bytes stream = {0xFF, 0xFF};
    Append(stream, CodedPage(lines, true));
    stream.push_back(0xFF);
    const fs::path path = File("copy.fax");
    WritePage(path, true, 2, [&](int handle) {
        // The data goes in three calls, and the middle one, of zero bytes, also returns 0.
        EXPECT_EQ(tiffCopyData(handle, stream.data(), 5), 0);
        EXPECT_EQ(tiffCopyData(handle, stream.data() + 5, 0), 0);
        EXPECT_EQ(tiffCopyData(handle, stream.data() + 5, static_cast<int>(stream.size()) - 5), 0);
    });
    EXPECT_EQ(StoredData(path), stream);
    // Fill before the first EOL is no line.
    EXPECT_EQ(faxtest::LoadPage(path, 1).info.length, lines.size());
    EXPECT_EQ(faxtest::LoadPage(path, 1).image, faxtest::Concat(lines));
}

TEST_F(CodedStreamTest, WritesNeedAPageBeingWritten) {
    Bytes block = {0x00, 0x80, 0x12};
    const fs::path created = File("no-page.fax");
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(created.c_str(), &handle), 0);
    // The created handle has no appended page, so all three writes return -1. After close the file
    // is only the 8-byte little-endian TIFF header with a first-directory offset of 0, that is, no
    // page.
    EXPECT_EQ(tiffWriteData(handle, block.data(), 3, 0), -1);
    EXPECT_EQ(tiffCopyData(handle, block.data(), 3), -1);
    const Bytes white = faxtest::WhiteLine();
    EXPECT_EQ(tiffEncodeLine(handle, white.data(), faxtest::kLineBytes, 1), -1);
    ASSERT_EQ(tiffCloseFile(handle), 0);
    EXPECT_EQ(faxtest::ReadFileBytes(created), (Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}));

    const fs::path existing = File("existing.fax");
    EncodePage(existing, true, 2, SampleLines(3, 9));
    const Bytes before = faxtest::ReadFileBytes(existing);
    // A handle opened on an existing file is for reading. All three writes return -1 and the
    // file's bytes are the same after close.
    handle = OpenFirstPage(existing);
    ASSERT_GE(handle, 0);
    EXPECT_EQ(tiffWriteData(handle, block.data(), 3, 0), -1);
    EXPECT_EQ(tiffCopyData(handle, block.data(), 3), -1);
    EXPECT_EQ(tiffEncodeLine(handle, white.data(), faxtest::kLineBytes, 1), -1);
    // The handle is still good for reading.
    tagFaxPageInfo again{};
    EXPECT_EQ(tiffFindFirstPage(handle, &again), 0);
    ASSERT_EQ(tiffCloseFile(handle), 0);
    EXPECT_EQ(faxtest::ReadFileBytes(existing), before);
}

// ------------------------------------------------------------ reading

TEST_F(CodedStreamTest, InvalidHandlesAndArgumentsFail) {
    const fs::path path = File("page.fax");
    EncodePage(path, true, 2, SampleLines(4, 1));
    const Bytes stored = StoredData(path);
    int closed = OpenFirstPage(path);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(tiffCloseFile(closed), 0);
    Bytes buffer(64);
    int left = 0;
    // The handles are negative, FAX_MAX_HANDLES, far out of range, and one that was valid but is
    // now closed. Every call on them returns -1.
    for (const int handle : {-1, static_cast<int>(FAX_MAX_HANDLES), 1 << 20, closed}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(tiffWriteData(handle, buffer.data(), 4, 0), -1);
        EXPECT_EQ(tiffCopyData(handle, buffer.data(), 4), -1);
        EXPECT_EQ(tiffReadDataFast(handle, buffer.data(), 64, 0, 0, &left), -1);
        EXPECT_EQ(tiffReadData(handle, buffer.data(), 64, 1, 0, &left), -1);
        EXPECT_EQ(tiffReadLine(handle, buffer.data(), 64, 0), -1);
    }
    const int handle = OpenFirstPage(path);
    ASSERT_GE(handle, 0);
    // On a good handle, a zero capacity, a null buffer or a negative size is refused with -1.
    EXPECT_EQ(tiffReadLine(handle, buffer.data(), 0, 0), -1);
    EXPECT_EQ(tiffReadLine(handle, nullptr, 64, 0), -1);
    EXPECT_EQ(tiffReadDataFast(handle, nullptr, 64, 0, 0, &left), -1);
    EXPECT_EQ(tiffReadDataFast(handle, buffer.data(), -1, 0, 0, &left), -1);
    // None of these took page data.
    EXPECT_EQ(ReadAll(handle, 64, 0, 0), stored);
    ASSERT_EQ(tiffCloseFile(handle), 0);
}

struct ReadCase {
    int chunk;
    bool fine;
    int skip;
    int reverse;
    bool viaReadData;
};

TEST_F(CodedStreamTest, ReadDataDeliversThePageAsStored) {
    // Every normal page is read whole whatever the skip flag says.
    const ReadCase cases[] = {
        {1, true, 0, 0, false},    {7, true, 0, 1, false},     {256, false, 1, 0, false},
        {4096, false, 1, 1, true}, {100000, true, 0, 0, true}, {3, false, 1, 0, true},
    };
    // Both pages hold the same 600 lines with fill order 2. The check that each strip exceeds 4096
    // bytes makes the reads run past one 4096-byte chunk, while chunks of 1 to 100000 bytes end
    // calls anywhere or take the page in one call.
    const std::vector<Bytes> lines = SampleLines(600, 17);
    for (const bool fine : {true, false}) {
        EncodePage(File(fine ? "fine.fax" : "normal.fax"), fine, 2, lines);
    }
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << (c.fine ? " fine" : " normal")
                                        << " skip " << c.skip << " reverse " << c.reverse);
        const fs::path path = File(c.fine ? "fine.fax" : "normal.fax");
        const Bytes stored = StoredData(path);
        ASSERT_GT(stored.size(), 4096u);
        tagFaxPageInfo info{};
        const int handle = OpenFirstPage(path, &info);
        ASSERT_GE(handle, 0);
        const Bytes read = ReadAll(handle, c.chunk, c.skip, c.reverse, c.viaReadData);
        // With reverse set, every delivered byte has its bits flipped, so the expected bytes are
        // the stored strip reversed.
        EXPECT_TRUE(read == (c.reverse != 0 ? Reversed(stored) : stored));
        // At the end of the page every further call delivers nothing.
        Bytes buffer(16);
        int left = -1;
        EXPECT_EQ(tiffReadDataFast(handle, buffer.data(), 16, c.skip, 0, &left), 0);
        EXPECT_EQ(left, 0);
        // Rewinding starts over.
        ASSERT_EQ(tiffRewindPage(handle), 0);
        EXPECT_EQ(tiffReadDataFast(handle, buffer.data(), 16, 0, 0, &left), 16);
        // left counts the stored bytes not yet delivered: after 16 bytes it is stripBytes - 16.
        EXPECT_EQ(left, static_cast<int>(info.stripBytes) - 16);
        ASSERT_EQ(tiffCloseFile(handle), 0);
    }
}

TEST_F(CodedStreamTest, SkippingKeepsTheLeadingEolAndEverySecondLine) {
    const std::vector<Bytes> four = {faxtest::LineWithBlack(0, 10),
                                     faxtest::LineWithBlack(100, 400), faxtest::WhiteLine(),
                                     faxtest::LineWithBlack(1700, 1728)};
    for (const std::uint16_t fillOrder : {2, 1}) {
        const bool lsbFirst = fillOrder == 2;
        const fs::path path = File("four.fax");
        EncodePage(path, true, fillOrder, four);
        Bytes expected = Eol(lsbFirst);
        Append(expected, Coded(four[1], lsbFirst));
        Append(expected, Coded(four[3], lsbFirst));
        // Chunks of 1, 2 and 5 bytes end calls inside lines and EOLs, so what is dropped or kept
        // must carry over from one call to the next.
        for (const int chunk : {1, 2, 5, 4096}) {
            for (const int reverse : {0, 1}) {
                SCOPED_TRACE(testing::Message() << "fill order " << fillOrder << " chunk " << chunk
                                                << " reverse " << reverse);
                const int handle = OpenFirstPage(path);
                ASSERT_GE(handle, 0);
                EXPECT_TRUE(ReadAll(handle, chunk, 1, reverse) ==
                            (reverse != 0 ? Reversed(expected) : expected));
                ASSERT_EQ(tiffCloseFile(handle), 0);
            }
        }
    }
}

TEST_F(CodedStreamTest, ReadingStartsOverOnEachPageAndAfterRewinding) {
    // Page 1 has two lines, so skipping ends it in the middle of a dropped
    // line; page 2 must still start with its leading EOL.
    const std::vector<Bytes> first = SampleLines(2, 51);
    const std::vector<Bytes> second = SampleLines(4, 52);
    const fs::path path = File("pages.fax");
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0);
    for (const std::vector<Bytes>* lines : {&first, &second}) {
        const tagFaxPageInfo page = FaxStandardPage(1);
        ASSERT_EQ(tiffAppendPage(handle, &page), 0);
        for (const Bytes& line : *lines) {
            ASSERT_EQ(tiffEncodeLine(handle, line.data(), faxtest::kLineBytes, 1), 0);
        }
    }
    ASSERT_EQ(tiffCloseFile(handle), 0);

    handle = OpenFirstPage(path);
    ASSERT_GE(handle, 0);
    // With skipping, page 1 yields its EOL and first[1] only.
    EXPECT_TRUE(ReadAll(handle, 4096, 1, 0) == CodedPage({first[1]}, true));
    tagFaxPageInfo info{};
    // Moving to page 2 starts reading afresh: its leading EOL comes first, then second[1] and
    // second[3].
    ASSERT_EQ(tiffFindNextPage(handle, &info), 0);
    EXPECT_TRUE(ReadAll(handle, 4096, 1, 0) == CodedPage({second[1], second[3]}, true));

    // Line by line: the look-ahead holds the rest of the small page when
    // the page is rewound, and is dropped with it.
    ASSERT_EQ(tiffRewindPage(handle), 0);
    Bytes buffer(4096);
    // The first call gives the 2-byte EOL. The second gives the first line with its EOL, which is
    // longer than 2 bytes.
    ASSERT_EQ(tiffReadLine(handle, buffer.data(), 4096, 0), 2);
    ASSERT_GT(tiffReadLine(handle, buffer.data(), 4096, 0), 2);
    ASSERT_EQ(tiffRewindPage(handle), 0);
    std::vector<Bytes> read;
    // got is declared in the loop's init and set in its condition. The cap of 100 lines stops a
    // reader that never returns 0.
    for (int got; (got = tiffReadLine(handle, buffer.data(), 4096, 0)) > 0 && read.size() < 100;) {
        read.emplace_back(buffer.begin(), buffer.begin() + got);
    }
    // After the rewind, all four lines come back from the start of the page, not from where the
    // look-ahead stood.
    std::vector<Bytes> expected = {Eol(true)};
    for (const Bytes& line : second) expected.push_back(Coded(line, true));
    EXPECT_TRUE(read == expected);
    ASSERT_EQ(tiffCloseFile(handle), 0);
}

TEST_F(CodedStreamTest, SkippedPageOfManyLinesDecodesToEverySecondLine) {
    // More than one 4096-byte chunk, read in calls that end anywhere in a line.
    const std::vector<Bytes> lines = SampleLines(801, 5);
    std::vector<Bytes> second;
    // i runs 1, 3, ..., 799, keeping the 400 of 801 lines that a skipping reader delivers.
    for (std::size_t i = 1; i < lines.size(); i += 2) second.push_back(lines[i]);
    for (const std::uint16_t fillOrder : {2, 1}) {
        const fs::path path = File("many.fax");
        EncodePage(path, true, fillOrder, lines);
        // Reads of 333 bytes end inside lines; 100000 takes the page in one call.
        for (const int chunk : {333, 100000}) {
            SCOPED_TRACE(testing::Message() << "fill order " << fillOrder << " chunk " << chunk);
            const int handle = OpenFirstPage(path);
            ASSERT_GE(handle, 0);
            const Bytes half = ReadAll(handle, chunk, 1, 0);
            ASSERT_EQ(tiffCloseFile(handle), 0);
            EXPECT_TRUE(half == CodedPage(second, fillOrder == 2));
            // Decoding the skipped stream back to second shows that what is kept is a page of
            // whole lines, not only matching bytes.
            EXPECT_TRUE(faxtest::DecodeAll(half, fillOrder == 2) == second);
        }
    }
}

// ------------------------------------------------------------ line by line

TEST_F(CodedStreamTest, ReadLineReturnsTheLeadingEolThenEachLine) {
    // Small pages lie wholly in the first look-ahead block; large ones have
    // lines across the blocks.
    for (const int count : {3, 80}) {
        for (const std::uint16_t fillOrder : {2, 1}) {
            SCOPED_TRACE(testing::Message() << count << " lines, fill order " << fillOrder);
            const bool lsbFirst = fillOrder == 2;
            const std::vector<Bytes> lines = SampleLines(count, 11);
            const fs::path path = File("lines.fax");
            EncodePage(path, true, fillOrder, lines);
            const int handle = OpenFirstPage(path);
            ASSERT_GE(handle, 0);
            Bytes buffer(4096);
            // The first call returns only the page's leading EOL, 2 bytes; each later call returns
            // one line with the EOL that ends it.
            int got = tiffReadLine(handle, buffer.data(), 4096, 0);
            EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + std::max(got, 0)) == Eol(lsbFirst));
            for (std::size_t i = 0; i < lines.size(); ++i) {
                got = tiffReadLine(handle, buffer.data(), 4096, 0);
                ASSERT_TRUE(Bytes(buffer.begin(), buffer.begin() + std::max(got, 0)) ==
                            Coded(lines[i], lsbFirst))
                    << "line " << i;
            }
            // After the last line, calls return 0, and a minimum length of 10 adds no fill to an
            // empty result.
            EXPECT_EQ(tiffReadLine(handle, buffer.data(), 4096, 0), 0);
            EXPECT_EQ(tiffReadLine(handle, buffer.data(), 4096, 10), 0);
            ASSERT_EQ(tiffCloseFile(handle), 0);
        }
    }
}

struct LineCase {
    const char* name;
    int minimumExtra;  // minimum length relative to the line's coded length
    // The buffer size passed is n + capacityExtra, and the return must be n + expectedExtra.
    // endsWithEol says whether the final byte delivered is the EOL's last byte.
    int capacityExtra;
    int expectedExtra;
    bool endsWithEol;
};

TEST_F(CodedStreamTest, ReadLineFillsUpToTheMinimumLength) {
    // A line of n coded bytes, its EOL's last byte among them.
    const LineCase cases[] = {
        {"no minimum", -1000, 100, 0, true},
        {"minimum below the line", -3, 100, 0, true},
        {"minimum equal to the line", 0, 100, 1, true},
        {"minimum above the line", 4, 100, 5, true},
        {"minimum fills the buffer", 4, 4, 4, false},
        {"minimum past the buffer", 50, 2, 2, false},
        {"buffer smaller than the line", 0, -3, -3, false},
    };
    // With minimum n + 4 and room to spare, the call returns n + 5: the first n - 1 code bytes,
    // five zero bytes, then the EOL's last byte, one byte past the minimum. When the minimum
    // reaches the capacity, the result stops at the capacity, with zeros last and without the
    // EOL's last byte. A capacity below n returns that many code bytes, and the rest comes with
    // the next call.
    for (const std::uint16_t fillOrder : {2, 1}) {
        const bool lsbFirst = fillOrder == 2;
        const Bytes line = faxtest::LineWithBlack(30, 90);
        const Bytes coded = Coded(line, lsbFirst);
        const int n = static_cast<int>(coded.size());
        const fs::path path = File("one.fax");
        EncodePage(path, true, fillOrder, {line, faxtest::WhiteLine()});
        for (const LineCase& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", fill order " << fillOrder);
            const int handle = OpenFirstPage(path);
            ASSERT_GE(handle, 0);
            // 0xAA marks untouched bytes, so a write past the returned length shows up.
            Bytes buffer(4096, 0xAA);
            // The first call takes the page's 2-byte leading EOL, so the next call returns the
            // coded line.
            ASSERT_EQ(tiffReadLine(handle, buffer.data(), 4096, 0), 2);
            const int capacity = n + c.capacityExtra;
            const int got = tiffReadLine(handle, buffer.data(), capacity, n + c.minimumExtra);
            ASSERT_EQ(got, n + c.expectedExtra);
            // The line's code as stored, then 0 fill, then the EOL's last byte.
            const int code = std::min(n - 1, got);
            EXPECT_TRUE(std::equal(coded.begin(), coded.begin() + code, buffer.begin()));
            const int fillEnd = c.endsWithEol ? got - 1 : got;
            for (int i = code; i < fillEnd; ++i) {
                EXPECT_EQ(buffer[static_cast<std::size_t>(i)], 0) << i;
            }
            if (c.endsWithEol) {
                EXPECT_EQ(buffer[static_cast<std::size_t>(got - 1)], coded.back());
            }
            EXPECT_EQ(buffer[static_cast<std::size_t>(got)], 0xAA)
                << "written past what it returned";
            if (c.capacityExtra < 0) {
                // The rest of the line comes with the next call.
                const int rest = tiffReadLine(handle, buffer.data(), 4096, 0);
                EXPECT_TRUE(Bytes(buffer.begin(), buffer.begin() + std::max(rest, 0)) ==
                            Bytes(coded.begin() + capacity, coded.end()));
            }
            ASSERT_EQ(tiffCloseFile(handle), 0);
        }
    }
}

TEST_F(CodedStreamTest, LinesFilledToAMinimumLengthStillDecode) {
    const std::vector<Bytes> lines = SampleLines(50, 23);
    for (const std::uint16_t fillOrder : {2, 1}) {
        SCOPED_TRACE(fillOrder);
        const fs::path path = File("padded.fax");
        EncodePage(path, true, fillOrder, lines);
        const int handle = OpenFirstPage(path);
        ASSERT_GE(handle, 0);
        Bytes stream;
        Bytes buffer(4096);
        int calls = 0;
        // Each call must return at least 41 bytes, one past the minimum of 40.
        for (int got; (got = tiffReadLine(handle, buffer.data(), 4096, 40)) > 0 && calls < 1000;
             ++calls) {
            EXPECT_GE(got, 41);
            stream.insert(stream.end(), buffer.begin(), buffer.begin() + got);
        }
        ASSERT_EQ(tiffCloseFile(handle), 0);
        // The 50 lines plus the leading EOL take 51 calls, and the zeros added to each must not
        // change what the stream decodes to.
        EXPECT_EQ(calls, 51);
        EXPECT_TRUE(faxtest::DecodeAll(stream, fillOrder == 2) == lines);
    }
}

// ------------------------------------------------------------ round trips

// The first page as libtiff decodes it (1 = white) and its length tag, with
// every warning and error libtiff reports on the way.
struct LibtiffFirstPage {
    Bytes image;
    std::uint32_t length = 0;
    std::string firstMessage;
    // clean is true when libtiff reported nothing; firstMessage is kept to print when it did.
    bool clean = false;
};
LibtiffFirstPage ReadFirstPageWithLibtiff(const fs::path& path) {
    LibtiffFirstPage first;
    // Created before the read, so it is in place while libtiff reports.
    faxtest::LibtiffMessages messages;
    const std::vector<faxtest::LibtiffPage> pages = faxtest::ReadWithLibtiff(path);
    if (!pages.empty()) {
        // Only the first page is used. Its bitmap is inverted to the convention of the lines it is
        // compared with, and with no page the image stays empty and the length 0.
        first.image = faxtest::Inverted(pages[0].bitmap);
        first.length = pages[0].length;
    }
    first.clean = messages.empty();
    first.firstMessage = messages.first();
    return first;
}

struct RoundTripCase {
    std::uint16_t fillOrder;
    int reverse;  // the data arrives in the other bit order
    // The byte count of each tiffWriteData call; the last one may be shorter.
    int block;
    bool idleFill;  // 0xFF before and after the data
    bool returnToControl;
};

TEST_F(CodedStreamTest, WrittenPagesReadBackToTheirLines) {
    const RoundTripCase cases[] = {
        {2, 0, 100000, false, false}, {2, 0, 1, true, true},    {2, 1, 37, true, false},
        {1, 0, 256, false, true},     {1, 1, 4096, true, true}, {1, 0, 5, true, false},
    };
    const std::vector<Bytes> lines = SampleLines(45, 31);
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "fill order " << c.fillOrder << " reverse " << c.reverse << " block "
                     << c.block << " idle " << c.idleFill << " rtc " << c.returnToControl);
        const bool pageLsbFirst = c.fillOrder == 2;
        // page is what the strip must hold: idle fill is dropped and the reverse flag undoes the
        // reversal, while the return to control is code and stays.
        Bytes page = CodedPage(lines, pageLsbFirst);
        if (c.returnToControl) {
            for (int i = 0; i < 6; ++i) Append(page, Eol(pageLsbFirst));
        }
        Bytes arriving = c.reverse != 0 ? Reversed(page) : page;
        if (c.idleFill) {
            // Nine leading and 300 trailing 0xFF bytes, so small blocks give many calls that carry
            // only fill.
            arriving.insert(arriving.begin(), 9, 0xFF);
            arriving.insert(arriving.end(), 300, 0xFF);
        }
        const fs::path path = File("round.fax");
        WritePage(path, true, c.fillOrder, [&](int handle) {
            for (std::size_t at = 0; at < arriving.size();
                 at += static_cast<std::size_t>(c.block)) {
                const std::size_t size =
                    std::min(arriving.size() - at, static_cast<std::size_t>(c.block));
                ASSERT_GE(
                    tiffWriteData(handle, arriving.data() + at, static_cast<int>(size), c.reverse),
                    0);
            }
        });
        EXPECT_TRUE(StoredData(path) == page);
        const faxtest::LoadedPage loaded = faxtest::LoadPage(path, 1);
        ASSERT_TRUE(loaded.found);
        // The six EOLs of the return to control add no lines to the count.
        EXPECT_EQ(loaded.info.length, lines.size());
        EXPECT_TRUE(loaded.image == faxtest::Concat(lines));

        // libtiff must read the page without any warning or error and agree on the length and the
        // pixels.
        const LibtiffFirstPage libtiff = ReadFirstPageWithLibtiff(path);
        EXPECT_TRUE(libtiff.clean) << libtiff.firstMessage;
        EXPECT_EQ(libtiff.length, lines.size());
        EXPECT_TRUE(libtiff.image == faxtest::Concat(lines));
    }
}

TEST_F(CodedStreamTest, HalfOfAFinePageIsWrittenAsANormalPage) {
    // What a sender reads with line skipping is a valid normal page of half
    // the lines.
    const std::vector<Bytes> lines = SampleLines(40, 41);
    const fs::path source = File("source.fax");
    EncodePage(source, true, 2, lines);
    const fs::path copy = File("copy.fax");
    WritePage(copy, false, 2, [&](int output) {
        const int input = OpenFirstPage(source);
        ASSERT_GE(input, 0);
        Bytes buffer(100);
        int left = 0;
        // The 100-byte buffer ends reads inside lines, and each piece goes to the normal page as
        // it comes, so the writer sees the skipped stream in arbitrary pieces.
        for (int got; (got = tiffReadDataFast(input, buffer.data(), 100, 1, 0, &left)) > 0;) {
            ASSERT_GE(tiffWriteData(output, buffer.data(), got, 0), 0);
        }
        ASSERT_EQ(tiffCloseFile(input), 0);
    });
    // libtiff must find 20 lines, the ones at odd indices of the 40-line fine page.
    std::vector<Bytes> second;
    for (std::size_t i = 1; i < lines.size(); i += 2) second.push_back(lines[i]);
    const LibtiffFirstPage libtiff = ReadFirstPageWithLibtiff(copy);
    EXPECT_TRUE(libtiff.clean) << libtiff.firstMessage;
    EXPECT_EQ(libtiff.length, second.size());
    EXPECT_TRUE(libtiff.image == faxtest::Concat(second));
}

}  // namespace
