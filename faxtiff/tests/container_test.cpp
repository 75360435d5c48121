// The TIFF fax container: the bytes it writes, the handle table, and how it
// reads (and refuses) directories written by others, damaged or forged.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "ovtest/temp_prefix.h"
#include "test_support.h"

namespace {

using faxtest::Bytes;
using faxtest::Get16;
using faxtest::Get32;
namespace fs = std::filesystem;

// Codes one line with EncodeLine into a 2048-byte buffer. length goes in as the room available,
// and the buffer is then cut to the length that comes back, so the result holds only the coded
// bytes. A nonzero return is recorded as a failure of the calling test; nothing is thrown.
Bytes Coded(const Bytes& line) {
    Bytes out(2048);
    int length = 2048;
    EXPECT_EQ(EncodeLine(0, out.data(), &length, line.data(), static_cast<int>(line.size()), 1), 0);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

using faxtest::Entry;
using faxtest::RawTiff;

// Fixture for the container tests. Every file a test names is placed under the path held by
// prefix_, and AddPage and Save build and store hand-made TIFF files for the reader.
class ContainerTest : public ovtest::PrefixTest {
protected:
    fs::path File(const std::string& name) const { return prefix_.path() / name; }

    // A page of two coded lines with the usual tags; `extra` replaces or adds
    // entries (a tag of 0 in `drop` removes one).
    std::uint32_t AddPage(RawTiff& tiff, std::vector<Entry> extra = {}, std::uint16_t drop = 0) {
        // The strip opens with the two bytes the library writes as the leading EOL before a page's
        // first line. The two coded lines follow, matching the length of 2 declared below.
        Bytes data = {0x00, 0x80};
        for (const Bytes& line : {faxtest::LineWithBlack(10, 20), faxtest::LineWithBlack(100, 900)}) {
            const Bytes coded = Coded(line);
            data.insert(data.end(), coded.begin(), coded.end());
        }
        const std::uint32_t strip = tiff.Append(data);
        // One 196/1 rational, stored apart from the directory; both resolution entries point at
        // these same eight bytes.
        const std::uint32_t rational = tiff.Append({196, 0, 0, 0, 1, 0, 0, 0});
        // Defaults in ascending tag order, from ImageWidth through T4Options, as SHORT (type 3),
        // LONG (type 4) and RATIONAL (type 5) values. Code that patches entries by index relies on
        // this order: StripOffsets is entry 5 and StripByteCounts is entry 7.
        std::vector<Entry> entries = {
            {256, 3, 1, 1728}, {257, 4, 1, 2}, {259, 3, 1, 3}, {262, 3, 1, 0},
            {266, 3, 1, 2}, {273, 4, 1, strip}, {278, 4, 1, 2},
            {279, 4, 1, static_cast<std::uint32_t>(data.size())}, {282, 5, 1, rational},
            {283, 5, 1, rational}, {292, 4, 1, 4}};
        // Each extra entry overwrites every default with the same tag. A tag that matches none is
        // appended after the defaults, so the directory can then be out of tag order.
        for (const Entry& e : extra) {
            bool replaced = false;
            for (Entry& existing : entries) {
                if (existing.tag == e.tag) {
                    existing = e;
                    replaced = true;
                }
            }
            if (!replaced) entries.push_back(e);
        }
        // No default carries tag 0, so the default drop of 0 removes nothing.
        std::erase_if(entries, [drop](const Entry& e) { return e.tag == drop; });
        // Returns the directory's offset. It stays unlinked until the caller hands it to SetFirst
        // or SetNext.
        return tiff.AppendDirectory(entries);
    }

    // Writes the raw bytes. With the default name, successive cases of one test overwrite the same
    // file.
    fs::path Save(RawTiff& tiff, const std::string& name = "raw.fax") {
        const fs::path path = File(name);
        faxtest::WriteFileBytes(path, tiff.bytes());
        return path;
    }
};

// The directory the library writes for a page, entry by entry.
Bytes ExpectedDirectory(std::uint32_t d, std::uint16_t yResolution, std::uint32_t lines, std::uint32_t bytes) {
    // Builds the directory in a scratch RawTiff, so the expected bytes come from the same entry
    // encoder as the hand-made files. Sixteen entries take 2 + 16 * 12 + 4 = 198 bytes with the
    // next-directory field. The rationals therefore sit at d + 198 and d + 206, and the strip at d
    // + 214; for d = 8 the strip is at 222.
    RawTiff scratch;
    const std::vector<Entry> entries = {
        {254, 4, 1, 2},  {256, 3, 1, 1728},    {257, 4, 1, lines},  {258, 3, 1, 1},
        {259, 3, 1, 3},  {262, 3, 1, 0},       {266, 3, 1, 2},      {273, 4, 1, d + 214},
        {277, 3, 1, 1},  {278, 4, 1, lines},   {279, 4, 1, bytes},  {282, 5, 1, d + 198},
        {283, 5, 1, d + 206}, {284, 3, 1, 1},  {292, 4, 1, 4},      {296, 3, 1, 2}};
    // Copying from the returned offset to the end keeps only the entry count, the entries and the
    // zero next-directory field.
    const std::uint32_t at = scratch.AppendDirectory(entries);
    Bytes dir(scratch.bytes().begin() + at, scratch.bytes().end());
    // X resolution is fixed at 204/1. yResolution is stored through a single byte, so only values
    // below 256, such as 196 and 98, come out as given.
    const Bytes rationals = {204, 0, 0, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(yResolution), 0, 0, 0, 1, 0, 0, 0};
    dir.insert(dir.end(), rationals.begin(), rationals.end());
    return dir;
}

// Two pages are written through the handle calls, the whole file is compared with bytes assembled
// by hand, and then it is read back.
TEST_F(ContainerTest, TwoPagesAreLaidOutByteForByte) {
    const fs::path path = File("two.fax");
    const Bytes white = faxtest::WhiteLine();
    const Bytes mixed = faxtest::LineWithBlack(100, 300);
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0);
    // FaxStandardPage(1) and FaxStandardPage(0) yield directories with y resolution 196 and 98, as
    // the expected bytes below require.
    tagFaxPageInfo fine = FaxStandardPage(1);
    ASSERT_EQ(tiffAppendPage(handle, &fine), 0);
    ASSERT_EQ(tiffEncodeLine(handle, white.data(), faxtest::kLineBytes, 1), 0);
    tagFaxPageInfo normal = FaxStandardPage(0);
    ASSERT_EQ(tiffAppendPage(handle, &normal), 0);
    ASSERT_EQ(tiffEncodeLine(handle, mixed.data(), faxtest::kLineBytes, 1), 0);
    ASSERT_EQ(tiffEncodeLine(handle, white.data(), faxtest::kLineBytes, 1), 0);
    ASSERT_EQ(tiffCloseFile(handle), 0);

    Bytes data1 = {0x00, 0x80};  // the leading EOL, first line only
    for (std::uint8_t b : Coded(white)) data1.push_back(b);
    Bytes data2 = {0x00, 0x80};
    for (std::uint8_t b : Coded(mixed)) data2.push_back(b);
    for (std::uint8_t b : Coded(white)) data2.push_back(b);

    const std::uint32_t d1 = 8;
    // Each page is its 214-byte directory block followed by its strip, with no padding. An
    // odd-sized data1 therefore puts the second directory at an odd offset. The assertion makes
    // sure the read-back below really covers that case.
    const std::uint32_t d2 = d1 + 214 + static_cast<std::uint32_t>(data1.size());
    ASSERT_EQ(d2 % 2, 1u) << "the second directory lies at an odd offset";
    // Little-endian header: II, version 42, and the first directory at offset 8, directly after
    // the header.
    Bytes expected = {'I', 'I', 42, 0, 8, 0, 0, 0};
    Bytes dir1 = ExpectedDirectory(d1, 196, 1, static_cast<std::uint32_t>(data1.size()));
    // The next-directory field follows the count and the sixteen 12-byte entries, at 2 + 16 * 12 =
    // 194 within the block. Linking page 1 to page 2 changes only these four bytes.
    faxtest::Put32(dir1, 194, d2);
    const Bytes dir2 = ExpectedDirectory(d2, 98, 2, static_cast<std::uint32_t>(data2.size()));
    // File order is header, first directory with its rationals, first strip, second directory,
    // second strip.
    for (const Bytes* part : std::initializer_list<const Bytes*>{&dir1, &data1, &dir2, &data2}) expected.insert(expected.end(), part->begin(), part->end());
    EXPECT_EQ(faxtest::ReadFileBytes(path), expected);

    // And it reads back, the odd offset included.
    EXPECT_EQ(tiffCountPages(path.c_str()), 2);
    ASSERT_EQ(tiffOpenFile(path.c_str(), &handle), 0);
    tagFaxPageInfo page{};
    ASSERT_EQ(tiffFindFirstPage(handle, &page), 0);
    // The first page's strip follows its directory block: 8 + 214 = 222.
    EXPECT_EQ(page.stripOffset, d1 + 214);
    ASSERT_EQ(tiffFindNextPage(handle, &page), 0);
    EXPECT_EQ(page.xResolution, 204);
    EXPECT_EQ(page.yResolution, 98);
    EXPECT_EQ(page.width, 1728);
    EXPECT_EQ(page.length, 2);
    EXPECT_EQ(page.fillOrder, 2);
    EXPECT_EQ(page.compression, 3);
    EXPECT_EQ(page.t4Options, 4);
    EXPECT_EQ(page.stripOffset, d2 + 214);
    EXPECT_EQ(page.stripBytes, data2.size());
    // Past the last page the search fails instead of wrapping to the first page.
    EXPECT_EQ(tiffFindNextPage(handle, &page), -1);
    EXPECT_EQ(tiffCloseFile(handle), 0);
}

// Everything after the 8-byte header and the 214-byte directory block is compared whole. Any byte
// the library adds or drops around the two lines shows up.
TEST_F(ContainerTest, FirstLineOfAFillOrderOnePageIsPrecededBy0001) {
    const fs::path path = File("fo1.fax");
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0);
    tagFaxPageInfo page = FaxStandardPage(1);
    page.fillOrder = 1;
    ASSERT_EQ(tiffAppendPage(handle, &page), 0);
    const Bytes white = faxtest::WhiteLine();
    ASSERT_EQ(tiffEncodeLine(handle, white.data(), faxtest::kLineBytes, 0), 0);
    ASSERT_EQ(tiffEncodeLine(handle, white.data(), faxtest::kLineBytes, 0), 0);
    ASSERT_EQ(tiffCloseFile(handle), 0);
    const Bytes file = faxtest::ReadFileBytes(path);
    EXPECT_EQ(Bytes(file.begin() + 8 + 214, file.end()),
              (Bytes{0x00, 0x01, 0x4D, 0x9A, 0x80, 0x00, 0x01, 0x4D, 0x9A, 0x80, 0x00, 0x01}));
}

