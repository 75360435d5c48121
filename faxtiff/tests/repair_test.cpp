// Repair of damaged fax files, extraction of page ranges and display of a
// page on a canvas.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "faxtiff/canvas.h"
#include "faxtiff/faxtiff.h"
#include "faxtiff/t4_coding.h"
#include "libtiff_support.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"
#include "test_support.h"

namespace {

using faxtest::Bytes;
using faxtest::Concat;
namespace fs = std::filesystem;

// `lines` lines of random runs: pages whose coded data is large next to the
// file's directories.
Bytes RandomImage(std::uint32_t seed, int lines) {
    std::vector<Bytes> rows;
    // Each line draws its own seed from the page seed and its index, so pages of different seeds
    // differ line by line.
    for (int i = 0; i < lines; ++i) rows.push_back(faxtest::RandomLine(seed * 7919u + i, 30));
    return Concat(rows);
}

std::vector<faxtest::LoadedPage> LoadAll(const fs::path& path) {
    std::vector<faxtest::LoadedPage> pages;
    // Pages are numbered from 1; the first number that finds no page ends the list.
    for (int n = 1;; ++n) {
        faxtest::LoadedPage page = faxtest::LoadPage(path, n);
        if (!page.found) break;
        pages.push_back(std::move(page));
    }
    return pages;
}

std::set<std::string> Listing(const fs::path& directory) {
    std::set<std::string> names;
    // Only names directly inside the directory, so a leftover temporary file beside the fax shows
    // up as an extra name.
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

void ExpectLibtiffReadsCleanly(const fs::path& path, int pages) {
    // Collects whatever libtiff reports while the file is read; a clean read leaves it empty.
    faxtest::LibtiffMessages messages;
    EXPECT_EQ(faxtest::ReadWithLibtiff(path).size(), static_cast<std::size_t>(pages)) << path;
    EXPECT_TRUE(messages.empty()) << messages.first();
}

// The progress callback takes no user data, so the list it fills is reached through this pointer,
// set only around a call and null otherwise.
std::vector<std::string>* g_progress = nullptr;
void RecordProgress(const char* text) {
    if (g_progress != nullptr) g_progress->push_back(text);
}

class RepairTest : public ovtest::PrefixTest {
protected:
    // Each test works in its own fresh subdirectory, so Listing sees only the files the test made.
    void SetUp() override { fs::create_directories(dir_); }
    fs::path File(const std::string& name) const { return dir_ / name; }

    // A five-page document: fine and normal pages, each one different.
    fs::path FivePages() {
        const fs::path path = File("five.fax");
        std::vector<faxtest::PageSpec> pages;
        for (int i = 0; i < 5; ++i) {
            // Page i has 40 + 10i white lines, with a black run from 100i to 100i + 50 on line i;
            // even i are fine, so pages 1, 3 and 5 are fine.
            std::vector<Bytes> rows(static_cast<std::size_t>(40 + 10 * i), faxtest::WhiteLine());
            rows[static_cast<std::size_t>(i)] = faxtest::LineWithBlack(100 * i, 100 * i + 50);
            pages.push_back({Concat(rows), i % 2 == 0});
        }
        faxtest::WriteFax(path, pages);
        return path;
    }

    // Built from the base fixture's prefix_, which exists before this member is initialized.
    fs::path dir_ = prefix_.path() / "faxes";
};

// ------------------------------------------------------------------ repair

TEST_F(RepairTest, RecoverRewritesAnIntactFileWithTheSamePages) {
    const fs::path path = File("intact.fax");
    faxtest::WriteFax(path, {{RandomImage(1, 300), true}, {RandomImage(2, 120), false}});
    const std::vector<faxtest::LoadedPage> before = LoadAll(path);
    ASSERT_EQ(before.size(), 2u);
    const std::set<std::string> listing = Listing(dir_);
    // Unusual permissions: the rewritten file must carry them over and not fall back to defaults.
    const auto shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(path, shared);

    EXPECT_EQ(tiffRecoverFax(path.c_str()), FAX_RECOVER_REPAIRED);
    EXPECT_EQ(fs::status(path).permissions(), shared) << "the repaired file keeps its permissions";

    const std::vector<faxtest::LoadedPage> after = LoadAll(path);
    ASSERT_EQ(after.size(), 2u);
    // The normal page of 120 image lines is stored as 60 coded lines, one for every second line.
    const int codedLines[] = {300, 60};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(after[i].image, before[i].image) << "page " << i + 1;
        EXPECT_EQ(after[i].info.yResolution, before[i].info.yResolution);
        EXPECT_EQ(after[i].info.length, codedLines[i]);
        // Whatever order the input had, the rewrite stores fill order 2.
        EXPECT_EQ(after[i].info.fillOrder, 2);
    }
    EXPECT_EQ(Listing(dir_), listing) << "no temporary file is left behind";
    ExpectLibtiffReadsCleanly(path, 2);
}

TEST_F(RepairTest, RecoverReadsDataInTheOtherBitOrder) {
    const fs::path path = File("reversed.fax");
    faxtest::WriteFax(path, {{RandomImage(3, 200), true}, {RandomImage(4, 80), false}});
    const std::vector<faxtest::LoadedPage> original = LoadAll(path);
    // Reversing the bit order of the coded data damages the pages without changing the TIFF
    // structure around them.
    faxtest::ReverseCodedData(path);
    ASSERT_NE(faxtest::LoadPage(path, 1).image, original[0].image)
        << "the damage shows before the repair";
    // Taken after the damage, so any extra name after the repair is a leftover temporary file.
    const std::set<std::string> listing = Listing(dir_);

    EXPECT_EQ(tiffRecoverFax(path.c_str()), FAX_RECOVER_REPAIRED);

    const std::vector<faxtest::LoadedPage> after = LoadAll(path);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].image, original[0].image);
    EXPECT_EQ(after[1].image, original[1].image);
    EXPECT_EQ(Listing(dir_), listing);
    ExpectLibtiffReadsCleanly(path, 2);
}

