// The Group 3 line code: exact bytes of the encoder, the decoder's handling of
// damaged, short and over-long lines, and agreement of the table decoder with
// the bit-by-bit code-tree walk.
#include <gtest/gtest.h>

#include <random>

#include "faxtiff/faxtiff.h"
#include "faxtiff/t4_coding.h"
#include "synthetic_page.h"
#include "test_support.h"

namespace {

using faxtest::BitString;
using faxtest::Bytes;
using faxtest::DecodeAll;
using faxtest::kLineBytes;

constexpr const char* kEol = "000000000001";
constexpr const char* kWhite0 = "00110101";
constexpr const char* kWhite1728 = "010011011";

Bytes Encode(const Bytes& line, bool lsbFirst, int capacity = 2048, int* result = nullptr) {
    Bytes out(static_cast<std::size_t>(capacity));
    int length = capacity;
    const int rc = EncodeLine(0, out.data(), &length, line.data(), static_cast<int>(line.size()), lsbFirst ? 1 : 0);
    if (result != nullptr) *result = rc;
    if (rc != 0) return {};
    out.resize(static_cast<std::size_t>(length));
    return out;
}

TEST(EncodeLine, AllWhiteLineHasTheExactBytesOfBothFillOrders) {
    EXPECT_EQ(Encode(faxtest::WhiteLine(), false), (Bytes{0x4D, 0x9A, 0x80, 0x00, 0x01}));
    EXPECT_EQ(Encode(faxtest::WhiteLine(), true), (Bytes{0xB2, 0x59, 0x01, 0x00, 0x80}));
}

TEST(EncodeLine, LineStartingBlackBeginsWithWhiteRunZero) {
    // black 1728: make-up 0000001100101, terminating 0000110111.
    const Bytes expected = BitString()
                               .Add(kWhite0)
                               .Add("0000001100101")
                               .Add("0000110111")
                               .Add("0")  // to the byte boundary (31 bits so far)
                               .Add("0000")
                               .Add(kEol)
                               .Pack(false);
    EXPECT_EQ(Encode(faxtest::LineWithBlack(0, 1728), false), expected);
}

TEST(EncodeLine, MixedRunsUseMakeUpAndTerminatingCodes) {
    // white 100 = 64 + 36, black 200 = 192 + 8, white 1428 = 1408 + 20.
    const Bytes expected = BitString()
                               .Add("11011").Add("00010101")
                               .Add("000011001001").Add("000101")
                               .Add("011011011").Add("0001000")
                               .Add("0")
                               .Add("0000").Add(kEol)
                               .Pack(true);
    EXPECT_EQ(Encode(faxtest::LineWithBlack(100, 300), true), expected);
}

// With room to spare the encoder checks no bound on the way; with just
// enough room it checks every word: both must give the same bytes.
TEST(EncodeLine, FailsWhenTheCodedLineExceedsTheCapacity) {
    Bytes alternating(kLineBytes, 0xAA);  // the longest line: 1728 runs of one pixel
    const std::vector<Bytes> lines = {faxtest::RandomLine(7, 40), faxtest::RandomLine(8, 95),
                                      faxtiff::synthetic::DensePage(1, 5), alternating,
                                      faxtest::WhiteLine()};
    for (const Bytes& line : lines) {
        const Bytes full = Encode(line, true);
        ASSERT_FALSE(full.empty());
        int rc = 0;
        EXPECT_EQ(Encode(line, true, static_cast<int>(full.size()), &rc), full);
        EXPECT_EQ(Encode(line, false, static_cast<int>(full.size()), &rc), Encode(line, false));
        Encode(line, true, static_cast<int>(full.size()) - 1, &rc);
        EXPECT_EQ(rc, -1);
        Encode(line, true, 0, &rc);
        EXPECT_EQ(rc, -1);
    }
}

TEST(EncodeLine, RunsUpTo2623PixelsAreCoded) {
    // 328 bytes = 2624 pixels.
    Bytes longest(328, 0xFF);
    longest.back() = 0xFE;  // white 2623, black 1
    int rc = -1;
    const Bytes coded = Encode(longest, false, 2048, &rc);
    ASSERT_EQ(rc, 0);
    // extended make-up 2560, white 63, black 1
    EXPECT_EQ(coded, BitString().Add("000000011111").Add("00110100").Add("010").Add("0").Add("0000").Add(kEol).Pack(false));

    Encode(Bytes(328, 0xFF), false, 2048, &rc);
    EXPECT_EQ(rc, -1) << "a white run of 2624 pixels needs two make-up codes";
}

TEST(EncodeLine, RejectsBadArguments) {
    Bytes out(64);
    int length = 64;
    const Bytes line = faxtest::WhiteLine();
    EXPECT_EQ(EncodeLine(0, nullptr, &length, line.data(), kLineBytes, 1), -1);
    EXPECT_EQ(EncodeLine(0, out.data(), nullptr, line.data(), kLineBytes, 1), -1);
    EXPECT_EQ(EncodeLine(0, out.data(), &length, nullptr, kLineBytes, 1), -1);
    EXPECT_EQ(EncodeLine(0, out.data(), &length, line.data(), -1, 1), -1);
}

// Stretches of empty lines are coded in one call: the same bytes as one line
// at a time, up to the first line with ink, within the room given and not a
// byte past it.
TEST(EncodeLine, EmptyLinesInOneGoStopAtInkAndAtTheEndOfTheRoom) {
    const Bytes white = faxtest::WhiteLine();
    const Bytes one = Encode(white, true);
    ASSERT_EQ(one.size(), std::size_t{faxtiff::kEmptyLineCodedBytes});
    // white, white, white, a line with one black pixel at its very end, white
    const Bytes page =
        faxtest::Concat({white, white, white, faxtest::LineWithBlack(1727, 1728), white});
    struct Case {
        std::size_t stride;  // in lines
        int count;
        std::size_t capacity;
        int expected;
    } cases[] = {
        {1, 5, 100, 3},  // stops at the line with ink
        {1, 2, 100, 2},  // stops at count
        {1, 5, 4, 0},    // no room for one
        {1, 5, 5, 1},    // room for exactly one
        {1, 5, 14, 2},   // room for two and a part
        {2, 3, 100, 3},  // every second line: all three white
        {3, 2, 100, 1},  // every third line: white, then the ink
        {4, 2, 100, 2},  // lines 0 and 4
        {1, 0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "stride " << c.stride << ", count " << c.count << ", room " << c.capacity);
        Bytes out(c.capacity + 16, 0xAA);
        const int coded = faxtiff::EncodeEmptyLinesLsbFirst(page.data(), c.stride * kLineBytes,
                                                            c.count, out.data(), c.capacity);
        ASSERT_EQ(coded, c.expected);
        for (int i = 0; i < coded; ++i) {
            EXPECT_TRUE(Bytes(out.begin() + i * one.size(), out.begin() + (i + 1) * one.size()) ==
                        one)
                << "line " << i;
        }
        for (std::size_t i = c.capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xAA) << "byte " << i << " past the room";
    }
}

TEST(LineCoding, EncodedLinesDecodeToTheSameBitmapInBothFillOrders) {
    std::vector<Bytes> lines = {faxtest::WhiteLine(), faxtest::LineWithBlack(0, 1728),
                                faxtest::LineWithBlack(0, 1), faxtest::LineWithBlack(1727, 1728),
                                faxtest::LineWithBlack(63, 64 + 63)};
    for (std::uint32_t seed = 0; seed < 60; ++seed) lines.push_back(faxtest::RandomLine(seed, static_cast<int>(seed % 100)));
    // One black pixel in every stretch of the line that is checked for ink
    // on its own, so that none of them passes for an empty line.
    for (int x = 5; x < 1728; x += 61) lines.push_back(faxtest::LineWithBlack(x, x + 1));
    const std::vector<std::uint8_t> text = faxtiff::synthetic::TextPage(400, 3);
    for (int y = 100; y < 400; y += 7) lines.push_back(faxtest::Lines(text, y, 1));
    const std::vector<std::uint8_t> dense = faxtiff::synthetic::DensePage(8, 4);
    for (int y = 0; y < 8; ++y) lines.push_back(faxtest::Lines(dense, y, 1));

    for (bool lsbFirst : {false, true}) {
        // The leading EOL ends on a byte boundary, as the library writes it.
        Bytes stream = BitString().Add("0000").Add(kEol).Pack(lsbFirst);
        for (const Bytes& line : lines) {
            const Bytes coded = Encode(line, lsbFirst);
            stream.insert(stream.end(), coded.begin(), coded.end());
        }
        const std::vector<Bytes> decoded = DecodeAll(stream, lsbFirst);
        ASSERT_EQ(decoded.size(), lines.size()) << "lsbFirst " << lsbFirst;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(decoded[i] == lines[i]) << "line " << i << ", lsbFirst " << lsbFirst;
        }
    }
}