// A file closed without pages keeps a first-directory offset of 0, and opening it is refused.
TEST_F(ContainerTest, EmptyPageAndFileWithoutPages) {
    const fs::path empty = File("nopage.fax");
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(empty.c_str(), &handle), 0);
    ASSERT_EQ(tiffCloseFile(handle), 0);
    EXPECT_EQ(faxtest::ReadFileBytes(empty), (Bytes{'I', 'I', 42, 0, 0, 0, 0, 0}));
    EXPECT_EQ(tiffOpenFile(empty.c_str(), &handle), -1);

    // A page appended without data keeps the length it was given.
    const fs::path blank = File("blank.fax");
    ASSERT_EQ(tiffCreateFile(blank.c_str(), &handle), 0);
    tagFaxPageInfo page = FaxStandardPage(1);
    page.length = 77;
    ASSERT_EQ(tiffAppendPage(handle, &page), 0);
    ASSERT_EQ(tiffCloseFile(handle), 0);
    Bytes expected = {'I', 'I', 42, 0, 8, 0, 0, 0};
    // The directory claims 77 lines with a byte count of 0. Its strip offset, 8 + 214 = 222, is
    // the end of the file.
    const Bytes dir = ExpectedDirectory(8, 196, 77, 0);
    expected.insert(expected.end(), dir.begin(), dir.end());
    EXPECT_EQ(faxtest::ReadFileBytes(blank), expected);
}

