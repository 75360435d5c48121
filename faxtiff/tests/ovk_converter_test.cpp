// Conversion of printer output (ovk) into fax files: tags, blocks, paper,
// resolution, orientation, and the failures that remove the destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "faxtiff/faxtiff.h"
#include "faxtiff/ovk_converter.h"
#include "ovtest/temp_prefix.h"
#include "test_support.h"

namespace {

using faxtest::Bytes;
namespace fs = std::filesystem;
using namespace std::string_literals;

// A block of one byte holding eight black pixels.
const std::string kInk = "<sendblock 1>\xFF"s;

// Each test may convert several streams in a row; Convert overwrites the same source file each
// time, and every later check reads the destination that the latest conversion produced.
class OvkTest : public ovtest::PrefixTest {
protected:
    fs::path source_ = prefix_.path() / "print.ovk";
    fs::path destination_ = prefix_.path() / "print.fax";

    int Convert(const std::string& stream) {
        faxtest::WriteFileText(source_, stream);
        // The result is 0 on success and -1 on failure; the tests rely on only these two values.
        return tiffConvertOvk(source_.c_str(), destination_.c_str());
    }
    faxtest::LoadedPage Page(int number) const { return faxtest::LoadPage(destination_, number); }
    int Pages() const { return tiffCountPages(destination_.c_str()); }
};

// Lines (of the image) that carry any black pixel.
std::vector<int> InkedLines(const faxtest::LoadedPage& page) {
    std::vector<int> lines;
    for (int y = 0; y < page.lines; ++y) {
        // The cast keeps y * kLineBytes in size_t, so large pages cannot overflow int.
        const auto* row = page.image.data() + static_cast<std::size_t>(y) * faxtest::kLineBytes;
        for (int i = 0; i < faxtest::kLineBytes; ++i) {
            if (row[i] != 0xFF) {
                lines.push_back(y);
                break;
            }
        }
    }
    return lines;
}

// Without settings, the converter defaults to A4 at fine resolution: 2287 lines at 196 lines per
// inch, fill order 2 and T.4 options 4.
TEST_F(OvkTest, MinimalStreamGivesOneBlankA4FinePage) {
    ASSERT_EQ(Convert("<startfax>\r\n<startpage>\r\n<stoppage>\r\n<stopfax>\r\n"), 0);
    ASSERT_EQ(Pages(), 1);
    const faxtest::LoadedPage page = Page(1);
    ASSERT_TRUE(page.found);
    const tagFaxPageInfo standard = FaxStandardPage(1);
    EXPECT_EQ(page.info.length, 2287);
    EXPECT_EQ(page.info.xResolution, standard.xResolution);
    EXPECT_EQ(page.info.yResolution, 196);
    EXPECT_EQ(page.info.fillOrder, 2);
    EXPECT_EQ(page.info.t4Options, 4);
    EXPECT_EQ(page.image, Bytes(2287u * faxtest::kLineBytes, 0xFF));
}

TEST_F(OvkTest, PaperAndResolutionSetThePageLength) {
    struct Case {
        const char* settings;
        int length;
        int yResolution;
    };
    // Normal resolution halves the fine length with integer division: letter 2148 gives 1074,
    // legal 2733 gives 1366, A4 2287 gives 1143. The last paper tag wins, so "<legal><dina4>"
    // gives A4. "<letterhead>" and "<Legal Size>" are taken as letter and legal.
    const Case cases[] = {
        {"<200x100><letter>", 1074, 98},   {"<200x200><letter>", 2148, 196},
        {"<legal>", 2733, 196},            {"<200x100><legal>", 1366, 98},
        {"<200x100>", 1143, 98},           {"<legal><dina4>", 2287, 196},
        {"<letterhead>", 2148, 196},       {"<Legal Size>", 2733, 196},
    };
    for (const Case& c : cases) {
        // No "stopfax": the end of the stream ends the document as well.
        ASSERT_EQ(Convert(c.settings + "<startpage><stoppage>"s), 0) << c.settings;
        const faxtest::LoadedPage page = Page(1);
        ASSERT_TRUE(page.found) << c.settings;
        EXPECT_EQ(page.info.length, c.length) << c.settings;
        EXPECT_EQ(page.info.yResolution, c.yResolution) << c.settings;
    }
}

TEST_F(OvkTest, WhiteLinesAdvanceBySixthsAtFineAndTwelfthsAtNormal) {
    ASSERT_EQ(Convert("<startpage><whitelines 600>" + kInk + "<stoppage>"), 0);
    EXPECT_EQ(InkedLines(Page(1)), std::vector<int>{100});
    // At normal resolution the coded line 50 is image lines 100 and 101.
    ASSERT_EQ(Convert("<200x100><startpage><whitelines 600>" + kInk + "<stoppage>"), 0);
    EXPECT_EQ(InkedLines(Page(1)), (std::vector<int>{100, 101}));
}

TEST_F(OvkTest, LongBlockUsesItsFirst216BytesAndSkipsTheRest) {
    std::string block(300, '\0');
    block[0] = '\xFF';
    block[215] = '\x01';                          // the last pixel of the line
    block.replace(216, 19, "<stoppage><stopfax>");  // data, not tags
    ASSERT_EQ(Convert("<startpage><sendblock 300>" + block + kInk + "<stoppage>"), 0);
    ASSERT_EQ(Pages(), 1);
    const faxtest::LoadedPage page = Page(1);
    EXPECT_EQ(InkedLines(page), (std::vector<int>{0, 1}));
    Bytes expected = faxtest::LineWithBlack(0, 8);
    // Block byte 0x01 sets the last pixel black, which is bit 0 of image byte 215 cleared: 0xFE.
    // The bits are inverted between the stream and the loaded image.
    expected[215] = 0xFE;
    EXPECT_EQ(faxtest::Lines(page.image, 0, 1), expected);
}

TEST_F(OvkTest, EmptyBlockLeavesABlankLine) {
    ASSERT_EQ(Convert("<startpage><sendblock 0>" + kInk + "<stoppage>"), 0);
    EXPECT_EQ(InkedLines(Page(1)), std::vector<int>{1});
}

TEST_F(OvkTest, BlockCutShortFailsAndRemovesTheDestination) {
    // The first page was already complete, yet the cut-off block fails the whole conversion and no
    // destination is left behind.
    ASSERT_EQ(Convert("<startpage><stoppage><startpage><sendblock 216>" + std::string(100, 'x')), -1);
    EXPECT_FALSE(fs::exists(destination_));
    // Only the stored part must be complete: the skipped rest may be missing.
    ASSERT_EQ(Convert("<startpage><sendblock 1000>" + std::string(216, '\xFF') + "<stoppage>"), 0);
    EXPECT_EQ(Pages(), 0) << "the stoppage tag was block data";
}

TEST_F(OvkTest, LandscapeContentIsCentredVertically) {
    // 1000 lines received on an A4 fine page: (2287 - 1000) / 2 = 643.
    const std::string page = "<startpage>" + kInk + "<whitelines 5988>" + kInk + "<stoppage>";
    ASSERT_EQ(Convert("<landscape>" + page), 0);
    // The offset is (2287 - 1000) / 2 = 643 by integer division, so the second ink lands on 643 +
    // 999 = 1642.
    EXPECT_EQ(InkedLines(Page(1)), (std::vector<int>{643, 1642}));
    // A later "<portrait>" cancels landscape, and the lines stay where they were received.
    ASSERT_EQ(Convert("<landscape><portrait>" + page), 0);
    EXPECT_EQ(InkedLines(Page(1)), (std::vector<int>{0, 999}));
}

TEST_F(OvkTest, TagTextIsCleanedAndAnUnclosedTagIsDropped) {
    // "START PAGE" clears the ink; the unclosed "<stoppage" is replaced by
    // the "<startpage>" that follows it.
    ASSERT_EQ(Convert(kInk + "<START PAGE>" + kInk + "<stoppage <startpage><Stop_Page>"), 0);
    ASSERT_EQ(Pages(), 1);
    EXPECT_TRUE(InkedLines(Page(1)).empty());
    // A tag text ends after 127 characters; the rest is outside text.
    ASSERT_EQ(Convert("<startpage><" + std::string(130, 'a') + "stoppage>"), 0);
    EXPECT_EQ(Pages(), 0);
    // A tag still counts when an "=" follows its name, as in "<SendBlock=1>".
    ASSERT_EQ(Convert("<startpage><SendBlock=1>\xFF<stoppage>"s), 0);
    EXPECT_EQ(InkedLines(Page(1)), std::vector<int>{0});
}

TEST_F(OvkTest, StreamWithoutTagsGivesAFileWithoutPages) {
    // Text with no tags still gives a success and a file, but the file has no pages; an empty
    // source behaves the same way.
    ASSERT_EQ(Convert("just some text\r\nand no tags at all"), 0);
    EXPECT_TRUE(fs::exists(destination_));
    EXPECT_EQ(Pages(), 0);
    ASSERT_EQ(Convert(""), 0);
    EXPECT_EQ(Pages(), 0);
}

TEST_F(OvkTest, NumbersWithManyDigitsAreSafe) {
    // A white-line count far beyond any page does not wrap around; the ink is placed below the
    // page and dropped.
    ASSERT_EQ(Convert("<startpage><whitelines 99999999999999999999999999999999999999>" + kInk +
                      "<stoppage>"), 0);
    EXPECT_TRUE(InkedLines(Page(1)).empty()) << "the block lies below the page";
    // 18446744073709551617 is 2^64 + 1. Were it to wrap to 1, the block would hold one byte.
    // Instead the block swallows all that follows, so no page ends.
    ASSERT_EQ(Convert("<startpage><sendblock 18446744073709551617>" + std::string(216, '\xFF') +
                      "<stoppage>"), 0);
    EXPECT_EQ(Pages(), 0);
}

TEST_F(OvkTest, SecondStopPageWithoutStartPageRepeatsThePage) {
    // The second stoppage writes the same image again as page 2.
    ASSERT_EQ(Convert("<startpage>" + kInk + "<stoppage><stoppage>"), 0);
    ASSERT_EQ(Pages(), 2);
    EXPECT_EQ(Page(2).image, Page(1).image);
    EXPECT_EQ(InkedLines(Page(2)), std::vector<int>{0});
}

TEST_F(OvkTest, MissingSourceFailsAndLeavesAnExistingDestinationAlone) {
    faxtest::WriteFileText(destination_, "an earlier fax");
    const fs::path missing = prefix_.path() / "missing.ovk";
    EXPECT_EQ(tiffConvertOvk(missing.c_str(), destination_.c_str()), -1);
    // 14 is the length of "an earlier fax", so a failed open leaves the existing destination
    // untouched.
    EXPECT_EQ(faxtest::ReadFileBytes(destination_).size(), 14u);
    EXPECT_EQ(tiffConvertOvk(nullptr, destination_.c_str()), -1);
    EXPECT_EQ(tiffConvertOvk(source_.c_str(), nullptr), -1);
}

TEST_F(OvkTest, SampleStreamGivesTwoTextPages) {
    const fs::path sample = faxtest::CopyOfSample(destination_.parent_path());
    ASSERT_EQ(tiffConvertOvk(sample.c_str(), destination_.c_str()), 0);
    ASSERT_EQ(Pages(), 2);
    const faxtest::LoadedPage first = Page(1);
    const faxtest::LoadedPage second = Page(2);
    EXPECT_EQ(first.info.length, 2287);
    // The sample's second page is letter at normal resolution: 1074 coded lines at 98 lines per
    // inch.
    EXPECT_EQ(second.info.length, 1074);
    EXPECT_EQ(second.info.yResolution, 98);
    EXPECT_GT(InkedLines(first).size(), 500u);
    EXPECT_GT(InkedLines(second).size(), 500u);
}

// The pages a conversion in memory hands over.
class CollectedPages final : public faxtiff::OvkPageSink {
public:
    // One page as handed to the sink: its resolution, its coded line count, and the
    // kLineBytes-wide lines it received.
    struct Page {
        bool fine = false;
        int lines = 0;
        Bytes image;
    };
    // Returning true lets the conversion go on into the page's lines.
    bool BeginPage(bool fine, int lines) override {
        pages.push_back({fine, lines, {}});
        return true;
    }
    bool Line(const std::uint8_t* line) override {
        if (pages.empty() || refuseAfterLines-- == 0) return false;
        pages.back().image.insert(pages.back().image.end(), line, line + faxtest::kLineBytes);
        return true;
    }
    std::vector<Page> pages;
    long refuseAfterLines = -1;
};

TEST_F(OvkTest, ConversionInMemoryGivesThePagesOfTheFile) {
    const fs::path sample = faxtest::CopyOfSample(destination_.parent_path());
    const Bytes sampleBytes = faxtest::ReadFileBytes(sample);
    const std::vector<std::string> streams = {
        std::string(sampleBytes.begin(), sampleBytes.end()),
        "<200x100><letter><landscape><startpage>" + kInk + "<whitelines 600>" + kInk +
            "<stoppage><stoppage><legal><200x200><startpage>" + kInk + "<stoppage>",
        "no tags at all",
        "",
    };
    for (const std::string& stream : streams) {
        SCOPED_TRACE(stream.substr(0, 40));
        ASSERT_EQ(Convert(stream), 0);
        CollectedPages collected;
        ASSERT_EQ(faxtiff::ConvertOvkBytes(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                           stream.size(), collected),
                  0);
        ASSERT_EQ(static_cast<int>(collected.pages.size()), Pages());
        for (std::size_t n = 0; n < collected.pages.size(); ++n) {
            const CollectedPages::Page& page = collected.pages[n];
            const faxtest::LoadedPage written = Page(static_cast<int>(n) + 1);
            // Fine pages are written at 196 lines per inch and normal pages at 98, so 100
            // separates them.
            EXPECT_EQ(page.fine, written.info.yResolution > 100);
            // The sink gets the coded line count. A normal letter page therefore reports 1074
            // lines, while its loaded image has 2148.
            EXPECT_EQ(page.lines, static_cast<int>(written.info.length));
            ASSERT_EQ(page.image.size(), static_cast<std::size_t>(page.lines) * faxtest::kLineBytes);
            // Normal pages load with every line twice.
            const Bytes expected = page.fine ? written.image : [&] {
                Bytes once;
                for (int y = 0; y < written.lines; y += 2)
                    once.insert(once.end(), written.image.begin() + y * faxtest::kLineBytes,
                                written.image.begin() + (y + 1) * faxtest::kLineBytes);
                return once;
            }();
            EXPECT_TRUE(page.image == expected) << "page " << n + 1;
        }
    }

    // A block cut short, and a sink that refuses a line, fail the conversion.
    CollectedPages cut;
    const std::string shortBlock = "<startpage><sendblock 216>" + std::string(100, 'x');
    EXPECT_EQ(faxtiff::ConvertOvkBytes(reinterpret_cast<const std::uint8_t*>(shortBlock.data()),
                                       shortBlock.size(), cut),
              -1);
    CollectedPages refusing;
    refusing.refuseAfterLines = 10;
    EXPECT_EQ(faxtiff::ConvertOvkBytes(sampleBytes.data(), sampleBytes.size(), refusing), -1);
    ASSERT_EQ(refusing.pages.size(), 1u);
    EXPECT_EQ(refusing.pages[0].image.size(), 10u * faxtest::kLineBytes);
    // No data with zero length is an empty stream and succeeds with no pages.
    EXPECT_EQ(faxtiff::ConvertOvkBytes(nullptr, 0, cut), 0);
}

}  // namespace