// Streams of code strings and the lines the decoder must deliver.
struct DecodeCase {
    const char* name;
    std::vector<std::string> codes;
    std::vector<Bytes> expected;
};

class DecodeLines : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLines, DeliversTheExpectedLines) {
    BitString bits;
    for (const std::string& code : GetParam().codes) bits.Add(code);
    for (bool lsbFirst : {false, true}) {
        const Bytes stream = bits.Pack(lsbFirst);
        EXPECT_EQ(DecodeAll(stream, lsbFirst), GetParam().expected) << "lsbFirst " << lsbFirst;
        EXPECT_EQ(DecodeAll(stream, lsbFirst, true), GetParam().expected) << "reference, lsbFirst " << lsbFirst;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeLines,
    testing::Values(
        DecodeCase{"NothingBeforeTheFirstEolCounts",
                   {"1011 0111", kEol, "0111", "11", kEol},  // white 2, black 2, then EOL: short line
                   {faxtest::LineWithBlack(2, 4)}},
        DecodeCase{"ShortLineIsCompletedInWhite",
                   // white 10, black 990 (960 + 30)
                   {kEol, "00111", "0000001110011", "000001101000", kEol},
                   {faxtest::LineWithBlack(10, 1000)}},
        DecodeCase{"OverLongLineIsDroppedAndTheNextDecodedInItsPlace",
                   // white 1728 + black 1 (1729 pixels), then a line with black 5..8
                   {kEol, kWhite1728, kWhite0, "010", kEol, "1100", "10", kEol},
                   {faxtest::LineWithBlack(5, 8)}},
        DecodeCase{"EolAfterElevenZerosEndsALineInWhiteState",
                   {kEol, "1000", "010", "00000000000" "1"},  // white 3, black 1, EOL while white
                   {faxtest::LineWithBlack(3, 4)}},
        DecodeCase{"EolAfterElevenZerosEndsALineInBlackState",
                   {kEol, "1000", "00000000000" "1"},  // white 3, EOL while black
                   {faxtest::WhiteLine()}},
        DecodeCase{"FillZerosBeforeAnEolAreAbsorbed",
                   {kEol, "1000", "010", "0000000", kEol},
                   {faxtest::LineWithBlack(3, 4)}},
        DecodeCase{"EolDirectlyAfterEolIsAnAllWhiteLine",
                   {kEol, kEol, kEol},
                   {faxtest::WhiteLine(), faxtest::WhiteLine()}},
        DecodeCase{"ExtendedMakeUpIsInvalidAndResynchronises",
                   // 1792 extended code, garbage, then EOL and a good line
                   {kEol, "00000001000", "0111", kEol, "1000", "11", kEol},
                   {faxtest::LineWithBlack(3, 5)}},
        DecodeCase{"DataEndingInsideALineGivesNoLine",
                   {kEol, "1000", "11", kEol, "1000", "11"},
                   {faxtest::LineWithBlack(3, 5)}},
        DecodeCase{"CompleteLastLineWithoutItsEolIsKept",
                   {kEol, "1000", "11", kEol, kWhite1728, kWhite0, "0000"},
                   {faxtest::LineWithBlack(3, 5), faxtest::WhiteLine()}},
        DecodeCase{"NoEolAtAllGivesNoLine", {"1000", "11", kWhite1728, kWhite0}, {}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(LineDecoder, CapacityBelowOneLineGivesNoLineAndLargerBuffersAreFilledWhite) {
    const Bytes stream = BitString().Add(kEol).Add("1000").Add("11").Add(kEol).Add(kEol).Pack(true);
    struct Source {
        const Bytes* data;
        bool done = false;
    } source{&stream};
    faxtiff::T4LineDecoder decoder;
    decoder.Reset(
        [](void* context, std::uint8_t* destination, int wanted) {
            auto* s = static_cast<Source*>(context);
            if (s->done || wanted < static_cast<int>(s->data->size())) return 0;
            s->done = true;
            std::copy(s->data->begin(), s->data->end(), destination);
            return static_cast<int>(s->data->size());
        },
        &source, true);
    Bytes buffer(256, 0x00);
    EXPECT_EQ(decoder.DecodeLine(buffer.data(), 215), 0);
    EXPECT_EQ(decoder.DecodeLine(buffer.data(), 256), kLineBytes);
    Bytes expected = faxtest::LineWithBlack(3, 5);
    expected.resize(256, 0xFF);
    EXPECT_EQ(buffer, expected);
}

// Damaged and random streams: the table decoder must deliver exactly what the
// code-tree walk delivers, line for line.
TEST(LineDecoder, TableDecoderAgreesWithTheCodeTreeWalk) {
    std::mt19937 random(12345);
    std::vector<Bytes> streams;
    for (int i = 0; i < 150; ++i) {
        Bytes bytes(1 + random() % 3000);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        streams.push_back(bytes);
    }
    // Valid pages with bits flipped, bytes dropped and zero runs spliced in;
    // every third one a halftone, whose short runs the decoder takes several
    // at a time.
    const std::vector<std::uint8_t> halftone = faxtiff::synthetic::DensePage(12, 6);
    for (int i = 0; i < 150; ++i) {
        Bytes stream = BitString().Add("0000").Add(kEol).Pack(true);
        for (int line = 0; line < 12; ++line) {
            const Bytes source = i % 3 == 0 ? faxtest::Lines(halftone, line, 1)
                                            : faxtest::RandomLine(static_cast<std::uint32_t>(i * 31 + line), static_cast<int>(random() % 100));
            const Bytes coded = Encode(source, true);
            stream.insert(stream.end(), coded.begin(), coded.end());
        }
        const int damage = static_cast<int>(random() % 6);
        for (int d = 0; d < damage; ++d) {
            const std::size_t at = random() % stream.size();
            switch (random() % 3) {
                case 0: stream[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(at)); break;
                default: stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(at), random() % 4 + 1, 0x00); break;
            }
        }
        if (random() % 2) stream.resize(random() % stream.size() + 1);
        streams.push_back(stream);
    }
    int linesCompared = 0;
    for (const Bytes& stream : streams) {
        for (bool lsbFirst : {false, true}) {
            const std::vector<Bytes> fast = DecodeAll(stream, lsbFirst);
            ASSERT_TRUE(fast == DecodeAll(stream, lsbFirst, true)) << "stream of " << stream.size() << " bytes";
            linesCompared += static_cast<int>(fast.size());
        }
    }
    EXPECT_GT(linesCompared, 1000) << "the damaged pages should still give many lines";
}

}  // namespace

namespace {

// Whole pages decoded many lines a call, where long stretches of empty lines
// are passed five bytes at a time: the lines must be exactly those of
// DecodeLine one at a time and of the code-tree walk, whatever the batch,
// also when a stretch crosses a 16 KB block, is damaged or its fill differs.
TEST(LineDecoder, ManyLinesAtOnceGiveTheLinesOfOneAtATime) {
    const std::vector<std::uint8_t> text = faxtiff::synthetic::TextPage(300, 9);
    const std::vector<std::uint8_t> dense = faxtiff::synthetic::DensePage(4, 3);
    std::mt19937 random(777);
    for (bool lsbFirst : {false, true}) {
        // 3500 empty lines (17.5 KB) among text and halftone lines, and an
        // empty line in four bytes, with three fill bits.
        Bytes page = BitString().Add("0000").Add(kEol).Pack(lsbFirst);
        auto append = [&](const Bytes& line) {
            const Bytes coded = Encode(line, lsbFirst);
            page.insert(page.end(), coded.begin(), coded.end());
        };
        for (int y = 0; y < 300; ++y) append(faxtest::Lines(text, y, 1));
        for (int i = 0; i < 3500; ++i) append(faxtest::WhiteLine());
        append(faxtest::Lines(dense, 1, 1));
        const Bytes unfilled = BitString().Add(kWhite1728).Add(kWhite0).Add("000").Add(kEol).Pack(lsbFirst);
        page.insert(page.end(), unfilled.begin(), unfilled.end());
        for (int i = 0; i < 40; ++i) append(faxtest::WhiteLine());

        std::vector<Bytes> streams = {page};
        for (int i = 0; i < 12; ++i) {
            Bytes damaged = page;
            const std::size_t at = 1500 + random() % (damaged.size() - 1500);
            switch (i % 4) {
                case 0: damaged[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
                case 1: damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 2: damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(at), 3, 0x00); break;
                default: damaged.resize(at); break;
            }
            streams.push_back(damaged);
        }
        for (const Bytes& stream : streams) {
            const std::vector<Bytes> oneAtATime = DecodeAll(stream, lsbFirst);
            ASSERT_TRUE(oneAtATime == DecodeAll(stream, lsbFirst, true)) << "lsbFirst " << lsbFirst;
            for (int batch : {1, 7, 5000}) {
                EXPECT_TRUE(faxtest::DecodeAllInBatches(stream, lsbFirst, batch) == oneAtATime)
                    << "batch " << batch << ", lsbFirst " << lsbFirst << ", stream of " << stream.size();
            }
        }
        EXPECT_EQ(DecodeAll(page, lsbFirst).size(), 300u + 3500 + 1 + 1 + 40);
    }
}

}  // namespace
