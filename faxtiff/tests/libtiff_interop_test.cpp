// Interchange with libtiff, software nobody here wrote: libtiff reads every
// file this library writes, without a warning, to the same bitmap; and this
// library reads libtiff's Group 3 one-dimensional files to libtiff's bitmap.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "libtiff_support.h"
#include "ovtest/temp_prefix.h"
#include "synthetic_page.h"
#include "test_support.h"

namespace {

using faxtest::Bytes;
namespace fs = std::filesystem;

using faxtest::Inverted;
using faxtest::LibtiffMessages;
using faxtest::LibtiffPage;
using faxtest::ReadWithLibtiff;

// Every second line of an image: what a normal-resolution page codes.
Bytes EveryOtherLine(const Bytes& image) {
    Bytes out;
    const int lines = static_cast<int>(image.size() / faxtest::kLineBytes);
    for (int y = 0; y < lines; y += 2) {
        const Bytes line = faxtest::Lines(image, y, 1);
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

class LibtiffTest : public ovtest::PrefixTest {
protected:
    fs::path File(const std::string& name) const { return prefix_.path() / name; }
};

TEST_F(LibtiffTest, LibtiffReadsOurFilesWithoutWarnings) {
    const Bytes text = faxtiff::synthetic::TextPage(700, 11);
    const Bytes dense = faxtiff::synthetic::DensePage(240, 12);
    const Bytes blank = faxtiff::synthetic::BlankPage(40);
    const fs::path path = File("ours.fax");
    // The pages are fine text, normal dense and fine blank, so both resolutions appear.
    faxtest::WriteFax(path, {{text, true}, {dense, false}, {blank, true}});

    LibtiffMessages messages;
    const std::vector<LibtiffPage> pages = ReadWithLibtiff(path);
    EXPECT_TRUE(messages.empty()) << messages.first();
    ASSERT_EQ(pages.size(), 3u);
    // The normal page carries only every second source line, so it is compared with EveryOtherLine
    // of the source.
    const Bytes expected[] = {text, EveryOtherLine(dense), blank};
    const float yResolution[] = {196, 98, 196};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pages[i].width, 1728u);
        EXPECT_EQ(pages[i].length, expected[i].size() / faxtest::kLineBytes);
        EXPECT_EQ(pages[i].compression, COMPRESSION_CCITTFAX3);
        // Every page must be written LSB first, WhiteIsZero, with fill bits, at 1728 pixels.
        EXPECT_EQ(pages[i].fillOrder, FILLORDER_LSB2MSB);
        EXPECT_EQ(pages[i].photometric, PHOTOMETRIC_MINISWHITE);
        EXPECT_EQ(pages[i].group3Options, static_cast<std::uint32_t>(GROUP3OPT_FILLBITS));
        EXPECT_EQ(pages[i].yResolution, yResolution[i]);
        // libtiff's bitmap has 1 = black and this library's has 1 = white, so the bitmap is
        // inverted before comparing.
        EXPECT_TRUE(Inverted(pages[i].bitmap) == expected[i]) << "page " << i + 1;
    }
}

TEST_F(LibtiffTest, LibtiffReadsConvertedPrinterOutputAsWeDo) {
    const fs::path path = File("sample.fax");
    const fs::path sample = faxtest::CopyOfSample(path.parent_path());
    // The conversion reports success with 0.
    ASSERT_EQ(tiffConvertOvk(sample.c_str(), path.c_str()), 0);
    LibtiffMessages messages;
    const std::vector<LibtiffPage> pages = ReadWithLibtiff(path);
    EXPECT_TRUE(messages.empty()) << messages.first();
    ASSERT_EQ(pages.size(), 2u);
    // Page 2 is normal, and LoadPage gives each of its lines twice, so EveryOtherLine undoes that
    // before comparing with libtiff.
    EXPECT_TRUE(Inverted(pages[0].bitmap) == faxtest::LoadPage(path, 1).image);
    EXPECT_TRUE(Inverted(pages[1].bitmap) == EveryOtherLine(faxtest::LoadPage(path, 2).image));
}

TEST_F(LibtiffTest, LibtiffReadsProcessedFilesWithoutWarnings) {
    const fs::path fine = File("fine.fax");
    const fs::path normal = File("normal.fax");
    faxtest::WriteFax(fine, {{faxtiff::synthetic::TextPage(400, 31), true}});
    faxtest::WriteFax(normal, {{faxtiff::synthetic::DensePage(300, 32), false}});
    const std::string fineName = fine.string(), normalName = normal.string();
    // The input list is ended by nullptr.
    const char* const inputs[] = {fineName.c_str(), normalName.c_str(), nullptr};
    // The step list is ended by FAX_STEP_END. The header text carries page and date placeholders.
    const tagProcessStep steps[] = {{FAX_STEP_SMOOTH, nullptr},
                                    {FAX_STEP_MERGE_LINES, nullptr},
                                    {FAX_STEP_HEADER, "Page <page> of <totalpages>|<date> <time>"},
                                    {FAX_STEP_FOOTER, "footer"},
                                    {FAX_STEP_END, nullptr}};
    // The two inputs are processed once to fine output and once to normal output, expecting 1 each
    // time.
    for (const int fineOutput : {1, 0}) {
        const fs::path path = File(fineOutput != 0 ? "processed-fine.fax" : "processed-normal.fax");
        ASSERT_EQ(tiffProcessEx(inputs, path.c_str(), steps, fineOutput, nullptr), 1);
        LibtiffMessages messages;
        const std::vector<LibtiffPage> pages = ReadWithLibtiff(path);
        EXPECT_TRUE(messages.empty()) << messages.first();
        ASSERT_EQ(pages.size(), 2u);
        for (int i = 0; i < 2; ++i) {
            const Bytes ours = faxtest::LoadPage(path, i + 1).image;
            EXPECT_EQ(pages[i].yResolution, fineOutput != 0 ? 196 : 98);
            // Normal output is compared with every second line of what LoadPage delivers.
            EXPECT_TRUE(Inverted(pages[i].bitmap) ==
                        (fineOutput != 0 ? ours : EveryOtherLine(ours)))
                << "page " << i + 1;
        }
    }
}

struct LibtiffWriteCase {
    const char* name;
    std::uint16_t fillOrder;
    std::uint32_t group3Options;
    std::uint32_t rowsPerStrip;  // 0: one strip per page
    bool closingEols;            // false: Class F style, no RTC after the last line
};

// The write settings come from the parameter. The fixture supplies file paths.
class LibtiffFiles : public LibtiffTest, public testing::WithParamInterface<LibtiffWriteCase> {};

TEST_P(LibtiffFiles, AreReadToLibtiffsBitmap) {
    const LibtiffWriteCase& c = GetParam();
    // The fine page is 260 text lines followed by 60 dense lines, 320 lines in all.
    Bytes fine = faxtiff::synthetic::TextPage(260, 21);
    const Bytes dense = faxtiff::synthetic::DensePage(60, 22);
    fine.insert(fine.end(), dense.begin(), dense.end());
    const Bytes normal = faxtiff::synthetic::TextPage(150, 23);
    struct Page {
        const Bytes* image;
        float yResolution;
    };
    const Page pages[] = {{&fine, 196}, {&normal, 98}};

    const fs::path path = File(std::string(c.name) + ".tif");
    {
        LibtiffMessages messages;
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        for (const Page& page : pages) {
            const auto lines = static_cast<std::uint32_t>(page.image->size() / faxtest::kLineBytes);
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, lines);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(tif, TIFFTAG_FILLORDER, c.fillOrder);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
            TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, c.group3Options);
            // ClassF mode writes no closing EOLs after the last line.
            TIFFSetField(tif, TIFFTAG_FAXMODE, c.closingEols ? FAXMODE_CLASSIC : FAXMODE_CLASSF);
            // A rowsPerStrip of 0 is turned into one strip holding the whole page.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip != 0 ? c.rowsPerStrip : lines);
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.yResolution);
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            Bytes row(faxtest::kLineBytes);
            for (std::uint32_t y = 0; y < lines; ++y) {
                // The images have 1 = white, so each row is inverted to suit MinIsWhite samples.
                row = Inverted(faxtest::Lines(*page.image, static_cast<int>(y), 1));
                ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, 0), 1);
            }
            ASSERT_TRUE(TIFFWriteDirectory(tif));
        }
        TIFFClose(tif);
        EXPECT_TRUE(messages.empty()) << messages.first();
    }

    LibtiffMessages messages;
    const std::vector<LibtiffPage> reference = ReadWithLibtiff(path);
    ASSERT_EQ(reference.size(), 2u);
    // The library must find the same two pages as libtiff.
    ASSERT_EQ(tiffCountPages(path.c_str()), 2);

    const faxtest::LoadedPage first = faxtest::LoadPage(path, 1);
    ASSERT_TRUE(first.found);
    // The page must report the fill order and Group 3 options it was written with.
    EXPECT_EQ(first.info.fillOrder, c.fillOrder);
    EXPECT_EQ(first.info.t4Options, c.group3Options);
    EXPECT_TRUE(first.image == Inverted(reference[0].bitmap));
    EXPECT_TRUE(first.image == fine);

    // A normal page is loaded with every line twice.
    const faxtest::LoadedPage second = faxtest::LoadPage(path, 2);
    ASSERT_TRUE(second.found);
    // The 150 normal lines load as 300.
    EXPECT_EQ(second.lines, 300);
    EXPECT_TRUE(EveryOtherLine(second.image) == Inverted(reference[1].bitmap));
    EXPECT_TRUE(EveryOtherLine(second.image) == normal);
}