// Fills every slot, so the create that follows asks for one handle past FAX_MAX_HANDLES.
TEST_F(ContainerTest, SixtyFifthHandleIsRefusedAndFreedSlotsAreReused) {
    std::vector<int> handles;
    for (int i = 0; i < FAX_MAX_HANDLES; ++i) {
        int handle = -1;
        ASSERT_EQ(tiffCreateFile(File("f" + std::to_string(i)).c_str(), &handle), 0);
        EXPECT_EQ(handle, i) << "the lowest free slot is taken";
        handles.push_back(handle);
    }
    int extra = -1;
    // A refused create leaves the out value untouched at -1.
    EXPECT_EQ(tiffCreateFile(File("extra").c_str(), &extra), -1);
    EXPECT_EQ(extra, -1);
    // Closing a slot in the middle frees it, and the next create takes that number rather than a
    // new one.
    ASSERT_EQ(tiffCloseFile(handles[17]), 0);
    ASSERT_EQ(tiffCreateFile(File("extra").c_str(), &extra), 0);
    EXPECT_EQ(extra, 17);
    handles[17] = extra;
    // Every handle, the reused one included, is closed exactly once.
    for (int handle : handles) EXPECT_EQ(tiffCloseFile(handle), 0);
}

TEST_F(ContainerTest, InvalidHandlesFail) {
    const Bytes line = faxtest::WhiteLine();
    tagFaxPageInfo page = FaxStandardPage(1);
    int os = 0;
    // Each call must return -1 for each of these, whether a slot this test never opened, such as
    // 5, or a negative or large number.
    for (int handle : {-1, 5, 64, 1000}) {
        EXPECT_EQ(tiffCloseFile(handle), -1);
        EXPECT_EQ(tiffGetFileHandle(handle, &os), -1);
        EXPECT_EQ(tiffFindFirstPage(handle, &page), -1);
        EXPECT_EQ(tiffFindNextPage(handle, &page), -1);
        EXPECT_EQ(tiffAppendPage(handle, &page), -1);
        EXPECT_EQ(tiffRewindPage(handle), -1);
        EXPECT_EQ(tiffEncodeLine(handle, line.data(), faxtest::kLineBytes, 1), -1);
    }
    // A null path makes open fail, while counting reports 0 pages rather than an error code.
    EXPECT_EQ(tiffOpenFile(nullptr, &os), -1);
    EXPECT_EQ(tiffCountPages(nullptr), 0);
}