TEST_F(RepairTest, RecoverLeavesWhatIsNoFaxUnchanged) {
    // A fax whose coded data holds no EOL at all: nothing can be recovered,
    // and an empty rewrite would lose what is there.
    const fs::path undecodable = File("undecodable.fax");
    faxtest::WriteFax(undecodable, {{RandomImage(5, 3), true}});
    {
        Bytes bytes = faxtest::ReadFileBytes(undecodable);
        const faxtest::LoadedPage page = faxtest::LoadPage(undecodable, 1);
        // All one bits never hold the run of zero bits an EOL begins with, so the page data cannot
        // be decoded while the TIFF structure stays readable.
        std::fill_n(bytes.begin() + page.info.stripOffset, page.info.stripBytes, 0xFF);
        faxtest::WriteFileBytes(undecodable, bytes);
    }
    struct Case {
        const char* name;
        Bytes content;
    };
    const std::string text = "Dear Sir, this is a letter, not a fax.\n";
    // Plain text, an empty file, TIFF headers that lead to no usable page or point past the end,
    // and the undecodable fax: each must be left byte for byte as it was.
    const Case cases[] = {
        {"letter.fax", Bytes(text.begin(), text.end())},
        {"empty.fax", {}},
        {"no-page.fax", {'I', 'I', 42, 0, 0, 0, 0, 0}},
        {"big-endian.fax", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0}},
        {"directory-past-end.fax", {'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0}},
        {"undecodable.fax", faxtest::ReadFileBytes(undecodable)},
    };
    for (const Case& c : cases) {
        const fs::path path = File(c.name);
        faxtest::WriteFileBytes(path, c.content);
        const std::set<std::string> listing = Listing(dir_);
        EXPECT_EQ(tiffRecoverFax(path.c_str()), FAX_RECOVER_NOT_REPAIRED) << c.name;
        // On refusal the original bytes survive; the file is not replaced by an empty rewrite.
        EXPECT_EQ(faxtest::ReadFileBytes(path), c.content) << c.name;
        EXPECT_EQ(Listing(dir_), listing) << c.name;
    }
}

TEST_F(RepairTest, RecoverKeepsAFileInUse) {
    const fs::path path = File("busy.fax");
    faxtest::WriteFax(path, {{RandomImage(6, 50), true}});
    faxtest::ReverseCodedData(path);
    const Bytes reversed = faxtest::ReadFileBytes(path);
    int handle = -1;
    // A handle held open marks the file as in use; the repair must refuse it and must not replace
    // it under the handle.
    ASSERT_EQ(tiffOpenFile(path.c_str(), &handle), 0);
    EXPECT_EQ(tiffRecoverFax(path.c_str()), FAX_RECOVER_NOT_REPAIRED);
    EXPECT_EQ(tiffCloseFile(handle), 0);
    EXPECT_EQ(faxtest::ReadFileBytes(path), reversed);
    // No temporary file is left beside the refused one.
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"busy.fax"});
}