// The cases cover both fill orders, with and without fill bits, one strip or several, and classic
// or ClassF endings.
INSTANTIATE_TEST_SUITE_P(
    WriterSettings, LibtiffFiles,
    testing::Values(
        LibtiffWriteCase{"Msb_NoFill_OneStrip", FILLORDER_MSB2LSB, 0, 0, true},
        LibtiffWriteCase{"Msb_Fill_OneStrip", FILLORDER_MSB2LSB, GROUP3OPT_FILLBITS, 0, true},
        LibtiffWriteCase{"Lsb_NoFill_OneStrip", FILLORDER_LSB2MSB, 0, 0, true},
        LibtiffWriteCase{"Lsb_Fill_OneStrip", FILLORDER_LSB2MSB, GROUP3OPT_FILLBITS, 0, true},
        LibtiffWriteCase{"Msb_NoFill_Strips", FILLORDER_MSB2LSB, 0, 37, true},
        LibtiffWriteCase{"Lsb_Fill_Strips", FILLORDER_LSB2MSB, GROUP3OPT_FILLBITS, 16, true},
        LibtiffWriteCase{"Msb_Fill_Strips_ClassF", FILLORDER_MSB2LSB, GROUP3OPT_FILLBITS, 37,
                         false},
        LibtiffWriteCase{"Lsb_NoFill_OneStrip_ClassF", FILLORDER_LSB2MSB, 0, 0, false}),
    [](const testing::TestParamInfo<LibtiffWriteCase>& info) {
        // Each case name becomes the test name, so it must be unique and a valid identifier.
        return std::string(info.param.name);
    });

}  // namespace