// Every case reuses raw.fax. Opening must fail and counting must give 0 for each header.
TEST_F(ContainerTest, RefusedFileHeaders) {
    struct Case {
        const char* name;
        Bytes header;
    };
    const Case cases[] = {
        {"big-endian", {'M', 'M', 0, 42, 0, 0, 0, 8}},
        {"BigTIFF version", {'I', 'I', 43, 0, 8, 0, 0, 0}},
        {"no first page", {'I', 'I', 42, 0, 0, 0, 0, 0}},
        {"short", {'I', 'I', 42, 0, 8}},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        RawTiff tiff;
        // The bytes are replaced wholesale, so the file holds exactly the header under test and
        // nothing after it.
        tiff.bytes() = c.header;
        const fs::path path = Save(tiff);
        int handle = -1;
        EXPECT_EQ(tiffOpenFile(path.c_str(), &handle), -1) << c.name;
        EXPECT_EQ(tiffCountPages(path.c_str()), 0) << c.name;
    }
}

// Each case is one page from AddPage with one tag changed or removed. The file always opens, and
// only finding the first page tells acceptance from refusal.
TEST_F(ContainerTest, PagesThatAreRefusedOrAccepted) {
    struct Case {
        const char* name;
        std::vector<Entry> extra;
        std::uint16_t drop;
        bool accepted;
    };
    // Refused: compression 4, resolutions not stored as RATIONAL, two byte counts against one
    // strip offset, and strip offsets of type 12 or of type 99. A missing Compression tag is
    // accepted.
    const Case cases[] = {
        {"standard page", {}, 0, true},
        {"compression 4", {{259, 3, 1, 4}}, 0, false},
        {"no compression tag", {}, 259, true},
        {"x resolution as LONG", {{282, 4, 1, 204}}, 0, false},
        {"y resolution as SHORT", {{283, 3, 1, 196}}, 0, false},
        {"strip offsets and byte counts disagree", {{279, 4, 2, 8}}, 0, false},
        {"strip offsets as DOUBLE", {{273, 12, 1, 8}}, 0, false},
        {"strip offsets of an unknown type", {{273, 99, 1, 8}}, 0, false},
    };
    for (const Case& c : cases) {
        RawTiff tiff;
        tiff.SetFirst(AddPage(tiff, c.extra, c.drop));
        const fs::path path = Save(tiff);
        int handle = -1;
        ASSERT_EQ(tiffOpenFile(path.c_str(), &handle), 0) << c.name;
        tagFaxPageInfo page{};
        EXPECT_EQ(tiffFindFirstPage(handle, &page) == 0, c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(page.length, 2) << c.name;
            EXPECT_EQ(page.compression, c.drop == 259 ? 0 : 3) << c.name << ": an absent tag leaves 0";
        }
        EXPECT_EQ(tiffCloseFile(handle), 0);
    }
}

// loopTo 0 sends the second page back to the first, and loopTo 1 points it at itself. Either way
// the chain ends where a directory repeats, leaving two pages.
TEST_F(ContainerTest, DirectoryChainThatLoopsEndsTheDocument) {
    for (int loopTo : {0, 1}) {
        RawTiff tiff;
        const std::uint32_t first = AddPage(tiff);
        const std::uint32_t second = AddPage(tiff);
        tiff.SetFirst(first);
        tiff.SetNext(first, second);
        tiff.SetNext(second, loopTo == 0 ? first : second);
        const fs::path path = Save(tiff);
        EXPECT_EQ(tiffCountPages(path.c_str()), 2) << "loop to page " << loopTo + 1;
        int handle = -1;
        ASSERT_EQ(tiffOpenFile(path.c_str(), &handle), 0);
        tagFaxPageInfo page{};
        ASSERT_EQ(tiffFindFirstPage(handle, &page), 0);
        ASSERT_EQ(tiffFindNextPage(handle, &page), 0);
        // Calls after the end keep failing rather than walking the loop again.
        EXPECT_EQ(tiffFindNextPage(handle, &page), -1);
        EXPECT_EQ(tiffFindNextPage(handle, &page), -1);
        // Starting over is allowed.
        EXPECT_EQ(tiffFindFirstPage(handle, &page), 0);
        EXPECT_EQ(tiffFindNextPage(handle, &page), 0);
        EXPECT_EQ(tiffCloseFile(handle), 0);
    }
}

