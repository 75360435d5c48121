// TIFF files of other fax software imported as standard fax pages: written
// here with libtiff in every compression a fax program uses, read back with
// libtiff.
#include "faxtiff/import.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <filesystem>

#include "libtiff_support.h"
#include "ovtest/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using faxtest::Bytes;

// A bilevel picture, 1 = black, rows of (width + 7) / 8 bytes.
struct Picture {
    // Rows are packed MSB first and padded to whole bytes, so a width of 1728 gives 216 bytes a
    // row and a width of 1000 gives 125.
    std::uint32_t width = 0, height = 0;
    Bytes rows;
    // Pixel (x, y) is bit 7 - x % 8 of byte y * rowBytes + x / 8: x = 10 in row 2 of a 1728-wide
    // picture is byte 433, mask 0x20. There is no bounds check, so x and y must lie inside a
    // picture made by Blank.
    void Set(std::uint32_t x, std::uint32_t y) {
        rows[y * ((width + 7) / 8) + x / 8] |= 0x80 >> (x % 8);
    }
};

Picture Blank(std::uint32_t width, std::uint32_t height) {
    // The byte count is widened before multiplying by height: Blank(1000, 1000) is 125 * 1000 =
    // 125000 zero bytes.
    return Picture{width, height, Bytes(static_cast<std::size_t>((width + 7) / 8) * height, 0)};
}

// The defaults are Group 4 at 204 x 196 dpi with WhiteIsZero, the fax fine resolution. Cases
// override fields in declaration order: compression, xDpi, yDpi, photometric.
struct PageFormat {
    std::uint16_t compression = COMPRESSION_CCITTFAX4;
    float xDpi = 204, yDpi = 196;
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
};

// Each picture becomes one TIFF directory, written one scanline at a time in 64-row strips. A
// fatal ASSERT inside this void helper returns only from the helper.
void WriteTiff(const fs::path& path, const std::vector<std::pair<Picture, PageFormat>>& pages) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (const auto& [picture, format] : pages) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, picture.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, picture.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, format.compression);
        // Group 3 pages are written two-dimensionally, so the import also sees MR-coded lines.
        if (format.compression == COMPRESSION_CCITTFAX3)
            TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, format.photometric);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, format.xDpi);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, format.yDpi);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
        const std::size_t rowBytes = (picture.width + 7) / 8;
        Bytes row(rowBytes);
        for (std::uint32_t y = 0; y < picture.height; ++y) {
            std::copy_n(picture.rows.begin() + static_cast<std::ptrdiff_t>(y * rowBytes), rowBytes,
                        row.begin());
            // Pictures hold 1 = black, so for BlackIsZero each written byte is inverted to
            // describe the same black pixels.
            if (format.photometric == PHOTOMETRIC_MINISBLACK) {
                for (auto& byte : row) byte = static_cast<std::uint8_t>(~byte);
            }
            // TIFFWriteScanline returns 1 on success.
            ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
        }
        // Closing the directory here makes the next pair start a new page.
        ASSERT_TRUE(TIFFWriteDirectory(tif));
    }
    TIFFClose(tif);
}

bool Black(const faxtest::LibtiffPage& page, int x, int y) {
    // The bitmap is read at the fixed fax stride FAX_LINE_BYTES, not the source width, with the
    // same MSB-first bit order as Picture::Set.
    return (page.bitmap[static_cast<std::size_t>(y) * FAX_LINE_BYTES + x / 8] &
            (0x80 >> (x % 8))) != 0;
}

// Pixels are collected row by row, left to right, which is the order the expected lists in the
// size test are written in.
std::vector<std::pair<int, int>> BlackPixels(const faxtest::LibtiffPage& page) {
    std::vector<std::pair<int, int>> found;
    for (int y = 0; y < static_cast<int>(page.length); ++y) {
        for (int x = 0; x < FAX_LINE_PIXELS; ++x) {
            if (Black(page, x, y)) found.emplace_back(x, y);
        }
    }
    return found;
}

class Import : public ovtest::PrefixTest {
protected:
    // Every file lives under the per-test directory given by prefix_.
    fs::path Path(const std::string& name) const { return prefix_.path() / name; }
};