TEST_F(RepairTest, RecoverReportsMissingInput) {
    EXPECT_EQ(tiffRecoverFax(nullptr), FAX_RECOVER_NO_PATH);
    EXPECT_EQ(tiffRecoverFax(File("missing.fax").c_str()), FAX_RECOVER_NO_FILE);
    // A directory is reported like a missing file, and nothing is created in it.
    EXPECT_EQ(tiffRecoverFax(dir_.c_str()), FAX_RECOVER_NO_FILE) << "a directory is no file";
    EXPECT_TRUE(Listing(dir_).empty());
}

// Only the day of the month and the time of day are filled; the other SYSTEMTIME fields stay zero.
SYSTEMTIME UtcAt(std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // The remainder keeps only the milliseconds within the current second.
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    SYSTEMTIME time{};
    time.wDay = static_cast<WORD>(parts.tm_mday);
    time.wHour = static_cast<WORD>(parts.tm_hour);
    time.wMinute = static_cast<WORD>(parts.tm_min);
    time.wSecond = static_cast<WORD>(parts.tm_sec);
    time.wMilliseconds = static_cast<WORD>(milliseconds);
    return time;
}

TEST_F(RepairTest, RecoverDoesNotFollowLinksAtTemporaryNames) {
    const fs::path path = File("linked.fax");
    faxtest::WriteFax(path, {{RandomImage(7, 100), true}});
    const fs::path victim = prefix_.path() / "victim.txt";
    faxtest::WriteFileText(victim, "precious");
    const fs::path nowhere = prefix_.path() / "created-through-a-link";

    // A link at the first temporary name of every millisecond of the next
    // ten seconds: the repair's first try meets one of them.
    constexpr int kWindowMs = 10000;
    const auto start = std::chrono::system_clock::now();
    std::set<std::string> planted;
    // One name per millisecond covers the whole ten-second window from start, the time the repair
    // can pick its first name in.
    for (int ms = 0; ms < kWindowMs; ++ms) {
        char name[16];
        // The seed is printed as eight hex digits; the first two are dropped, so each name is
        // "t~", six hex digits and ".fax".
        std::snprintf(name, sizeof name, "%08lX",
                      static_cast<unsigned long>(
                          ov::TempNameSeed(UtcAt(start + std::chrono::milliseconds(ms)))));
        const std::string link = "t~" + std::string(name + 2) + ".fax";
        // Milliseconds whose seeds give the same name get only one link.
        if (!planted.insert(link).second) continue;
        // Links alternate between an existing file and a path that does not exist, so following
        // either kind shows: the file gets overwritten or the missing path gets created.
        fs::create_symlink(planted.size() % 2 == 0 ? victim : nowhere, File(link));
    }
    ASSERT_EQ(tiffRecoverFax(path.c_str()), FAX_RECOVER_REPAIRED);
    // Past the window the repair could pick a name no link covers, and the test would prove
    // nothing.
    ASSERT_LT(std::chrono::system_clock::now() - start, std::chrono::milliseconds(kWindowMs))
        << "the repair ran past the planted names";

    // The link target still holds its eight original bytes.
    EXPECT_EQ(faxtest::ReadFileBytes(victim), Bytes({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    std::set<std::string> expected = planted;
    expected.insert("linked.fax");
    // Every planted link is still there and nothing else was added besides the fax itself.
    EXPECT_EQ(Listing(dir_), expected);
    for (const std::string& link : planted) EXPECT_TRUE(fs::is_symlink(File(link))) << link;
    // The repaired fax is a regular file again, not a link to a temporary.
    EXPECT_FALSE(fs::is_symlink(path));
}

// -------------------------------------------------------------- extraction

TEST_F(RepairTest, TruncateCopiesTheSelectedPages) {
    const fs::path source = FivePages();
    const std::vector<faxtest::LoadedPage> pages = LoadAll(source);
    ASSERT_EQ(pages.size(), 5u);
    struct Case {
        unsigned first, last;
        std::vector<int> expected;
    };
    // Page 0 counts as page 1, a last page beyond the document stops at page 5, and a range
    // starting past the end or ending before its start copies no page.
    const Case cases[] = {
        {2, 3, {2, 3}},  {1, 5, {1, 2, 3, 4, 5}},
        {4, 99, {4, 5}}, {0, 2, {1, 2}},
        {5, 5, {5}},     {7, 9, {}},
        {3, 2, {}},      {0, UINT_MAX, {1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        const fs::path destination = File("part.fax");
        std::vector<std::string> progress;
        g_progress = &progress;
        EXPECT_EQ(
            tiffTruncate(source.c_str(), destination.c_str(), c.first, c.last, RecordProgress), 1);
        g_progress = nullptr;
        const std::vector<faxtest::LoadedPage> copied = LoadAll(destination);
        ASSERT_EQ(copied.size(), c.expected.size());
        std::vector<std::string> expectedProgress;
        for (std::size_t i = 0; i < copied.size(); ++i) {
            const faxtest::LoadedPage& from = pages[static_cast<std::size_t>(c.expected[i] - 1)];
            EXPECT_EQ(copied[i].image, from.image) << "page " << c.expected[i];
            EXPECT_EQ(copied[i].info.yResolution, from.info.yResolution);
            EXPECT_EQ(copied[i].info.length, from.info.length);
            expectedProgress.insert(expectedProgress.end(),
                                    {"loading page...", "saving...", "ready...\n"});
        }
        // Each copied page reports loading, saving and ready, in that order, and nothing else is
        // reported.
        EXPECT_EQ(progress, expectedProgress);
        if (!copied.empty())
            ExpectLibtiffReadsCleanly(destination, static_cast<int>(copied.size()));
        // Removed so the next case starts without a destination.
        fs::remove(destination);
    }
}

TEST_F(RepairTest, TruncateFailuresLeaveNoPartialDestination) {
    const fs::path source = FivePages();
    const Bytes sourceBytes = faxtest::ReadFileBytes(source);
    const fs::path destination = File("out.fax");

    EXPECT_EQ(tiffTruncate(nullptr, destination.c_str(), 1, 2, nullptr), 0);
    EXPECT_EQ(tiffTruncate(source.c_str(), nullptr, 1, 2, nullptr), 0);
    EXPECT_EQ(tiffTruncate(File("missing.fax").c_str(), destination.c_str(), 1, 2, nullptr), 0);
    // Bad arguments and a missing source leave no destination at all.
    EXPECT_FALSE(fs::exists(destination));

    const fs::path letter = File("letter.fax");
    faxtest::WriteFileText(letter, "not a fax");
    EXPECT_EQ(tiffTruncate(letter.c_str(), destination.c_str(), 1, 2, nullptr), 0);
    const fs::path noPage = File("no-page.fax");
    // A little-endian TIFF header whose directory offset points past the eight bytes of the file.
    faxtest::WriteFileBytes(noPage, {'I', 'I', 42, 0, 0xF0, 0xFF, 0, 0});
    EXPECT_EQ(tiffTruncate(noPage.c_str(), destination.c_str(), 1, 2, nullptr), 0);
    EXPECT_FALSE(fs::exists(destination));

    // A file already at the destination is not lost to a source that cannot
    // be read, and a source is never its own destination.
    faxtest::WriteFileText(destination, "keep me");
    EXPECT_EQ(tiffTruncate(File("missing.fax").c_str(), destination.c_str(), 1, 2, nullptr), 0);
    // The existing destination keeps its content when the source cannot be read.
    EXPECT_EQ(faxtest::ReadFileBytes(destination), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    // Source and destination being the same file is refused, and the source stays as it was.
    EXPECT_EQ(tiffTruncate(source.c_str(), source.c_str(), 2, 3, nullptr), 0);
    EXPECT_EQ(faxtest::ReadFileBytes(source), sourceBytes);
}

// A page written by libtiff in fill order 1, the first code bit in the most
// significant bit.
void WriteFillOrderOnePage(const fs::path& path, const Bytes& image) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    const auto lines = static_cast<std::uint32_t>(image.size() / faxtest::kLineBytes);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1728);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, lines);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    // Fill order 1, unlike the fill order 2 the repair writes.
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_FILLBITS);
    TIFFSetField(tif, TIFFTAG_FAXMODE, FAXMODE_CLASSF);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, lines);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 196.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    Bytes row(faxtest::kLineBytes);
    for (std::uint32_t y = 0; y < lines; ++y) {
        // libtiff takes 1 as black.
        for (int i = 0; i < faxtest::kLineBytes; ++i) {
            // The test images use 0 for black, so every byte is inverted before libtiff takes it.
            row[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(
                ~image[y * faxtest::kLineBytes + static_cast<std::size_t>(i)]);
        }
        ASSERT_GE(TIFFWriteScanline(tif, row.data(), y, 0), 0);
    }
    TIFFClose(tif);
}

TEST_F(RepairTest, TruncateRecodesPagesOfTheOtherFillOrder) {
    const fs::path source = File("msb.fax");
    const Bytes image = RandomImage(8, 60);
    WriteFillOrderOnePage(source, image);
    // libtiff's own page must read back to the same image before the copy is checked.
    ASSERT_EQ(faxtest::LoadPage(source, 1).image, image);
    const fs::path destination = File("copy.fax");
    ASSERT_EQ(tiffTruncate(source.c_str(), destination.c_str(), 1, 1, nullptr), 1);
    const faxtest::LoadedPage copied = faxtest::LoadPage(destination, 1);
    EXPECT_EQ(copied.image, image);
    // The copy is recoded into fill order 2 yet decodes to the same pixels.
    EXPECT_EQ(copied.info.fillOrder, 2);
    ExpectLibtiffReadsCleanly(destination, 1);
}

// ----------------------------------------------------------------- display

struct CanvasDeleter {
    void operator()(FaxCanvas* canvas) const { faxCanvasDestroy(canvas); }
};
using Canvas = std::unique_ptr<FaxCanvas, CanvasDeleter>;

// The canvas as text rows, '#' black, '.' white, other greys '?'.
std::vector<std::string> Picture(const FaxCanvas* canvas) {
    std::vector<std::string> rows;
    // One grey byte per pixel, rows packed with no gap, width bytes each.
    const std::uint8_t* pixels = faxCanvasConstPixels(canvas);
    for (int y = 0; y < faxCanvasHeight(canvas); ++y) {
        std::string row;
        for (int x = 0; x < faxCanvasWidth(canvas); ++x) {
            const std::uint8_t grey =
                pixels[static_cast<std::size_t>(y) * faxCanvasWidth(canvas) + x];
            // Only pure black and pure white map to letters; any grey in between shows as '?'.
            row += grey == 0 ? '#' : grey == 255 ? '.' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> WhitePicture(int width, int height) {
    return std::vector<std::string>(static_cast<std::size_t>(height),
                                    std::string(static_cast<std::size_t>(width), '.'));
}

TEST_F(RepairTest, DisplayOfAPageOutsideTheDocumentDrawsNothing) {
    const fs::path path = File("two.fax");
    const Bytes black = Concat(std::vector<Bytes>(16, faxtest::LineWithBlack(0, 1728)));
    faxtest::WriteFax(path, {{black, true}, {black, true}});
    Canvas canvas(faxCanvasCreate(20, 10));
    ASSERT_NE(canvas, nullptr);
    // Page numbers below 1 or past the two pages, including the int extremes, draw nothing and
    // return 0.
    for (const int page : {0, -1, 3, INT_MIN, INT_MAX}) {
        EXPECT_EQ(tiffDisplayPage(path.c_str(), page, canvas.get(), 0, 0, 20, 10), 0) << page;
    }
    EXPECT_EQ(tiffDisplayPage(File("missing.fax").c_str(), 1, canvas.get(), 0, 0, 20, 10), 0);
    EXPECT_EQ(tiffDisplayPage(nullptr, 1, canvas.get(), 0, 0, 20, 10), 0);
    EXPECT_EQ(tiffDisplayPage(path.c_str(), 1, nullptr, 0, 0, 20, 10), 0);
    EXPECT_EQ(tiffDisplayPage(path.c_str(), 2, canvas.get(), 0, 0, 0, 10), 0)
        << "an empty rectangle";
    // The failed calls left the canvas white, as it was created.
    EXPECT_EQ(Picture(canvas.get()), WhitePicture(20, 10));

    EXPECT_NE(tiffDisplayPage(path.c_str(), 2, canvas.get(), 0, 0, 20, 10), 0);
    // The page is black across its full width, so the whole canvas turns black.
    EXPECT_EQ(Picture(canvas.get()), std::vector<std::string>(10, std::string(20, '#')));
}

TEST_F(RepairTest, DisplayKeepsThinBlackLinesWhenShrinking) {
    // A fine page of 800 lines: a one-pixel column at x = 1001 on every line
    // and one line at y = 777 black from x = 40 to 47, shrunk eight times.
    std::vector<Bytes> rows(800, faxtest::LineWithBlack(1001, 1002));
    rows[777] = faxtest::LineWithBlack(40, 48);
    const fs::path path = File("thin.fax");
    faxtest::WriteFax(path, {{Concat(rows), true}});
    // The page lands at (10, 4) in a 216 by 100 rectangle: 1728 / 216 = 8 across and 800 / 100 = 8
    // down.
    Canvas canvas(faxCanvasCreate(216 + 10, 100 + 4));
    ASSERT_NE(canvas, nullptr);
    ASSERT_NE(tiffDisplayPage(path.c_str(), 1, canvas.get(), 10, 4, 216, 100), 0);

    std::vector<std::string> expected = WhitePicture(226, 104);
    // Column 1001 falls in canvas column 10 + 1001 / 8 = 135 on every row, kept black though it
    // fills only one of eight source columns.
    for (int y = 4; y < 104; ++y) expected[static_cast<std::size_t>(y)][10 + 1001 / 8] = '#';
    expected[4 + 777 / 8][10 + 40 / 8] = '#';
    EXPECT_EQ(Picture(canvas.get()), expected);
}

TEST_F(RepairTest, DisplayDrawsBothResolutionsInTheSameProportions) {
    // The same drawing once at fine and once at normal resolution: a black
    // band over image lines 80..87 of 160.
    std::vector<Bytes> rows(160, faxtest::WhiteLine());
    for (int y = 80; y < 88; ++y)
        rows[static_cast<std::size_t>(y)] = faxtest::LineWithBlack(0, 1728);
    const fs::path fine = File("fine.fax");
    const fs::path normal = File("normal.fax");
    faxtest::WriteFax(fine, {{Concat(rows), true}});
    faxtest::WriteFax(normal, {{Concat(rows), false}});
    std::vector<std::string> expected = WhitePicture(27, 20);
    expected[10] = std::string(27, '#');
    for (const fs::path& path : {fine, normal}) {
        Canvas canvas(faxCanvasCreate(27, 20));
        ASSERT_NE(tiffDisplayPage(path.c_str(), 1, canvas.get(), 0, 0, 27, 20), 0) << path;
        EXPECT_EQ(Picture(canvas.get()), expected) << path;
    }
}

TEST_F(RepairTest, CanvasStretchEnlargesClipsAndRejectsBadInput) {
    // Two rows of 12 pixels: "#..#........" and "............".
    const std::uint8_t bits[] = {0x6F, 0xFF, 0xFF, 0xFF};
    Canvas canvas(faxCanvasCreate(20, 5));
    // Doubled, starting four pixels left of the canvas and running off its
    // bottom.
    ASSERT_EQ(faxCanvasStretchBits(canvas.get(), -4, 1, 24, 8, bits, 12, 2, 2), 1);
    // Row 0 of the bitmap covers canvas rows 1 to 4; its second row would start at row 5 and is
    // clipped.
    EXPECT_EQ(Picture(canvas.get()), (std::vector<std::string>{
                                         "....................",
                                         "..##................",
                                         "..##................",
                                         "..##................",
                                         "..##................",
                                     }));
    // A rectangle wholly off the canvas still counts as success; it draws nothing.
    EXPECT_EQ(faxCanvasStretchBits(canvas.get(), 100, 100, 5, 5, bits, 12, 2, 2), 1)
        << "all off the canvas";
    const struct {
        int width, height, bitsWidth, bitsHeight, bytesPerRow;
        const std::uint8_t* bits;
    } rejected[] = {
        {-5, 5, 12, 2, 2, bits}, {5, 0, 12, 2, 2, bits}, {5, 5, 0, 2, 2, bits},
        {5, 5, 12, -1, 2, bits}, {5, 5, 17, 2, 2, bits}, {5, 5, 12, 2, 2, nullptr},
    };
    for (const auto& r : rejected) {
        EXPECT_EQ(faxCanvasStretchBits(canvas.get(), 0, 0, r.width, r.height, r.bits, r.bitsWidth,
                                       r.bitsHeight, r.bytesPerRow),
                  0);
    }
    EXPECT_EQ(faxCanvasStretchBits(nullptr, 0, 0, 5, 5, bits, 12, 2, 2), 0);
    // The refused calls drew nothing; row 0 is still white.
    EXPECT_EQ(Picture(canvas.get())[0], "....................");

    for (const auto& size :
         {std::pair{0, 5}, {5, -1}, {FAX_CANVAS_MAX_SIDE + 1, 1}, {20000, 20000}}) {
        EXPECT_EQ(faxCanvasCreate(size.first, size.second), nullptr);
    }
}

TEST_F(RepairTest, CanvasIsWrittenAsPngReplacingALink) {
    Canvas canvas(faxCanvasCreate(3, 2));
    // Pixel 1 of row 0 becomes black and pixel 2 of row 1 mid grey; all others stay white.
    faxCanvasPixels(canvas.get())[1] = 0;
    faxCanvasPixels(canvas.get())[5] = 128;
    const fs::path victim = prefix_.path() / "victim.txt";
    faxtest::WriteFileText(victim, "precious");
    const fs::path png = File("page.png");
    fs::create_symlink(victim, png);
    // 0 means success; the link is replaced by a new file, not written through.
    ASSERT_EQ(faxCanvasWritePng(canvas.get(), png.c_str()), 0);
    // The link target still holds its eight bytes.
    EXPECT_EQ(faxtest::ReadFileBytes(victim).size(), 8u);
    EXPECT_FALSE(fs::is_symlink(png));
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"page.png"});

    png_image read{};
    read.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&read, png.c_str()), 0);
    read.format = PNG_FORMAT_GRAY;
    EXPECT_EQ(read.width, 3u);
    EXPECT_EQ(read.height, 2u);
    Bytes pixels(PNG_IMAGE_SIZE(read));
    ASSERT_NE(png_image_finish_read(&read, nullptr, pixels.data(), 0, nullptr), 0);
    // The grey levels come back row by row as set on the canvas.
    EXPECT_EQ(pixels, (Bytes{255, 0, 255, 255, 255, 128}));

    // A missing directory and a null canvas both give -1.
    EXPECT_EQ(faxCanvasWritePng(canvas.get(), File("no-such-dir/page.png").c_str()), -1);
    EXPECT_EQ(faxCanvasWritePng(nullptr, png.c_str()), -1);
}

}  // namespace