TEST_F(ContainerTest, ForgedStripValuesCostNoMoreThanTheFileHolds) {
    {
        // A billion strips whose values would lie beyond the end of the file.
        RawTiff tiff;
        // 1 << 30 LONG values would need 4 GiB of values, far beyond the file, so the page is
        // refused as soon as it is found.
        tiff.SetFirst(AddPage(tiff, {{273, 4, 1u << 30, 8}, {279, 4, 1u << 30, 8}}));
        const fs::path path = Save(tiff);
        int handle = -1;
        ASSERT_EQ(tiffOpenFile(path.c_str(), &handle), 0);
        tagFaxPageInfo page{};
        EXPECT_EQ(tiffFindFirstPage(handle, &page), -1);
        EXPECT_EQ(tiffCloseFile(handle), 0);
    }
    {
        // Byte counts far beyond the file are cut to what it holds.
        RawTiff tiff;
        const std::uint32_t dir = AddPage(tiff);
        tiff.SetFirst(dir);
        // Entries begin after the 2-byte count, 12 bytes each, with the value at +8. Entry 5 is
        // StripOffsets and entry 7 is StripByteCounts in AddPage's default order.
        const std::uint32_t strip = Get32(tiff.bytes(), dir + 2 + 5 * 12 + 8);
        faxtest::Put32(tiff.bytes(), dir + 2 + 7 * 12 + 8, 0xFFFFFFF0u);
        const fs::path path = Save(tiff);
        int handle = -1;
        ASSERT_EQ(tiffOpenFile(path.c_str(), &handle), 0);
        tagFaxPageInfo page{};
        ASSERT_EQ(tiffFindFirstPage(handle, &page), 0);
        // The count is cut to the bytes from the strip to the end of the file. Here that also
        // covers the rational and the directory appended after the strip.
        EXPECT_EQ(page.stripBytes, tiff.bytes().size() - strip);
        CFaxPageImage image;
        image.Bind(handle);
        // The extra bytes do not stop the page from loading: its second line still comes back as
        // written.
        ASSERT_EQ(image.LoadPage(), 1);
        EXPECT_EQ(faxtest::Lines(Bytes(image.Image(), image.Image() + image.ImageBytes()), 1, 1),
                  faxtest::LineWithBlack(100, 900));
        EXPECT_EQ(tiffCloseFile(handle), 0);
    }
    {
        // A strip that starts past the end of the file has no bytes, so the
        // page's line cannot be loaded: it would be made up from nothing.
        RawTiff tiff;
        // A strip offset of 0x7FFFFFF0 lies past the end of this small file.
        tiff.SetFirst(AddPage(tiff, {{273, 4, 1, 0x7FFFFFF0u}}));
        const fs::path path = Save(tiff);
        int handle = -1;
        ASSERT_EQ(tiffOpenFile(path.c_str(), &handle), 0);
        tagFaxPageInfo page{};
        ASSERT_EQ(tiffFindFirstPage(handle, &page), 0);
        EXPECT_EQ(page.stripBytes, 0u);
        EXPECT_EQ(page.length, 2u);
        CFaxPageImage image;
        image.Bind(handle);
        EXPECT_EQ(image.LoadPage(), 0);
        // PageFitsItsData gives the same verdict for the page the handle has found.
        EXPECT_FALSE(faxtiff::PageFitsItsData(handle));
        EXPECT_EQ(tiffCloseFile(handle), 0);
    }
}

TEST_F(ContainerTest, PageInSeveralStripsIsReadInOrder) {
    // Three strips; their offsets and byte counts as SHORT pairs... and
    // as values stored outside the entries.
    const std::vector<Bytes> lines = {faxtest::LineWithBlack(0, 10), faxtest::LineWithBlack(500, 501),
                                      faxtest::LineWithBlack(1700, 1728)};
    // inline packs the offsets and counts as two SHORTs inside each entry; stored puts three
    // values in arrays elsewhere in the file.
    for (bool inlineValues : {true, false}) {
        RawTiff tiff;
        std::vector<std::uint32_t> offsets, counts;
        Bytes first = {0x00, 0x80};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Only the first strip carries the leading EOL, as a page written in one strip would.
            Bytes data = i == 0 ? first : Bytes{};
            const Bytes coded = Coded(lines[i]);
            data.insert(data.end(), coded.begin(), coded.end());
            // Two filler bytes before each strip keep the strips apart, so the reader must go to
            // each offset instead of reading on.
            tiff.Append({0xAA, 0x55});  // bytes between strips that are no page data
            offsets.push_back(tiff.Append(data));
            counts.push_back(static_cast<std::uint32_t>(data.size()));
        }
        std::vector<Entry> extra;
        // Little-endian packing puts the first strip in the low 16 bits. The offsets and counts
        // here stay below 65536, so each fits in a SHORT.
        if (inlineValues) {
            // Two strips fit into the entry as SHORTs; the third is left out.
            extra = {{273, 3, 2, offsets[0] | (offsets[1] << 16)}, {279, 3, 2, counts[0] | (counts[1] << 16)}};
        } else {
            // Offsets are three LONGs (12 bytes) but counts are three SHORTs (6 bytes), so one
            // page mixes the two types.
            Bytes offsetValues(12), countValues(6);
            for (int i = 0; i < 3; ++i) {
                faxtest::Put32(offsetValues, static_cast<std::size_t>(i) * 4, offsets[static_cast<std::size_t>(i)]);
                faxtest::Put16(countValues, static_cast<std::size_t>(i) * 2, counts[static_cast<std::size_t>(i)]);
            }
            // Append returns where each array starts. The value fields point there, because three
            // values do not fit in four bytes.
            extra = {{273, 4, 3, tiff.Append(offsetValues)}, {279, 3, 3, tiff.Append(countValues)}};
        }
        // Three lines are claimed in both layouts. With only two strips named, the third line has
        // no data.
        extra.push_back({257, 4, 1, 3});
        tiff.SetFirst(AddPage(tiff, extra));
        const fs::path path = Save(tiff);
        const faxtest::LoadedPage loaded = faxtest::LoadPage(path, 1);
        ASSERT_TRUE(loaded.found);
        const std::size_t strips = inlineValues ? 2 : 3;
        EXPECT_EQ(loaded.info.stripOffset, offsets[0]);
        Bytes expected;
        for (std::size_t i = 0; i < 3; ++i) {
            // Lines past the named strips are expected to come back white.
            const Bytes& line = i < strips ? lines[i] : faxtest::WhiteLine();
            expected.insert(expected.end(), line.begin(), line.end());
        }
        // A 196 lpi page: three image lines.
        EXPECT_EQ(loaded.image, expected) << (inlineValues ? "inline" : "stored");
    }
}