TEST_F(Import, EveryCompressionGivesTheSamePageAtFaxResolution) {
    // Text-like runs of every length, and an edge pixel at both ends.
    Picture picture = Blank(1728, 150);
    // Row y starts at (y * 37) % 100 and steps 3 + (x + y) % 29, giving white gaps of 2 to 30
    // pixels. Row 0 sets x = 0, 3, 9, 21, and so on.
    for (std::uint32_t y = 0; y < 150; ++y) {
        for (std::uint32_t x = (y * 37) % 100; x < 1728; x += 3 + (x + y) % 29) picture.Set(x, y);
    }
    // The two corners check that the first and last pixels of the fax line survive.
    picture.Set(0, 0);
    picture.Set(1727, 149);
    struct Case {
        const char* name;
        PageFormat format;
    };
    const Case cases[] = {
        {"group 4", {COMPRESSION_CCITTFAX4}},
        {"group 3 two-dimensional", {COMPRESSION_CCITTFAX3}},
        {"uncompressed", {COMPRESSION_NONE}},
        {"PackBits", {COMPRESSION_PACKBITS}},
        {"LZW", {COMPRESSION_LZW}},
        {"black is zero", {COMPRESSION_LZW, 204, 196, PHOTOMETRIC_MINISBLACK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rewrites both files, and the blank second page must come out all white.
        WriteTiff(Path("in.tif"), {{picture, c.format}, {Blank(1728, 10), c.format}});
        std::string error;
        ASSERT_EQ(
            faxtiff::ImportTiff(Path("in.tif").c_str(), Path("out.fax").c_str(), true, &error), 2)
            << error;
        // The collector is created before reading, so any libtiff warning while decoding out.fax
        // is caught.
        faxtest::LibtiffMessages messages;
        auto pages = faxtest::ReadWithLibtiff(Path("out.fax"));
        EXPECT_TRUE(messages.empty()) << messages.first();
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0].width, 1728u);
        EXPECT_EQ(pages[0].length, 150u);
        EXPECT_EQ(pages[0].yResolution, 196.0f);
        // At 1728 pixels and 204 x 196 dpi no scaling applies, so the 216-byte rows must match the
        // page exactly.
        EXPECT_TRUE(pages[0].bitmap == picture.rows) << "the page line for line";
        EXPECT_TRUE(BlackPixels(pages[1]).empty());
    }
}

TEST_F(Import, PagesKeepTheirSizeAndBlackWinsWhenShrinking) {
    struct Case {
        const char* name;
        Picture picture;
        PageFormat format;
        bool fine;
        std::vector<std::pair<int, int>> inked;     // source pixels
        std::uint32_t lines;                        // of the fax page
        std::vector<std::pair<int, int>> expected;  // fax pixels
    };
    const std::vector<Case> cases = {
        // Twice the fax resolution: four source pixels a fax pixel, any
        // single one black makes it black.
        {"shrunk",
         Blank(3456, 400),
         {COMPRESSION_CCITTFAX4, 408, 392},
         true,
         {{1, 1}, {3455, 399}},
         200,
         {{0, 0}, {1727, 199}}},
        // Wider than the fax line at its own resolution: fitted to 1728.
        {"fitted",
         Blank(3456, 20),
         {COMPRESSION_CCITTFAX4, 204, 196},
         true,
         {{3455, 19}},
         10,
         {{1727, 9}}},
        // Half the fax resolution: kept the same size, each pixel twice.
        {"enlarged",
         Blank(864, 50),
         {COMPRESSION_PACKBITS, 102, 98},
         true,
         {{10, 5}},
         100,
         {{20, 10}, {21, 10}, {20, 11}, {21, 11}}},
        // Fine rows on a normal page: two rows a line.
        {"normal",
         Blank(1728, 10),
         {COMPRESSION_CCITTFAX3, 204, 196},
         false,
         {{5, 3}},
         5,
         {{5, 1}}},
    };
    // Each case is taken by copy so that Set can ink its picture while the list stays const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [x, y] : c.inked)
            c.picture.Set(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        WriteTiff(Path("in.tif"), {{c.picture, c.format}});
        std::string error;
        ASSERT_EQ(
            faxtiff::ImportTiff(Path("in.tif").c_str(), Path("out.fax").c_str(), c.fine, &error), 1)
            << error;
        auto pages = faxtest::ReadWithLibtiff(Path("out.fax"));
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].length, c.lines);
        // Fine output carries 196 lines per inch, and normal output 98.
        EXPECT_EQ(pages[0].yResolution, c.fine ? 196.0f : 98.0f);
        // Comparing the vectors checks order as well as content.
        EXPECT_EQ(BlackPixels(pages[0]), c.expected);
    }
}

TEST_F(Import, WhatCannotBeImportedLeavesNoFile) {
    // A text file and a file that does not exist should both fail to open as TIFF.
    faxtest::WriteFileText(Path("not.tif"), "%PDF-1.4 not a TIFF");
    WriteTiff(Path("big.tif"), {{Blank(1000, 1000), {}}});
    faxtiff::ImportLimits small;
    // big.tif has 1000 * 1000 = 1000000 pixels, one more than this limit, so only it trips the
    // limit.
    small.maxPixels = 999999;
    struct Case {
        fs::path source;
        faxtiff::ImportLimits limits;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {Path("not.tif"), {}, "as TIFF"},
        {Path("missing.tif"), {}, "as TIFF"},
        {Path("big.tif"), small, "too large"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(faxtiff::ImportTiff(c.source.c_str(), Path("out.fax").c_str(), true, &error, {},
                                      c.limits),
                  -1);
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // A failed import must not leave out.fax behind.
        EXPECT_FALSE(fs::exists(Path("out.fax"))) << c.source;
    }
}

}  // namespace
