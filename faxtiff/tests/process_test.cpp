// Page processing: pages of several files merged into one, smoothing, line
// merging, text bands with placeholders and columns, progress texts, and the
// failures that must leave no output behind.
#include "faxtiff/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "faxtiff/text_band.h"
#include "ovtest/temp_prefix.h"
#include "test_support.h"

namespace {

using faxtest::Bytes;
using faxtest::Concat;
namespace fs = std::filesystem;

// An image of `lines` white lines.
Bytes WhiteImage(int lines) {
    Bytes out;
    for (int i = 0; i < lines; ++i) {
        const Bytes line = faxtest::WhiteLine();
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

bool IsBlack(const Bytes& image, int x, int y) {
    return (image[static_cast<std::size_t>(y) * faxtest::kLineBytes +
                  static_cast<std::size_t>(x >> 3)] &
            (0x80u >> (x & 7))) == 0;
}

void SetBlack(Bytes& image, int x, int y) {
    image[static_cast<std::size_t>(y) * faxtest::kLineBytes + static_cast<std::size_t>(x >> 3)] &=
        static_cast<std::uint8_t>(~(0x80u >> (x & 7)));
}

int BlackPixels(const Bytes& image) {
    int count = 0;
    for (const std::uint8_t byte : image) count += 8 - __builtin_popcount(byte);
    return count;
}

std::vector<std::string>& ProgressTexts() {
    static std::vector<std::string> texts;
    return texts;
}
void RecordProgress(const char* text) { ProgressTexts().emplace_back(text); }

// The band a template must produce, rendered on its own.
Bytes RenderedBand(const std::string& text) {
    Bytes band(faxtiff::kBandBytes);
    EXPECT_EQ(faxtiff::RenderBandText(text, band.data()), 1);
    return band;
}

// Columns from the first to the last black pixel of a band.
int InkWidth(const Bytes& band) {
    int left = FAX_LINE_PIXELS, right = -1;
    for (int y = 0; y < faxtiff::kBandLines; ++y) {
        for (int x = 0; x < FAX_LINE_PIXELS; ++x) {
            if (!IsBlack(band, x, y)) continue;
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    return right - left + 1;
}

class ProcessTest : public ovtest::PrefixTest {
protected:
    fs::path File(const std::string& name) const { return prefix_.path() / name; }

    // Processes inputs into out.fax; returns tiffProcessEx's result.
    int Process(const std::vector<fs::path>& inputs, const std::vector<tagProcessStep>& steps,
                bool fine, FaxProgressCallback progress = nullptr) {
        std::vector<std::string> names;
        for (const fs::path& input : inputs) names.push_back(input.string());
        std::vector<const char*> list;
        for (const std::string& name : names) list.push_back(name.c_str());
        list.push_back(nullptr);
        std::vector<tagProcessStep> terminated = steps;
        terminated.push_back({FAX_STEP_END, nullptr});
        return tiffProcessEx(list.data(), Out().c_str(), terminated.data(), fine ? 1 : 0, progress);
    }
    fs::path Out() const { return File("out.fax"); }

    const Bytes a_ = faxtest::LineWithBlack(0, 5);
    const Bytes b_ = faxtest::LineWithBlack(600, 1200);
    const Bytes c_ = faxtest::RandomLine(5, 40);
};

TEST_F(ProcessTest, CopyOnlyListConvertsResolutionAndReportsEachPage) {
    const fs::path in = File("in.fax");
    // Page 1 normal (image a a b b c c), page 2 fine.
    faxtest::WriteFax(
        in, {{Concat({a_, a_, b_, b_, c_, c_}), false}, {Concat({a_, b_, c_, a_}), true}});

    ProgressTexts().clear();
    ASSERT_EQ(Process({in}, {}, true, &RecordProgress), 1);
    const std::vector<std::string> perPage = {"loading page...", "saving...", "ready...\n"};
    std::vector<std::string> expected = perPage;
    expected.insert(expected.end(), perPage.begin(), perPage.end());
    EXPECT_EQ(ProgressTexts(), expected);

    // Written fine, the normal page has every line twice.
    faxtest::LoadedPage page = faxtest::LoadPage(Out(), 1);
    ASSERT_TRUE(page.found);
    EXPECT_EQ(page.info.yResolution, 196);
    EXPECT_EQ(page.info.length, 6);
    EXPECT_TRUE(page.image == Concat({a_, a_, b_, b_, c_, c_}));
    EXPECT_EQ(faxtest::LoadPage(Out(), 2).image, Concat({a_, b_, c_, a_}));
    EXPECT_FALSE(faxtest::LoadPage(Out(), 3).found);

    // Written normal, the fine page keeps every second line.
    ASSERT_EQ(Process({in}, {}, false), 1);
    page = faxtest::LoadPage(Out(), 2);
    ASSERT_TRUE(page.found);
    EXPECT_EQ(page.info.yResolution, 98);
    EXPECT_EQ(page.info.length, 2);
    EXPECT_TRUE(page.image == Concat({a_, a_, c_, c_}));
}

TEST_F(ProcessTest, SmoothingRemovesStrayDotsAndClosesPinHolesOfNormalPages) {
    // A normal page of 40 coded lines: a lone black dot at (100, 10) and a
    // black block with one white pixel in its middle.
    Bytes coded = WhiteImage(40);
    SetBlack(coded, 100, 10);
    for (int y = 20; y < 30; ++y) {
        const Bytes line = faxtest::LineWithBlack(200, 300);
        std::copy(line.begin(), line.end(),
                  coded.begin() + static_cast<std::ptrdiff_t>(y) * faxtest::kLineBytes);
    }
    Bytes holed = coded;
    holed[25 * faxtest::kLineBytes + 250 / 8] |= static_cast<std::uint8_t>(0x80u >> (250 % 8));
    ASSERT_FALSE(IsBlack(holed, 250, 25));
    // WriteFax keeps every second image line of a normal page.
    Bytes doubled;
    for (int y = 0; y < 40; ++y) {
        const Bytes line = faxtest::Lines(holed, y, 1);
        doubled.insert(doubled.end(), line.begin(), line.end());
        doubled.insert(doubled.end(), line.begin(), line.end());
    }
    const fs::path in = File("in.fax");
    faxtest::WriteFax(in, {{doubled, false}});

    ProgressTexts().clear();
    ASSERT_EQ(Process({in}, {{FAX_STEP_SMOOTH, nullptr}}, true, &RecordProgress), 1);
    EXPECT_EQ(std::count(ProgressTexts().begin(), ProgressTexts().end(), "enhancing..."), 1);
    const faxtest::LoadedPage page = faxtest::LoadPage(Out(), 1);
    ASSERT_TRUE(page.found);
    ASSERT_EQ(page.lines, 80);
    EXPECT_FALSE(IsBlack(page.image, 100, 20));
    EXPECT_FALSE(IsBlack(page.image, 100, 21));
    EXPECT_TRUE(IsBlack(page.image, 250, 50));
    EXPECT_TRUE(IsBlack(page.image, 250, 51));
    // The block's inside stays black, its corners are rounded off (only 4 of
    // 9 black), the white around it stays white.
    EXPECT_TRUE(IsBlack(page.image, 201, 41));
    EXPECT_FALSE(IsBlack(page.image, 200, 40));
    EXPECT_FALSE(IsBlack(page.image, 199, 45));
    EXPECT_FALSE(IsBlack(page.image, 300, 45));
}

TEST_F(ProcessTest, LineMergingKeepsEveryBlackPixelOfFinePagesWrittenAtNormalResolution) {
    const fs::path in = File("in.fax");
    Bytes merged = a_;
    for (std::size_t i = 0; i < merged.size(); ++i) merged[i] &= b_[i];
    // Three lines: the odd one out has no partner and is left as it is.
    faxtest::WriteFax(in, {{Concat({a_, b_, c_}), true}});

    ASSERT_EQ(Process({in}, {{FAX_STEP_MERGE_LINES, nullptr}}, true), 1);
    EXPECT_EQ(faxtest::LoadPage(Out(), 1).image, Concat({merged, merged, c_}));

    ASSERT_EQ(Process({in}, {{FAX_STEP_MERGE_LINES, nullptr}}, false), 1);
    const faxtest::LoadedPage normal = faxtest::LoadPage(Out(), 1);
    EXPECT_EQ(normal.info.length, 2);
    EXPECT_EQ(normal.image, Concat({merged, merged, c_, c_}));
}

TEST_F(ProcessTest, StepsWhoseResolutionDoesNotMatchReportTheirTextAndChangeNothing) {
    const fs::path fine = File("fine.fax");
    const fs::path normal = File("normal.fax");
    Bytes dotted = Concat({a_, b_, c_, a_});
    SetBlack(dotted, 1000, 1);  // a lone dot smoothing would remove
    faxtest::WriteFax(fine, {{dotted, true}});
    faxtest::WriteFax(normal, {{Concat({a_, a_, b_, b_}), false}});

    ProgressTexts().clear();
    ASSERT_EQ(Process({fine}, {{FAX_STEP_SMOOTH, nullptr}}, true, &RecordProgress), 1);
    EXPECT_EQ(ProgressTexts(), (std::vector<std::string>{"loading page...", "enhancing...",
                                                         "saving...", "ready...\n"}));
    EXPECT_EQ(faxtest::LoadPage(Out(), 1).image, dotted);

    ProgressTexts().clear();
    ASSERT_EQ(
        Process({normal}, {{FAX_STEP_MERGE_LINES, nullptr}, {99, "unknown codes are skipped"}},
                true, &RecordProgress),
        1);
    EXPECT_EQ(ProgressTexts(), (std::vector<std::string>{"loading page...", "interpolating...",
                                                         "saving...", "ready...\n"}));
    EXPECT_EQ(faxtest::LoadPage(Out(), 1).image, Concat({a_, a_, b_, b_}));
}

TEST(BandTemplate, PlaceholdersAreReplacedOnceInAnyLetterCase) {
    const faxtiff::BandTimeTexts times{"14:05:09", "2026-12-12", "Saturday, 12 December 2026"};
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"Page <page> of <totalpages>", "Page 3 of 5"},
        {"Page <PAGE> of <TotalPages>", "Page 3 of 5"},
        {"<page> and <page>", "3 and <page>"},
        {"<time> <date> <longdate>", "14:05:09 2026-12-12 Saturday, 12 December 2026"},
        // "<date>" is replaced before "<longdate>" is looked for.
        {"<longdate> <date>", "Saturday, 12 December 2026 2026-12-12"},
        {"<page", "<page"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(faxtiff::ExpandBandTemplate(c.text, 3, 5, times), c.expected) << c.text;
    }
}

TEST(BandTemplate, LongTemplatesAndExpansionsAreCutTo511Characters) {
    const faxtiff::BandTimeTexts times{"t", "d", std::string(600, 'L')};
    const std::string long_(2000, 'x');
    EXPECT_EQ(faxtiff::ExpandBandTemplate(long_, 1, 1, times), std::string(511, 'x'));
    // The placeholder lies beyond the cut: it is never seen.
    EXPECT_EQ(faxtiff::ExpandBandTemplate(std::string(511, 'x') + "<page>", 1, 1, times),
              std::string(511, 'x'));
    // The expansion grows past the limit and is cut again.
    EXPECT_EQ(faxtiff::ExpandBandTemplate("<longdate>", 1, 1, times), std::string(511, 'L'));
    const std::string expanded =
        faxtiff::ExpandBandTemplate(std::string(505, 'x') + "<page>", 123456789, 1, times);
    EXPECT_EQ(expanded, std::string(505, 'x') + "123456");
}

TEST(BandColumns, PiecesAreSpreadWithEqualGapsOfAtLeastTwoSpaces) {
    struct Case {
        const char* text;
        int textWidth;
        int spaceWidth;
        int gap;
    };
    const Case cases[] = {
        {"aa|b|ccc", 300, 5, 93},  // (1700 - 300) / 3 / 5
        {"aa|b|ccc", 1690, 5, 2},  // too narrow a gap is widened to two
        {"aa|b|ccc", 1721, 1, 2},  // wider than the band: two spaces
        {"a|b", 0, 1, 255},        // at most 255
        {"a|b", INT_MIN, 1, 255},  // no negative width reaches the arithmetic
        {"a|b", 100, 0, 255},      // a space is at least one pixel wide
        {"|a||b|", 100, 4, 80},    // every "|" counts, empty pieces are dropped
    };
    for (const Case& c : cases) {
        std::string expected;
        std::string piece;
        std::vector<std::string> pieces;
        for (const char* p = c.text;; ++p) {
            if (*p == '|' || *p == '\0') {
                if (!piece.empty()) pieces.push_back(piece);
                piece.clear();
                if (*p == '\0') break;
            } else {
                piece += *p;
            }
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) expected += std::string(static_cast<std::size_t>(c.gap), ' ');
            expected += pieces[i];
        }
        EXPECT_EQ(faxtiff::LayoutBandColumns(c.text, c.textWidth, c.spaceWidth), expected)
            << c.text;
    }
    EXPECT_EQ(faxtiff::LayoutBandColumns("no columns", 50, 5), "no columns");
}

TEST(BandText, IsDrawnBlackOnWhiteCentredInTheBand) {
    ASSERT_EQ(faxtiff::BandFontPixels(), 25);  // 19 points at 96 dots per inch
    const Bytes band = RenderedBand("Page 3 of 5");
    ASSERT_GT(BlackPixels(band), 100);
    int top = faxtiff::kBandLines, bottom = -1, left = FAX_LINE_PIXELS, right = -1;
    for (int y = 0; y < faxtiff::kBandLines; ++y) {
        for (int x = 0; x < FAX_LINE_PIXELS; ++x) {
            if (!IsBlack(band, x, y)) continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            left = std::min(left, x);
            right = std::max(right, x);
        }
    }
    // Text of about 25 pixels: capitals fill most of the band's height.
    EXPECT_GE(bottom - top, 14);
    EXPECT_GE(top, 1);
    EXPECT_LE(bottom, faxtiff::kBandLines - 2);
    // Centred across: the margins differ by a few pixels at most.
    EXPECT_NEAR(left, FAX_LINE_PIXELS - 1 - right, 8);
    const int width = faxtiff::MeasureBandText("Page 3 of 5");
    EXPECT_NEAR(right - left + 1, width, 6);

    // A template far wider than the band is drawn without overrunning it.
    const Bytes wide = RenderedBand(std::string(3000, 'W'));
    EXPECT_GT(BlackPixels(wide), 1000);
    // Only the first 511 characters are drawn, and centred.
    std::string digits;
    for (int i = 0; i < 600; ++i) digits += static_cast<char>('0' + i % 7);
    EXPECT_TRUE(RenderedBand(digits) == RenderedBand(digits.substr(0, 511)));
    EXPECT_FALSE(RenderedBand(digits.substr(0, 510)) == RenderedBand(digits.substr(0, 511)));
    // A tab moves on to the next stop, further than a blank; "&" is an
    // ordinary character.
    EXPECT_GT(InkWidth(RenderedBand("a\tb")), InkWidth(RenderedBand("a b")) + 20);
    EXPECT_GT(BlackPixels(RenderedBand("&")), 10);
}

// Runs of columns holding ink in a band, as {first, last} pairs.
std::vector<std::pair<int, int>> InkRuns(const Bytes& band) {
    std::vector<std::pair<int, int>> runs;
    for (int x = 0; x < FAX_LINE_PIXELS; ++x) {
        bool ink = false;
        for (int y = 0; y < faxtiff::kBandLines && !ink; ++y) ink = IsBlack(band, x, y);
        if (!ink) continue;
        if (!runs.empty() && runs.back().second + 1 == x) {
            runs.back().second = x;
        } else {
            runs.emplace_back(x, x);
        }
    }
    return runs;
}

TEST(BandText, ColumnsOfADrawnBandAreSpreadWithEqualGaps) {
    CFaxPageImage image;
    ASSERT_EQ(image.CreateImage(200), 1);
    ASSERT_EQ(faxtiff::DrawTextBand(image, 0, "I|I|I", 1, 1), 1);
    const Bytes band(image.Image(), image.Image() + faxtiff::kBandBytes);
    const std::vector<std::pair<int, int>> runs = InkRuns(band);
    ASSERT_EQ(runs.size(), 3u);
    const int firstGap = runs[1].first - runs[0].second;
    const int secondGap = runs[2].first - runs[1].second;
    EXPECT_EQ(firstGap, secondGap);
    // The gap is (1700 - W) / 3 spaces, W the width of the whole template
    // with its "|" characters.
    const int space = faxtiff::MeasureBandText(" ");
    const int spaces = (1700 - faxtiff::MeasureBandText("I|I|I")) / 3 / space;
    const std::vector<std::pair<int, int>> single = InkRuns(RenderedBand("I I"));
    ASSERT_EQ(single.size(), 2u);
    const int bearings = single[1].first - single[0].second - space;
    EXPECT_EQ(firstGap, spaces * space + bearings);
    // Centred across.
    EXPECT_NEAR(runs.front().first, FAX_LINE_PIXELS - 1 - runs.back().second, 4);

    // A template wider than 1720 pixels gets gaps of two spaces.
    std::string wide;
    while (faxtiff::MeasureBandText(wide) <= 1720) wide += "W";
    ASSERT_EQ(faxtiff::DrawTextBand(image, 100, (wide + "|I").c_str(), 1, 1), 1);
    EXPECT_TRUE(faxtest::Lines(Bytes(image.Image(), image.Image() + image.ImageBytes()), 100, 34) ==
                RenderedBand(wide + "  I"));
}

TEST(BandText, FontSizeFollowsTheDisplayResolution) {
    ASSERT_EQ(std::getenv("ORVANE_DISPLAY_DPI"), nullptr);
    const int normal = faxtiff::MeasureBandText("Page 3 of 5");
    ASSERT_GT(normal, 50);
    struct Case {
        const char* dpi;
        int pixels;
    };
    // Other resolutions scale the font; values that are no whole number from
    // 1 to 1200 leave the default.
    const Case cases[] = {{"192", 51}, {"72", 19}, {"96x", 25}, {"0", 25}, {"", 25}, {"5000", 25}};
    for (const Case& c : cases) {
        ASSERT_EQ(::setenv("ORVANE_DISPLAY_DPI", c.dpi, 1), 0);
        EXPECT_EQ(faxtiff::BandFontPixels(), c.pixels) << c.dpi;
    }
    // The cached face follows a change of size and returns to the old one.
    ASSERT_EQ(::setenv("ORVANE_DISPLAY_DPI", "192", 1), 0);
    const int large = faxtiff::MeasureBandText("Page 3 of 5");
    ASSERT_EQ(::unsetenv("ORVANE_DISPLAY_DPI"), 0);
    EXPECT_NEAR(large, 2 * normal, normal / 10);
    EXPECT_EQ(faxtiff::MeasureBandText("Page 3 of 5"), normal);
}

TEST(BandText, BandsDrawnOnSeveralThreadsAtOnceAreThoseDrawnAlone) {
    const std::vector<std::string> texts = {"Page 1 of 9", "WWWW mmmm", "Fax from 555-0100",
                                            "12:00 | 2026-12-12"};
    std::vector<Bytes> alone;
    for (const std::string& text : texts) alone.push_back(RenderedBand(text));
    std::vector<int> mismatches(texts.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        threads.emplace_back([&, t] {
            Bytes band(faxtiff::kBandBytes);
            for (int round = 0; round < 30; ++round) {
                if (faxtiff::RenderBandText(texts[t], band.data()) != 1 || band != alone[t]) {
                    ++mismatches[t];
                }
                if (faxtiff::MeasureBandText(texts[t]) <= 0) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(texts.size(), 0));
}

TEST_F(ProcessTest, BandsCarryPageNumbersAcrossInputsAndCountSkippedFiles) {
    const int lines = 300;
    const fs::path first = File("first.fax");
    const fs::path skipped = File("other.tif");  // no FAX extension: counted, not read
    const fs::path second = File("SECOND.FAX");
    faxtest::WriteFax(first, {{WhiteImage(lines), true}, {WhiteImage(lines), true}});
    faxtest::WriteFax(skipped, {{WhiteImage(lines), true}});
    Bytes content = WhiteImage(lines);
    for (int y = 0; y < lines; ++y) SetBlack(content, 864, y);  // a vertical rule down the middle
    faxtest::WriteFax(second,
                      {{content, true}, {WhiteImage(lines), true}, {WhiteImage(lines), true}});

    ProgressTexts().clear();
    ASSERT_EQ(Process({first, File("missing.fax"), skipped, second},
                      {{FAX_STEP_HEADER, "Page <page> of <totalpages>"},
                       {FAX_STEP_FOOTER, "footer"},
                       {FAX_STEP_HEADER2, "second header"},
                       {FAX_STEP_FOOTER2, "second footer"}},
                      true, &RecordProgress),
              1);
    EXPECT_EQ(tiffCountPages(Out().c_str()), 5);
    const std::vector<std::string> perPage = {"loading page...",
                                              "rendering header...",
                                              "rendering footer...",
                                              "rendering header 2...",
                                              "rendering footer 2...",
                                              "saving...",
                                              "ready...\n"};
    ASSERT_EQ(ProgressTexts().size(), 5 * perPage.size());
    EXPECT_TRUE(std::equal(perPage.begin(), perPage.end(), ProgressTexts().begin() + 14));

    // The second input's first page is page 3 of 6.
    const faxtest::LoadedPage page = faxtest::LoadPage(Out(), 3);
    ASSERT_TRUE(page.found);
    ASSERT_EQ(page.lines, lines);
    EXPECT_TRUE(faxtest::Lines(page.image, 0, 34) == RenderedBand("Page 3 of 6"));
    EXPECT_TRUE(faxtest::Lines(page.image, 34, 34) == RenderedBand("second header"));
    EXPECT_TRUE(faxtest::Lines(page.image, lines - 69, 34) == RenderedBand("second footer"));
    EXPECT_TRUE(faxtest::Lines(page.image, lines - 35, 34) == RenderedBand("footer"));
    // Between the bands and on the last line the page keeps its content.
    EXPECT_TRUE(IsBlack(page.image, 864, 68));
    EXPECT_TRUE(IsBlack(page.image, 864, lines - 70));
    EXPECT_TRUE(IsBlack(page.image, 864, lines - 1));
    EXPECT_TRUE(faxtest::Lines(faxtest::LoadPage(Out(), 1).image, 0, 34) ==
                RenderedBand("Page 1 of 6"));
    EXPECT_TRUE(faxtest::Lines(faxtest::LoadPage(Out(), 5).image, 0, 34) ==
                RenderedBand("Page 5 of 6"));
}

TEST_F(ProcessTest, BandsAreStampedOnlyIntoImagesOfMoreThan100Lines) {
    const fs::path in = File("in.fax");
    faxtest::WriteFax(in,
                      {{WhiteImage(100), true}, {WhiteImage(101), true}, {WhiteImage(50), false}});
    ASSERT_EQ(Process({in}, {{FAX_STEP_HEADER, "HEADER"}, {FAX_STEP_FOOTER, "FOOTER"}}, true), 1);
    EXPECT_EQ(BlackPixels(faxtest::LoadPage(Out(), 1).image), 0);
    const faxtest::LoadedPage banded = faxtest::LoadPage(Out(), 2);
    EXPECT_TRUE(faxtest::Lines(banded.image, 0, 34) == RenderedBand("HEADER"));
    EXPECT_TRUE(faxtest::Lines(banded.image, 66, 34) == RenderedBand("FOOTER"));
    // A normal page of 50 coded lines is an image of 100 lines.
    EXPECT_EQ(BlackPixels(faxtest::LoadPage(Out(), 3).image), 0);
}

TEST_F(ProcessTest, FailuresLeaveNoOutputAndNeverTouchTheInputs) {
    const fs::path in = File("in.fax");
    faxtest::WriteFax(in, {{Concat({a_, b_}), true}});
    const Bytes before = faxtest::ReadFileBytes(in);
    const tagProcessStep end[] = {{FAX_STEP_END, nullptr}};
    const std::string inName = in.string();
    const char* const list[] = {inName.c_str(), nullptr};

    EXPECT_EQ(tiffProcessEx(nullptr, Out().c_str(), end, 1, nullptr), 0);
    EXPECT_EQ(tiffProcessEx(list, nullptr, end, 1, nullptr), 0);
    EXPECT_EQ(tiffProcessEx(list, Out().c_str(), nullptr, 1, nullptr), 0);
    EXPECT_EQ(tiffProcess(nullptr, Out().c_str(), end, 1, nullptr), 0);
    EXPECT_FALSE(fs::exists(Out()));

    // Nothing readable among the inputs: no output.
    const fs::path notFax = File("in.tif");
    fs::copy_file(in, notFax);
    EXPECT_EQ(Process({notFax, File("missing.fax")}, {}, true), 0);
    EXPECT_FALSE(fs::exists(Out()));
    // An output in a directory that does not exist.
    const std::string nowhere = File("no/such/out.fax").string();
    EXPECT_EQ(tiffProcessEx(list, nowhere.c_str(), end, 1, nullptr), 0);

    // Writing onto an input would destroy its pages: refused.
    EXPECT_EQ(tiffProcessEx(list, inName.c_str(), end, 1, nullptr), 0);
    EXPECT_EQ(faxtest::ReadFileBytes(in), before);

    // A file of the FAX extension that is no fax is passed over.
    faxtest::WriteFileText(File("text.fax"), "not a fax");
    EXPECT_EQ(Process({File("text.fax"), in}, {}, true), 1);
    EXPECT_EQ(tiffCountPages(Out().c_str()), 1);
    EXPECT_EQ(tiffProcess(inName.c_str(), Out().c_str(), end, 1, nullptr), 1);
    EXPECT_EQ(faxtest::LoadPage(Out(), 1).image, Concat({a_, b_}));
}

TEST_F(ProcessTest, DrivePathsNameFilesBelowThePrefix) {
    fs::create_directories(prefix_.path() / "drive_c" / "docs");
    faxtest::WriteFax(prefix_.path() / "drive_c" / "docs" / "in.fax", {{Concat({a_, b_}), true}});
    const tagProcessStep end[] = {{FAX_STEP_END, nullptr}};
    ASSERT_EQ(tiffProcess("C:\\docs\\in.fax", "C:\\docs\\out.fax", end, 1, nullptr), 1);
    EXPECT_EQ(faxtest::LoadPage(prefix_.path() / "drive_c" / "docs" / "out.fax", 1).image,
              Concat({a_, b_}));
    // Refused onto its own input, and a failed run leaves nothing behind.
    EXPECT_EQ(tiffProcess("C:\\docs\\in.fax", "C:\\docs\\in.fax", end, 1, nullptr), 0);
    EXPECT_EQ(tiffProcess("C:\\docs\\missing.fax", "C:\\docs\\none.fax", end, 1, nullptr), 0);
    EXPECT_FALSE(fs::exists(prefix_.path() / "drive_c" / "docs" / "none.fax"));
}

TEST(PageOperations, SmoothingCountsEverythingOutsideTheImageAsWhite) {
    // An all-black image: a corner pixel sees 4 black of 9, an edge pixel 6.
    for (const int lines : {2, 3}) {
        SCOPED_TRACE(lines);
        CFaxPageImage image;
        ASSERT_EQ(image.CreateImage(lines), 1);
        std::fill(image.Image(), image.Image() + image.ImageBytes(), 0x00);
        faxtiff::SmoothImage(image);
        const Bytes smoothed(image.Image(), image.Image() + image.ImageBytes());
        const int last = FAX_LINE_PIXELS - 1;
        for (const int y : {0, lines - 1}) {
            EXPECT_FALSE(IsBlack(smoothed, 0, y));
            EXPECT_FALSE(IsBlack(smoothed, last, y));
            EXPECT_TRUE(IsBlack(smoothed, 1, y));
            EXPECT_TRUE(IsBlack(smoothed, last - 1, y));
        }
        EXPECT_EQ(BlackPixels(smoothed), lines * FAX_LINE_PIXELS - 4);
    }
}

TEST(PageOperations, SmoothingAndMergingLeaveTinyImagesAlone) {
    CFaxPageImage image;
    ASSERT_EQ(image.CreateImage(1), 1);
    image.Image()[10] = 0xF7;  // one black pixel
    faxtiff::SmoothImage(image);
    faxtiff::MergeLinePairs(image);
    EXPECT_EQ(image.Image()[10], 0xF7);
    CFaxPageImage empty;
    faxtiff::SmoothImage(empty);
    faxtiff::MergeLinePairs(empty);
    EXPECT_FALSE(empty.HasImage());
}

}  // namespace