// Two black lines are written, the page is rewound, and one other line is written; only that line
// may remain.
TEST_F(ContainerTest, RewindReadsThePageAgainAndOverwritesAPageBeingWritten) {
    const fs::path path = File("rewind.fax");
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0);
    tagFaxPageInfo page = FaxStandardPage(1);
    ASSERT_EQ(tiffAppendPage(handle, &page), 0);
    const Bytes black = faxtest::LineWithBlack(0, 1728);
    const Bytes some = faxtest::LineWithBlack(8, 16);
    ASSERT_EQ(tiffEncodeLine(handle, black.data(), faxtest::kLineBytes, 1), 0);
    ASSERT_EQ(tiffEncodeLine(handle, black.data(), faxtest::kLineBytes, 1), 0);
    ASSERT_EQ(tiffRewindPage(handle), 0);
    ASSERT_EQ(tiffEncodeLine(handle, some.data(), faxtest::kLineBytes, 1), 0);
    ASSERT_EQ(tiffCloseFile(handle), 0);

    ASSERT_EQ(tiffOpenFile(path.c_str(), &handle), 0);
    ASSERT_EQ(tiffFindFirstPage(handle, &page), 0);
    // Length and byte count cover only the line written after the rewind: the 2-byte EOL plus its
    // coded bytes.
    EXPECT_EQ(page.length, 1);
    EXPECT_EQ(page.stripBytes, 2 + Coded(some).size());
    CFaxPageImage image;
    // Each pass binds again, loads, and rewinds, so a load after a rewind must yield the same
    // single line.
    for (int pass = 0; pass < 2; ++pass) {
        image.Bind(handle);
        ASSERT_EQ(image.LoadPage(), 1);
        ASSERT_EQ(image.ImageLines(), 1);
        EXPECT_EQ(Bytes(image.Image(), image.Image() + faxtest::kLineBytes), some) << "pass " << pass;
        ASSERT_EQ(tiffRewindPage(handle), 0);
    }
    EXPECT_EQ(tiffCloseFile(handle), 0);
}

