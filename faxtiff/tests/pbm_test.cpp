// The bitmap files the faxtiff program reads and writes.
#include "pbm.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

using faxtest::Bytes;
using namespace std::string_literals;

// Copies every char, embedded zero bytes included, so the raw rasters built with the s suffix
// reach the parser whole.
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(Pbm, ReadsEveryImageOfRawAndPlainFiles) {
    // Two images back to back: a raw P4 of width 10 whose rows round up to two bytes each (four
    // raster bytes for two rows), whose comment line the header reader must skip, then a plain P1
    // of 3 by 2.
    const std::string file = "P4\n# made by hand\n10 2\n\xC0\x40\x00\xC0"s + "P1 3 2\n1 0 1\n010\n";
    const Bytes data = ToBytes(file);  // raw images refer to it
    std::vector<faxtiff::pbm::Image> images;
    std::string error;
    ASSERT_TRUE(faxtiff::pbm::ParseImages(data, images, error)) << error;
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].width, 10);
    EXPECT_EQ(images[0].height, 2);
    // Raw rows are kept exactly as stored, the unused low bits of each second byte included.
    EXPECT_EQ(Bytes(images[0].Raster().begin(), images[0].Raster().end()), (Bytes{0xC0, 0x40, 0x00, 0xC0}));
    EXPECT_EQ(images[1].width, 3);
    // Plain digits pack most significant bit first, one byte per 3-pixel row: 101 gives 0xA0, 010
    // gives 0x40, the rest of each byte zero.
    EXPECT_EQ(Bytes(images[1].Raster().begin(), images[1].Raster().end()), (Bytes{0xA0, 0x40}));
}

TEST(Pbm, RefusesMalformedFiles) {
    // Every case must fail; "P4 8 2" needs two raster bytes but gets one, and the trailing "P4"
    // starts a second image that never gets its size.
    const std::string cases[] = {
        "",                   // nothing
        "   \n",              // only space
        "P5 1 1\n\x00"s,      // a grey map
        "P4 8 2\n\x00"s,      // raster cut short
        "P4 70000 1\n",       // wider than allowed
        "P4\n8",              // no height
        "P1 2 1 1 2",         // not a pixel
        "P1 4 4 1 0",         // plain raster cut short
        "P4 8 1\n\xFFP4",     // a second image without its header
    };
    for (const std::string& text : cases) {
        std::vector<faxtiff::pbm::Image> images;
        std::string error;
        // A failure must always come with a message; the failing text is printed beside it.
        EXPECT_FALSE(faxtiff::pbm::ParseImages(ToBytes(text), images, error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(Pbm, RowsBecomeFaxLinesCroppedOrPaddedWithWhite) {
    faxtiff::pbm::Image narrow;
    narrow.width = 12;
    narrow.height = 1;
    narrow.rows = {0x0F, 0xFF};  // the last four bits are padding
    Bytes line(faxtest::kLineBytes);
    faxtiff::pbm::ImageRowToFaxLine(narrow, 0, line.data());
    // In PBM a 1 bit is black, so bits 4 to 11 come out black; bits 12 to 15 are set too, but they
    // lie past width 12 and the line stays white there.
    EXPECT_EQ(line, faxtest::LineWithBlack(4, 12));

    faxtiff::pbm::Image wide;
    wide.width = 2000;
    wide.height = 2;
    // 2000 pixels need 250 bytes per row; both rows start all white.
    wide.rows.assign(2 * wide.RowBytes(), 0);
    // Byte 215, lowest bit: 215 * 8 + 7 = 1727, the last pixel a fax line holds.
    wide.rows[wide.RowBytes() + 215] = 0x01;  // pixel 1727 of row 1
    wide.rows[wide.RowBytes() + 216] = 0x80;  // pixel 1728: cropped
    faxtiff::pbm::ImageRowToFaxLine(wide, 1, line.data());
    // Only pixel 1727 survives; everything from 1728 on is dropped.
    EXPECT_EQ(line, faxtest::LineWithBlack(1727, 1728));
}

TEST(Pbm, FaxLinesWrittenAsRawImageReadBack) {
    Bytes lines = faxtest::LineWithBlack(0, 3);
    const Bytes second = faxtest::RandomLine(5, 30);
    lines.insert(lines.end(), second.begin(), second.end());
    // The two 1728-pixel fax lines become one raw image of width 1728 and height 2.
    const std::string file = faxtiff::pbm::FaxLinesToP4(lines.data(), 2);
    const Bytes data = ToBytes(file);  // raw images refer to it
    std::vector<faxtiff::pbm::Image> images;
    std::string error;
    ASSERT_TRUE(faxtiff::pbm::ParseImages(data, images, error)) << error;
    ASSERT_EQ(images.size(), 1u);
    ASSERT_EQ(images[0].width, 1728);
    ASSERT_EQ(images[0].height, 2);
    Bytes back(2 * faxtest::kLineBytes);
    faxtiff::pbm::ImageRowToFaxLine(images[0], 0, back.data());
    faxtiff::pbm::ImageRowToFaxLine(images[0], 1, back.data() + faxtest::kLineBytes);
    // Both rows must read back bit for bit, so writing and parsing invert each other's colour
    // sense.
    EXPECT_EQ(back, lines);
}

}  // namespace
