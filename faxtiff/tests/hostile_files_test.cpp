// Hostile fax files: pages that claim far more lines than their bytes can
// hold, and data read more than once. Processing, extraction, display and
// repair must refuse them instead of turning a few hundred bytes into
// megabytes of white lines; files within the bound still work.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "faxtiff/canvas.h"
#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "ovtest/temp_prefix.h"
#include "test_support.h"

namespace {

using faxtest::Bytes;
namespace fs = std::filesystem;

constexpr std::uint16_t kShort = 3, kLong = 4;
constexpr std::uint16_t kImageLength = 257, kStripOffsets = 273, kStripByteCounts = 279;

using faxtest::Entry;
using faxtest::RawTiff;

// Appends a directory and links it behind the one before (or the header).
void AddPage(RawTiff& tiff, std::uint32_t& previous, const std::vector<Entry>& entries) {
    const std::uint32_t directory = tiff.AppendDirectory(entries);
    if (previous == 0) {
        tiff.SetFirst(directory);
    } else {
        tiff.SetNext(previous, directory);
    }
    previous = directory;
}

Bytes Le32Array(const std::vector<std::uint32_t>& values) {
    Bytes out(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) faxtest::Put32(out, 4 * i, values[i]);
    return out;
}

// The coded data of `lines` white lines as the library writes a page: a
// leading EOL, then five bytes a line.
Bytes WhiteLinesData(int lines) {
    Bytes data = {0x00, 0x80};
    for (int i = 0; i < lines; ++i) data.insert(data.end(), {0xB2, 0x59, 0x01, 0x00, 0x80});
    return data;
}

// Twenty pages of nothing but an ImageLength of 65,535: 368 bytes that used
// to be processed into 13 MB of white lines.
Bytes PagesWithoutData() {
    RawTiff tiff;
    std::uint32_t last = 0;
    for (int i = 0; i < 20; ++i) AddPage(tiff, last, {{kImageLength, kShort, 1, 65535}});
    return tiff.bytes();
}

// `pages` pages that all name the same data of 100 white lines, each
// claiming those 100 lines: every page alone is within its data, together
// they read the same bytes again and again.
Bytes PagesSharingTheirData(int pages) {
    RawTiff tiff;
    const Bytes data = WhiteLinesData(100);
    const std::uint32_t offset = tiff.Append(data);
    std::uint32_t last = 0;
    for (int i = 0; i < pages; ++i) {
        AddPage(tiff, last, {{kImageLength, kShort, 1, 100},
                           {kStripOffsets, kLong, 1, offset},
                           {kStripByteCounts, kLong, 1, static_cast<std::uint32_t>(data.size())}});
    }
    return tiff.bytes();
}

// One page whose strip table names the same 100 lines `strips` times.
Bytes PageRepeatingOneStrip(int strips) {
    RawTiff tiff;
    const Bytes data = WhiteLinesData(100);
    const std::uint32_t offset = tiff.Append(data);
    const auto bytes = static_cast<std::uint32_t>(data.size());
    // One value is held in the entry itself, more are stored apart.
    const std::uint32_t offsets =
        strips == 1 ? offset : tiff.Append(Le32Array(std::vector<std::uint32_t>(strips, offset)));
    const std::uint32_t counts =
        strips == 1 ? bytes : tiff.Append(Le32Array(std::vector<std::uint32_t>(strips, bytes)));
    const auto count = static_cast<std::uint32_t>(strips);
    std::uint32_t last = 0;
    AddPage(tiff, last, {{kImageLength, kShort, 1, 100},
                       {kStripOffsets, kLong, count, offsets},
                       {kStripByteCounts, kLong, count, counts}});
    return tiff.bytes();
}

class HostileFilesTest : public ovtest::PrefixTest {
protected:
    fs::path File(const std::string& name) const { return prefix_.path() / name; }
    fs::path Write(const std::string& name, const Bytes& bytes) const {
        const fs::path path = File(name);
        faxtest::WriteFileBytes(path, bytes);
        return path;
    }
    int Process(const fs::path& in, const fs::path& out) const {
        const tagProcessStep steps[] = {{FAX_STEP_HEADER, "Page <page>"}, {FAX_STEP_END, nullptr}};
        return tiffProcess(in.c_str(), out.c_str(), steps, 1, nullptr);
    }
};

TEST_F(HostileFilesTest, PagesClaimingMoreLinesThanTheirDataAreRefused) {
    // A page written by the library whose ImageLength was raised afterwards.
    const fs::path inflated = File("inflated.fax");
    faxtest::WriteFax(inflated, {{faxtest::LineWithBlack(0, 100), true}});
    Bytes raised = faxtest::ReadFileBytes(inflated);
    faxtest::Put32(raised, 8 + 2 + 2 * 12 + 8, 65535);

    struct Case {
        const char* name;
        Bytes bytes;
        int firstPagePast;
    };
    const Case cases[] = {
        {"nodata.fax", PagesWithoutData(), 1},
        {"raised.fax", raised, 1},
        // 40 x 100 lines over some 2,200 bytes: page 15 passes 2/3 of them.
        {"shared.fax", PagesSharingTheirData(40), 15},
    };
    ASSERT_EQ(PagesWithoutData().size(), 368u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = Write(c.name, c.bytes);
        EXPECT_EQ(faxtiff::FirstPagePastItsData(in.c_str()), c.firstPagePast);

        const fs::path out = File("out.fax");
        EXPECT_EQ(Process(in, out), 0);
        EXPECT_FALSE(fs::exists(out)) << fs::file_size(out) << " bytes written";

        EXPECT_EQ(tiffTruncate(in.c_str(), out.c_str(), 1, 100, nullptr), 0);
        EXPECT_FALSE(fs::exists(out));

        FaxCanvas* canvas = faxCanvasCreate(100, 100);
        ASSERT_NE(canvas, nullptr);
        EXPECT_EQ(tiffDisplayPage(in.c_str(), c.firstPagePast, canvas, 0, 0, 100, 100), 0);
        faxCanvasDestroy(canvas);

        // The page image refuses the page itself, without taking memory for it.
        int handle = -1;
        ASSERT_EQ(tiffOpenFile(in.c_str(), &handle), 0);
        tagFaxPageInfo page{};
        ASSERT_EQ(tiffFindFirstPage(handle, &page), 0);
        for (int n = 1; n < c.firstPagePast; ++n) ASSERT_EQ(tiffFindNextPage(handle, &page), 0);
        CFaxPageImage image;
        image.Bind(handle);
        EXPECT_EQ(image.LoadPage(), 0);
        EXPECT_EQ(image.Image(), nullptr);
        EXPECT_EQ(tiffCloseFile(handle), 0);
        // Nothing is changed in the input.
        EXPECT_EQ(faxtest::ReadFileBytes(in), c.bytes);
    }
}

TEST_F(HostileFilesTest, PagesWithinTheirDataStillWork) {
    // Two pages reading the same 100 lines stay within the file's bytes.
    const fs::path shared = Write("shared.fax", PagesSharingTheirData(2));
    EXPECT_EQ(faxtiff::FirstPagePastItsData(shared.c_str()), 0);
    const fs::path out = File("out.fax");
    ASSERT_EQ(Process(shared, out), 1);
    ASSERT_EQ(tiffCountPages(out.c_str()), 2);
    // No resolution given: normal pages, every line twice.
    EXPECT_EQ(faxtest::LoadPage(out, 2).info.length, 200u);

    // Exactly at the bound: a page of 3 data bytes may claim 2 lines.
    RawTiff tiff;
    const std::uint32_t offset = tiff.Append({0x00, 0x80, 0x00});
    std::uint32_t last = 0;
    AddPage(tiff, last, {{kImageLength, kShort, 1, 2},
                       {kStripOffsets, kLong, 1, offset},
                       {kStripByteCounts, kLong, 1, 3}});
    const fs::path edge = Write("edge.fax", tiff.bytes());
    EXPECT_EQ(faxtiff::FirstPagePastItsData(edge.c_str()), 0);
    const faxtest::LoadedPage page = faxtest::LoadPage(edge, 1);
    ASSERT_TRUE(page.found);
    EXPECT_EQ(page.lines, 4);
    tiff = RawTiff();
    tiff.Append({0x00, 0x80, 0x00});
    last = 0;
    AddPage(tiff, last, {{kImageLength, kShort, 1, 3},
                       {kStripOffsets, kLong, 1, offset},
                       {kStripByteCounts, kLong, 1, 3}});
    const fs::path past = Write("past.fax", tiff.bytes());
    EXPECT_EQ(faxtiff::FirstPagePastItsData(past.c_str()), 1);
}

TEST_F(HostileFilesTest, RepairRefusesDataReadAgainAndLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"strips.fax", PageRepeatingOneStrip(40)},
        {"shared.fax", PagesSharingTheirData(40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = Write(c.name, c.bytes);
        EXPECT_EQ(tiffRecoverFax(path.c_str()), FAX_RECOVER_NOT_REPAIRED);
        EXPECT_EQ(faxtest::ReadFileBytes(path), c.bytes) << fs::file_size(path) << " bytes now";
    }
    // Read once, the same lines are recovered.
    const fs::path once = Write("once.fax", PageRepeatingOneStrip(1));
    ASSERT_EQ(tiffRecoverFax(once.c_str()), FAX_RECOVER_REPAIRED);
    EXPECT_EQ(faxtest::LoadPage(once, 1).info.length, 100u);
}

}  // namespace