TEST_F(ContainerTest, FilesAreNotSharedAndCreateNeverFollowsALink) {
    const fs::path path = File("shared.fax");
    faxtest::WriteFax(path, {{faxtest::WhiteLine(), true}});
    int reader = -1, other = -1;
    ASSERT_EQ(tiffOpenFile(path.c_str(), &reader), 0);
    // While the first open is held, a second open of the same file fails.
    EXPECT_EQ(tiffOpenFile(path.c_str(), &other), -1) << "opened without sharing";
    EXPECT_EQ(tiffCreateFile(path.c_str(), &other), -1) << "a file in use is not replaced";
    int fd = -1;
    ASSERT_EQ(tiffGetFileHandle(reader, &fd), 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tiffCloseFile(reader), 0);
    // After close, the file can be read again.
    EXPECT_EQ(tiffCountPages(path.c_str()), 1);

    const fs::path target = File("target.txt");
    faxtest::WriteFileText(target, "keep me");
    const fs::path link = File("link.fax");
    // The link points at an unrelated file that create must not write through.
    fs::create_symlink(target, link);
    ASSERT_EQ(tiffCreateFile(link.c_str(), &other), 0);
    ASSERT_EQ(tiffCloseFile(other), 0);
    EXPECT_FALSE(fs::is_symlink(link)) << "the link is replaced by a new file";
    EXPECT_EQ(faxtest::ReadFileBytes(target), (Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    struct stat info {};
    ASSERT_EQ(::stat(link.c_str(), &info), 0);
    // The created file has permission bits 0600.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Two pages of a few lines each, written to path; false when a call fails.
bool WriteTwoPages(const fs::path& path, int* midwayDescriptorSize = nullptr) {
    int handle = -1;
    if (tiffCreateFile(path.c_str(), &handle) != 0) return false;
    bool ok = true;
    // Pages 0 and 1 use FaxStandardPage(0) and FaxStandardPage(1) and get 3 and 4 lines. Seeds 0
    // to 2, then 7 to 10, make every call write identical content.
    for (int pageIndex = 0; pageIndex < 2; ++pageIndex) {
        tagFaxPageInfo page = FaxStandardPage(pageIndex);
        // The call comes before && ok, so later calls still run after a failure, while ok stays
        // false.
        ok = tiffAppendPage(handle, &page) == 0 && ok;
        for (int line = 0; line < 3 + pageIndex; ++line) {
            const Bytes bits = faxtest::RandomLine(static_cast<std::uint32_t>(7 * pageIndex + line), 30);
            ok = tiffEncodeLine(handle, bits.data(), faxtest::kLineBytes, 1) == 0 && ok;
        }
        // The size is taken after the first page's lines and before the second page is appended.
        // If fstat fails, the zeroed stat leaves 0.
        if (pageIndex == 0 && midwayDescriptorSize != nullptr) {
            int fd = -1;
            struct stat info {};
            ok = tiffGetFileHandle(handle, &fd) == 0 && ::fstat(fd, &info) == 0 && ok;
            *midwayDescriptorSize = static_cast<int>(info.st_size);
        }
    }
    // Close is attempted even when an earlier call failed.
    return tiffCloseFile(handle) == 0 && ok;
}

TEST_F(ContainerTest, CreatingOverAnEarlierFileLeavesNothingOfIt) {
    // What the same pages give where no file was.
    const fs::path fresh = File("fresh.fax");
    int freshMidway = 0;
    ASSERT_TRUE(WriteTwoPages(fresh, &freshMidway));
    const Bytes expected = faxtest::ReadFileBytes(fresh);
    ASSERT_EQ(tiffCountPages(fresh.c_str()), 2);

    struct Case {
        const char* name;
        std::size_t oldBytes;
        mode_t mode;
        bool secondName;
    };
    // The old files are longer, shorter, equal, empty, or reached by a second hard link. Their
    // modes differ, so a mode carried over from the old file would show.
    const Case cases[] = {
        {"longer", expected.size() * 3, 0600, false},
        {"shorter", 100, 0644, false},
        {"same length", expected.size(), 0666, false},
        {"empty", 0, 0600, false},
        {"with a second name", expected.size() * 2, 0600, true},
    };
    for (const Case& c : cases) {
        const fs::path path = File(std::string(c.name) + ".fax");
        const fs::path other = File(std::string(c.name) + ".other");
        const Bytes old(c.oldBytes, 0xA5);
        faxtest::WriteFileBytes(path, old);
        // chmod after writing sets the exact mode, whatever mode the file was created with.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.secondName) fs::create_hard_link(path, other);

        int midway = 0;
        ASSERT_TRUE(WriteTwoPages(path, &midway)) << c.name;
        // Equal to the fresh file, so no tail of a longer old file survives.
        EXPECT_EQ(faxtest::ReadFileBytes(path), expected) << c.name;
        // Whoever uses the descriptor while the file is written sees its
        // length so far, not the old file's.
        EXPECT_EQ(midway, freshMidway) << c.name;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << c.name;
        // A single link shows the path now names a new file. The old file rewritten in place would
        // still be shared with the hard link and count 2.
        EXPECT_EQ(info.st_nlink, 1u) << c.name;
        if (c.secondName) {
            EXPECT_EQ(faxtest::ReadFileBytes(other), old) << "the other name keeps its bytes";
        }
    }
}

// Files may not grow beyond a limit while it lives (writes past it fail with
// EFBIG instead of raising SIGXFSZ).
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, so crossing the limit makes writes fail with EFBIG instead of
    // ending the process. Only the soft limit changes; the hard limit keeps its previous value.
    explicit FileSizeLimit(rlim_t bytes) {
        previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit before the handler, the reverse of the constructor's order.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        ::signal(SIGXFSZ, previousHandler_);
    }
    // Copying is deleted, so only one object restores the previous state.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST_F(ContainerTest, WriteFailuresAreReportedNotSwallowed) {
    const fs::path path = File("full.fax");
    // 5000 lines far exceed what 16 KiB can hold, so every case reaches the limit.
    constexpr int kLines = 5000;
    constexpr rlim_t kLimit = 16 * 1024;
    // Lines coded one at a time, and a whole page image coded at once, of
    // lines with ink and of empty lines (coded in stretches).
    struct Case {
        // whole codes the page image through CFaxPageImage::WriteToPage, and empty uses white
        // lines only.
        bool whole;
        bool empty;
    } cases[] = {{false, false}, {true, false}, {true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.whole ? "whole page" : "line by line") << ", "
                                        << (c.empty ? "empty lines" : "lines with ink"));
        const Bytes line = c.empty ? faxtest::WhiteLine() : faxtest::RandomLine(3, 50);
        int handle = -1;
        int failedAt = -1;
        int closed = 0;
        {
            // The limit spans create through close and is lifted before the file is read back.
            FileSizeLimit limit(kLimit);
            ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0);
            tagFaxPageInfo page = FaxStandardPage(1);
            ASSERT_EQ(tiffAppendPage(handle, &page), 0);
            if (c.whole) {
                CFaxPageImage image;
                ASSERT_EQ(image.CreateImage(kLines), 1);
                for (int y = 0; y < kLines; ++y) {
                    std::copy(line.begin(), line.end(),
                              image.Image() + std::size_t{faxtest::kLineBytes} * y);
                }
                // The whole-page write reports success; the failure appears only when the file is
                // closed.
                EXPECT_EQ(image.WriteToPage(handle, 1), 1);
                // The whole-page path gives no failing line, so failedAt is set to the line count
                // as the upper bound for the check below.
                failedAt = kLines;
            } else {
                // Stops at the first refused line. failedAt > 0 means at least one line got in.
                for (int y = 0; y < kLines && failedAt < 0; ++y) {
                    if (tiffEncodeLine(handle, line.data(), faxtest::kLineBytes, 1) != 0) failedAt = y;
                }
                EXPECT_GT(failedAt, 0) << "the lines beyond the limit are refused";
            }
            // Closing inside the scope, while the limit still holds, is the step that must report
            // the failure.
            closed = tiffCloseFile(handle);
        }
        EXPECT_EQ(closed, -1);

        // The directory describes what the file holds: the strip lies within
        // the file, and the lines it claims are exactly the lines its bytes
        // decode to.
        const Bytes file = faxtest::ReadFileBytes(path);
        // Offset 4 of the header holds the first directory's offset.
        const std::uint32_t directory = Get32(file, 4);
        std::uint32_t length = 0, offset = 0, count = 0;
        // Each entry is 12 bytes, after the 2-byte count; the value field at +8 is read as a
        // 32-bit word.
        for (std::uint32_t i = 0; i < Get16(file, directory); ++i) {
            const std::size_t entry = directory + 2 + i * 12;
            const std::uint16_t tag = Get16(file, entry);
            if (tag == 257) length = Get32(file, entry + 8);
            if (tag == 273) offset = Get32(file, entry + 8);
            if (tag == 279) count = Get32(file, entry + 8);
        }
        // Widened to 64 bits so that offset plus count cannot wrap before the comparison.
        ASSERT_LE(std::uint64_t{offset} + count, file.size());
        const Bytes strip(file.begin() + offset, file.begin() + offset + count);
        EXPECT_GT(length, 0u);
        // The directory never claims more lines than were accepted.
        EXPECT_LE(length, static_cast<std::uint32_t>(failedAt));
        EXPECT_EQ(faxtest::DecodeAll(strip, true).size(), length);
        // With the strip at 222, where the library places a first page, the formula gives 1 +
        // (16384 - 222 - 7) / 5 = 1 + 3231 = 3232 lines.
        if (c.empty) {
            // Every empty line that reached the file whole counts: the first
            // takes 7 bytes with the page's leading EOL, the others 5.
            EXPECT_EQ(length, 1 + (kLimit - offset - 7) / 5);
        }
    }

    // The converter takes that as a failure and removes its output.
    const fs::path ovk = File("big.ovk");
    // 2000 blocks of 216 bytes, some 432,000 bytes of input, far past the 64 KiB limit below.
    std::string stream = "<startpage>";
    for (int i = 0; i < 2000; ++i) stream += "<sendblock 216>" + std::string(216, static_cast<char>(i % 7 == 0 ? 0x55 : 0x0F));
    stream += "<stoppage>";
    faxtest::WriteFileText(ovk, stream);
    int converted = 0;
    {
        FileSizeLimit limit(64 * 1024);
        // The limit ends before the checks, so they run under the normal limit.
        converted = tiffConvertOvk(ovk.c_str(), path.c_str());
    }
    EXPECT_EQ(converted, -1);
    EXPECT_FALSE(fs::exists(path));
}

// Expects 8 + 214 + 2 + 3 * 5 = 239 bytes: the header, the directory block, the leading EOL and
// three 5-byte white lines. Each encoded line must therefore already be in the file.
TEST_F(ContainerTest, DescriptorSeesEveryLineWrittenSoFar) {
    const fs::path path = File("handle.fax");
    int handle = -1;
    ASSERT_EQ(tiffCreateFile(path.c_str(), &handle), 0);
    tagFaxPageInfo page = FaxStandardPage(1);
    ASSERT_EQ(tiffAppendPage(handle, &page), 0);
    const Bytes white = faxtest::WhiteLine();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tiffEncodeLine(handle, white.data(), faxtest::kLineBytes, 1), 0);
    int fd = -1;
    ASSERT_EQ(tiffGetFileHandle(handle, &fd), 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_size, 8 + 214 + 2 + 3 * 5);
    EXPECT_EQ(tiffCloseFile(handle), 0);
}

}  // namespace
