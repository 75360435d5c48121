// The faxtiff program as a user runs it from a shell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "faxtiff/faxtiff.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"
#include "pbm.h"
#include "test_support.h"

namespace {

using faxtest::Bytes;
using faxtest::Concat;
namespace fs = std::filesystem;
using namespace std::string_literals;

// Exit code stays -1 when popen fails or the shell did not exit normally, so neither case can
// match an expected 0, 1 or 2. out holds what the program wrote to standard output, and err what
// it wrote to standard error.
struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class CliTest : public ovtest::PrefixTest {
protected:
    // Builds a path inside the fixture's prefix_ directory. Inputs, outputs and the captured
    // stderr.txt of these tests are placed there.
    fs::path File(const std::string& name) const { return prefix_.path() / name; }

    // Runs the faxtiff binary from the test binary directory through /bin/sh. It reads standard
    // output through the popen pipe and standard error from a file afterwards, so the two streams
    // stay apart.
    RunResult Run(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {(ovtest::BinaryDirectory() / "faxtiff").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string command;
        // Each argument is put in single quotes so spaces and empty strings reach the program as
        // one argument. For example, {"recover", ""} becomes '…/faxtiff' 'recover' '', and the
        // program sees an empty FILE.
        for (const std::string& arg : argv) command += "'" + arg + "' ";
        const fs::path errors = File("stderr.txt");
        // The shell's 2> truncates stderr.txt, so each Run sees only its own messages and none
        // left over from the previous call.
        command += "2>'" + errors.string() + "'";
        RunResult result;
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return result;
        char buffer[4096];
        std::size_t got;
        // Reads until fread returns 0, which happens at the end of the program's output.
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            result.out.append(buffer, got);
        // pclose waits for the shell and gives its wait status. WEXITSTATUS is only taken when
        // WIFEXITED says the shell exited normally.
        const int status = ::pclose(pipe);
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The file is read after pclose, so the program has finished writing to it.
        const Bytes err = faxtest::ReadFileBytes(errors);
        result.err.assign(err.begin(), err.end());
        return result;
    }

    // Copies the sample into the prefix directory and converts it to sample.fax. Later tests rely
    // on the result having two pages: page 1 at 196 and page 2 at 98 lines per inch. EXPECT_EQ is
    // used here because gtest's ASSERT macros cannot be used in a function that returns a value.
    fs::path ConvertSample() {
        const fs::path fax = File("sample.fax");
        EXPECT_EQ(Run({"convert", faxtest::CopyOfSample(fax.parent_path()).string(), fax.string()})
                      .exitCode,
                  0);
        return fax;
    }
};

// Help goes to standard output with exit code 0. Usage errors go to standard error with exit code
// 2.
TEST_F(CliTest, HelpAndUsageErrors) {
    for (const auto& args : {std::vector<std::string>{"--help"}, {"-h"}, {"render", "--help"}}) {
        const RunResult help = Run(args);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_NE(help.out.find("Usage: faxtiff COMMAND"), std::string::npos);
    }
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // None of these files exist, yet the usage message is still expected. This shows that
    // arguments are checked before any file is opened.
    const Case usage[] = {
        {{}, "a COMMAND is needed"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"info"}, "info needs a FILE"},
        {{"render", "x.fax", "0", "out.pbm"}, "PAGE must be a page number from 1"},
        {{"render", "x.fax", "1", "out.jpg"}, "OUT must end in .pbm or .png"},
        {{"encode", "in.pbm"}, "encode takes IN.pbm and OUT.fax"},
    };
    for (const Case& c : usage) {
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// Errors found while doing the work exit with 1, unlike usage errors, which exit with 2.
TEST_F(CliTest, FailuresExitWithOneAndSayWhy) {
    const fs::path fax = ConvertSample();
    const fs::path missing = File("missing.fax");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The header promises 8 by 9 pixels. At one byte per 8-pixel P4 row that needs 9 bytes of
    // raster, but only 1 follows, hence "raster cut short".
    faxtest::WriteFileText(File("bad.pbm"), "P4 8 9\n\x01");
    const Case cases[] = {
        {{"info", missing.string()}, missing.string() + ": cannot open as a fax file"},
        {{"convert", File("missing.ovk").string(), File("x.fax").string()}, "cannot convert"},
        {{"render", fax.string(), "3", File("p.pbm").string()}, "has no page 3 (pages found: 2)"},
        {{"encode", File("bad.pbm").string(), File("bad.fax").string()}, "raster cut short"},
    };
    for (const Case& c : cases) {
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, 1) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // A failed render or encode must leave no partial output file behind.
    EXPECT_FALSE(fs::exists(File("p.pbm")));
    EXPECT_FALSE(fs::exists(File("bad.fax")));
}

// The strip byte counts come from LoadPage, so the expected text does not fix the size of the
// compressed data.
TEST_F(CliTest, InfoListsEveryPage) {
    const fs::path fax = ConvertSample();
    const faxtest::LoadedPage first = faxtest::LoadPage(fax, 1);
    const faxtest::LoadedPage second = faxtest::LoadPage(fax, 2);
    const RunResult text = Run({"info", fax.string()});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(
        text.out,
        "page 1: width 1728, length 2287, x-resolution 204, y-resolution 196, fill-order 2, "
        "compression 3, t4-options 4, strip-bytes " +
            std::to_string(first.info.stripBytes) +
            "\n"
            "page 2: width 1728, length 1074, x-resolution 204, y-resolution 98, fill-order 2, "
            "compression 3, t4-options 4, strip-bytes " +
            std::to_string(second.info.stripBytes) + "\n");
    const RunResult json = Run({"info", "--json", fax.string()});
    ASSERT_EQ(json.exitCode, 0);
    // rfind with position 0 works as a starts-with check: it can only match at index 0.
    EXPECT_EQ(json.out.rfind("{\"pages\":[{\"page\":1,\"width\":1728,\"length\":2287,", 0), 0u)
        << json.out;
    EXPECT_NE(
        json.out.find(
            "{\"page\":2,\"width\":1728,\"length\":1074,\"xResolution\":204,\"yResolution\":98,"
            "\"fillOrder\":2,\"photometric\":0,\"compression\":3,\"t4Options\":4,\"stripBytes\":" +
            std::to_string(second.info.stripBytes) + "}]}\n"),
        std::string::npos)
        << json.out;
}

TEST_F(CliTest, RenderWritesThePageImageAsPbmOrPng) {
    const fs::path fax = ConvertSample();
    const fs::path pbm = File("page2.pbm");
    ASSERT_EQ(Run({"render", fax.string(), "2", pbm.string()}).exitCode, 0);
    const faxtest::LoadedPage page = faxtest::LoadPage(fax, 2);
    // 2148 is 2 × 1074: the page-2 length printed by info, with each line drawn twice.
    ASSERT_EQ(page.lines, 2148) << "a normal page is drawn with every line twice";
    EXPECT_EQ(faxtest::ReadFileBytes(pbm), [&] {
        const std::string expected = faxtiff::pbm::FaxLinesToP4(page.image.data(), page.lines);
        return Bytes(expected.begin(), expected.end());
    }());

    // The upper-case .PNG extension is still accepted as PNG.
    const fs::path png = File("page1.PNG");
    ASSERT_EQ(Run({"render", fax.string(), "1", png.string()}).exitCode, 0);
    const Bytes bytes = faxtest::ReadFileBytes(png);
    // 33 bytes are the 8-byte signature plus the IHDR chunk: 4 bytes of length, 4 of type, 13 of
    // data and 4 of CRC.
    ASSERT_GT(bytes.size(), 33u);
    // Byte 16 is where the IHDR data begins, after the 8-byte signature and the chunk's length and
    // type fields.
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8),
              (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
    // IHDR: width 1728, height 2287, one-bit greyscale.
    EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 26),
              (Bytes{0, 0, 0x06, 0xC0, 0, 0, 0x08, 0xEF, 1, 0}));
}

TEST_F(CliTest, EncodeMakesAPagePerImage) {
    // A narrow image (padded with white) and a wide one (cropped).
    std::string pbm = "P4\n100 2\n";
    // A 100-pixel P4 row takes 13 bytes. Twelve zero bytes are white, and 0xF0 in the last byte
    // makes pixels 96 to 99 black, which is what LineWithBlack(96, 100) expects after padding to
    // 1728.
    for (int row = 0; row < 2; ++row) pbm += std::string(12, '\0') + "\xF0"s;
    // A second PBM image is appended to the same file, so one input gives two pages.
    pbm += "P4 2000 3\n";
    // 2000 pixels take 250 bytes per row: 215 + 2 + 33. Byte 215 = 0x01 blackens pixel 1727 and
    // byte 216 = 0x80 blackens pixel 1728. Cropping to 1728 pixels keeps only pixel 1727.
    for (int row = 0; row < 3; ++row)
        pbm += std::string(215, '\0') + "\x01\x80"s + std::string(33, '\0');
    faxtest::WriteFileText(File("in.pbm"), pbm);
    const fs::path fax = File("out.fax");
    const RunResult result = Run({"encode", File("in.pbm").string(), fax.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    ASSERT_EQ(tiffCountPages(fax.c_str()), 2);
    const faxtest::LoadedPage narrow = faxtest::LoadPage(fax, 1);
    // Without --normal, encode writes 196 lines per inch.
    EXPECT_EQ(narrow.info.yResolution, 196);
    const Bytes narrowLine = faxtest::LineWithBlack(96, 100);
    EXPECT_EQ(narrow.image, [&] {
        Bytes b = narrowLine;
        b.insert(b.end(), narrowLine.begin(), narrowLine.end());
        return b;
    }());
    const faxtest::LoadedPage wide = faxtest::LoadPage(fax, 2);
    ASSERT_EQ(wide.lines, 3);
    // The third line of the wide page, at index 2, checks the crop.
    EXPECT_EQ(faxtest::Lines(wide.image, 2, 1), faxtest::LineWithBlack(1727, 1728));

    // Normal resolution keeps every second line.
    std::string tall = "P1 8 5\n";
    // Rows 0, 2 and 4 have pixel 0 black and rows 1 and 3 have pixel 7 black. Keeping every second
    // row leaves rows 0, 2 and 4, so the page length is 3 and only pixel 0 is black.
    for (int row = 0; row < 5; ++row)
        tall += row % 2 == 0 ? "1 0 0 0 0 0 0 0\n" : "0 0 0 0 0 0 0 1\n";
    faxtest::WriteFileText(File("tall.pbm"), tall);
    // The same out.fax is written again, so this checks that encode replaces an existing output.
    ASSERT_EQ(Run({"encode", "--normal", File("tall.pbm").string(), fax.string()}).exitCode, 0);
    const faxtest::LoadedPage normal = faxtest::LoadPage(fax, 1);
    EXPECT_EQ(normal.info.yResolution, 98);
    EXPECT_EQ(normal.info.length, 3);
    // The 3 stored lines load as 6 image lines because a normal page is drawn with each line
    // twice.
    EXPECT_EQ(normal.image, [] {
        Bytes b;
        for (int i = 0; i < 6; ++i) {
            const Bytes line = faxtest::LineWithBlack(0, 1);
            b.insert(b.end(), line.begin(), line.end());
        }
        return b;
    }());
}

// In a loaded image, white bytes are 0xFF, so any other byte means at least one black pixel in the
// given line range.
bool HasBlack(const Bytes& image, int firstLine, int lines) {
    const Bytes part = faxtest::Lines(image, firstLine, lines);
    return std::any_of(part.begin(), part.end(), [](std::uint8_t b) { return b != 0xFF; });
}

// A page of `lines` white lines with black pixels [0, 100) on line `blackLine`.
faxtest::PageSpec MarkedPage(int lines, int blackLine, bool fine) {
    // blackLine indexes rows, so it must be below lines. fine picks the resolution of the
    // resulting page.
    std::vector<Bytes> rows(static_cast<std::size_t>(lines), faxtest::WhiteLine());
    rows[static_cast<std::size_t>(blackLine)] = faxtest::LineWithBlack(0, 100);
    return {Concat(rows), fine};
}

TEST_F(CliTest, NewCommandsRejectBadArguments) {
    const fs::path fax = File("in.fax");
    // A valid one-page input makes sure each failure below comes from the argument under test.
    faxtest::WriteFax(fax, {MarkedPage(200, 150, true)});
    const std::string in = fax.string();
    const std::string out = File("out.fax").string();
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // 4294967296 is 2^32 and 2147483648 is 2^31. Both are refused, and the message for the latter
    // gives 2147483647 as the top page number.
    const Case usage[] = {
        {{"process", out, in, "--header"}, "--header needs a TEXT"},
        {{"process", out, in, "--bogus"}, "unknown option '--bogus' for process"},
        {{"process", out}, "process takes OUT.fax and at least one IN.fax"},
        {{"process", out, File("in.tif").string()}, "must end in .fax"},
        {{"recover"}, "recover takes one FILE"},
        {{"recover", in, in}, "recover takes one FILE"},
        {{"extract", in, out, "1"}, "extract takes SRC, DST, FIRST and LAST"},
        {{"extract", in, out, "x", "2"}, "FIRST and LAST must be page numbers"},
        {{"extract", in, out, "1", "-1"}, "FIRST and LAST must be page numbers"},
        {{"extract", in, out, "1.5", "2"}, "FIRST and LAST must be page numbers"},
        {{"extract", in, out, "1", "4294967296"}, "FIRST and LAST must be page numbers"},
        {{"extract", in, out, "3", "2"}, "FIRST must not be greater than LAST"},
        {{"display", in, "1"}, "display takes FILE, PAGE and OUT.png"},
        {{"display", in, "0", "p.png"}, "PAGE must be a page number from 1"},
        {{"display", in, "-1", "p.png"}, "PAGE must be a page number from 1"},
        {{"display", in, "2147483648", "p.png"}, "PAGE must be a page number from 1 to 2147483647"},
        {{"recover", ""}, "recover needs a FILE"},
        {{"display", in, "1", "p.jpg"}, "OUT must end in .png"},
        {{"display", in, "1", "p.png", "--size"}, "--size needs WxH"},
        {{"display", in, "1", "p.png", "--zoom"}, "unknown option '--zoom' for display"},
    };
    for (const Case& c : usage) {
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, 2) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // The --size values cover zero sides, non-numbers, a missing side, sizes the program refuses
    // as too large, and a negative width. All of them get the same message.
    for (const char* size : {"0x5", "5x0", "abc", "10x", "x10", "40000x1", "20000x20000", "-5x5"}) {
        const RunResult result = Run({"display", in, "1", File("p.png").string(), "--size", size});
        EXPECT_EQ(result.exitCode, 2) << size;
        EXPECT_NE(result.err.find("--size must be WIDTHxHEIGHT"), std::string::npos)
            << size << result.err;
    }

    const std::string missing = File("missing.fax").string();
    const std::string directory = File("folder.fax").string();
    fs::create_directory(directory);
    // These arguments parse correctly and fail only on the file system or on page counts, so the
    // exit code is 1. A destination equal to the source is refused.
    const Case failures[] = {
        {{"process", out, missing}, "missing.fax: no such file"},
        {{"process", out, directory}, "folder.fax: is a directory"},
        {{"recover", missing}, "missing.fax: no such file"},
        {{"recover", directory}, "folder.fax: is a directory"},
        {{"extract", missing, out, "1", "2"}, "missing.fax: cannot open as a fax file"},
        {{"extract", in, out, "2", "3"}, "has no page 2 (pages found: 1)"},
        {{"extract", in, directory, "1", "1"}, "folder.fax: is a directory"},
        {{"extract", in, in, "1", "1"}, "in.fax: is SRC itself"},
        {{"display", missing, "1", File("p.png").string()},
         "missing.fax: cannot open as a fax file"},
        {{"display", in, "2", File("p.png").string()}, "has no page 2 (pages found: 1)"},
        {{"display", in, "1", File("no-dir/p.png").string()},
         "no-dir/p.png: cannot write: No such file or directory"},
    };
    for (const Case& c : failures) {
        const RunResult result = Run(c.args);
        EXPECT_EQ(result.exitCode, 1) << c.message;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // None of the failed commands may leave out.fax or p.png behind.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(File("p.png")));
}

TEST_F(CliTest, ProcessMergesTheInputsApplyingTheSteps) {
    const fs::path first = File("first.fax");
    // The upper-case .FAX extension passes the "must end in .fax" check.
    const fs::path second = File("second.FAX");
    faxtest::WriteFax(first, {MarkedPage(200, 150, true)});
    faxtest::WriteFax(second, {MarkedPage(200, 120, false), MarkedPage(200, 60, true)});
    const fs::path out = File("out.fax");

    // The header text holds the <page> and <totalpages> placeholders and is given as one argument
    // after --header.
    const RunResult result = Run({"process", out.string(), first.string(), second.string(),
                                  "--header", "Page <page> of <totalpages>"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("loading page... rendering header... saving... ready...\n"),
              std::string::npos)
        << result.err;
    // The pages of all inputs are joined in order: one from the first file and two from the
    // second.
    ASSERT_EQ(tiffCountPages(out.c_str()), 3);
    const int marks[] = {150, 120, 60};
    for (int n = 1; n <= 3; ++n) {
        const faxtest::LoadedPage page = faxtest::LoadPage(out, n);
        // Every output page is written at 196 lines per inch, including the one that came from a
        // normal page.
        EXPECT_EQ(page.info.yResolution, 196) << n;
        // The header is expected to put black somewhere in the first 34 image lines of every page.
        EXPECT_TRUE(HasBlack(page.image, 0, 34)) << "header band on page " << n;
        EXPECT_TRUE(HasBlack(page.image, marks[n - 1], 1)) << n;
    }

    // --normal writes 98 lines per inch; no step leaves the top white.
    ASSERT_EQ(Run({"process", out.string(), first.string(), "--normal"}).exitCode, 0);
    // out.fax is overwritten by this run. With no --header, the top band must stay white.
    const faxtest::LoadedPage normal = faxtest::LoadPage(out, 1);
    EXPECT_EQ(normal.info.yResolution, 98);
    EXPECT_FALSE(HasBlack(normal.image, 0, 34));
}

TEST_F(CliTest, RecoverSaysWhetherTheFileWasRepaired) {
    const fs::path fax = File("damaged.fax");
    std::vector<Bytes> rows;
    // Each line's pattern is seeded by its index, so the page is the same on every run.
    for (int i = 0; i < 200; ++i)
        rows.push_back(faxtest::RandomLine(static_cast<std::uint32_t>(i), 30));
    faxtest::WriteFax(fax, {{Concat(rows), true}});
    const Bytes original = faxtest::LoadPage(fax, 1).image;
    // The page's coded data is altered. Recover must then report "repaired" and restore exactly
    // the image read before.
    faxtest::ReverseCodedData(fax);
    const RunResult repaired = Run({"recover", fax.string()});
    EXPECT_EQ(repaired.exitCode, 0) << repaired.err;
    EXPECT_EQ(repaired.out, fax.string() + ": repaired\n");
    EXPECT_EQ(faxtest::LoadPage(fax, 1).image, original);

    const fs::path letter = File("letter.fax");
    faxtest::WriteFileText(letter, "no fax at all");
    // A file that is not a fax is refused with exit code 1, and its bytes must stay exactly as
    // they were.
    const RunResult kept = Run({"recover", letter.string()});
    EXPECT_EQ(kept.exitCode, 1);
    EXPECT_EQ(kept.out, letter.string() + ": not repaired\n");
    EXPECT_NE(kept.err.find("left as it was"), std::string::npos) << kept.err;
    EXPECT_EQ(faxtest::ReadFileBytes(letter),
              Bytes({'n', 'o', ' ', 'f', 'a', 'x', ' ', 'a', 't', ' ', 'a', 'l', 'l'}));
}

TEST_F(CliTest, ExtractCopiesARangeOfPages) {
    const fs::path fax = File("three.fax");
    faxtest::WriteFax(
        fax, {MarkedPage(120, 10, true), MarkedPage(120, 20, false), MarkedPage(120, 30, true)});
    const fs::path part = File("part.fax");
    // LAST = 9 on a three-page file copies pages 2 and 3. A LAST past the end is cut to the last
    // page, while a FIRST past the end fails, as in the earlier "has no page 2" case.
    const RunResult result = Run({"extract", fax.string(), part.string(), "2", "9"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // One progress line is printed per copied page.
    EXPECT_EQ(result.err,
              "loading page... saving... ready...\nloading page... saving... ready...\n");
    ASSERT_EQ(tiffCountPages(part.c_str()), 2);
    EXPECT_EQ(faxtest::LoadPage(part, 1).image, faxtest::LoadPage(fax, 2).image);
    EXPECT_EQ(faxtest::LoadPage(part, 2).image, faxtest::LoadPage(fax, 3).image);

    // FIRST = 0 is accepted and copies the same single page as FIRST = 1.
    ASSERT_EQ(Run({"extract", fax.string(), part.string(), "0", "1"}).exitCode, 0);
    ASSERT_EQ(tiffCountPages(part.c_str()), 1);
    EXPECT_EQ(faxtest::LoadPage(part, 1).image, faxtest::LoadPage(fax, 1).image);
}

// Sets the ImageLength of the first page, as a file written elsewhere may
// have it.
void SetFirstPageLength(const fs::path& path, std::uint32_t length) {
    Bytes bytes = faxtest::ReadFileBytes(path);
    // The first directory's offset is at byte 4 of the file. The directory starts with a 2-byte
    // entry count followed by 12-byte entries.
    const std::uint32_t directory = faxtest::Get32(bytes, 4);
    const std::uint16_t entries = faxtest::Get16(bytes, directory);
    for (std::uint16_t i = 0; i < entries; ++i) {
        const std::size_t entry = directory + 2 + 12u * i;
        // Tag 257 is ImageLength. Its value field sits 8 bytes into the entry, after the tag, type
        // and count fields.
        if (faxtest::Get16(bytes, entry) == 257) faxtest::Put32(bytes, entry + 8, length);
    }
    faxtest::WriteFileBytes(path, bytes);
}

TEST_F(CliTest, DisplayWritesTheScaledPageAsPng) {
    const fs::path fax = File("pages.fax");
    // Page 1 is fine at 301 lines and page 2 is normal, so the two cases below check rounding and
    // line doubling.
    faxtest::WriteFax(fax, {MarkedPage(301, 10, true), MarkedPage(300, 10, false)});
    // A normal page of 40000 lines: 80000 image lines, too many for half
    // size, so the default shrinks it further in both directions.
    const fs::path longPage = File("long.fax");
    faxtest::WriteFax(longPage, {MarkedPage(80000, 10, false)});
    struct Case {
        fs::path fax;
        std::vector<std::string> extra;
        int page;
        Bytes size;  // IHDR width and height
    };
    // In the long case the height becomes 32768 and the width keeps the same ratio. 32768 / 80000
    // = 0.4096, and 1728 × 0.4096 ≈ 707.8, which becomes 707 (0x02C3).
    const Case cases[] = {
        {fax, {}, 1, {0, 0, 0x03, 0x60, 0, 0, 0, 151}},  // 864 x 151 of 1728 x 301
        {fax, {}, 2, {0, 0, 0x03, 0x60, 0, 0, 0, 150}},  // 864 x 150 of 1728 x 300 (lines doubled)
        {fax, {"--size", "100x50"}, 1, {0, 0, 0, 100, 0, 0, 0, 50}},
        {longPage, {}, 1, {0, 0, 0x02, 0xC3, 0, 0, 0x80, 0}},  // 707 x 32768 of 1728 x 80000
    };
    for (const Case& c : cases) {
        const fs::path png = File("page.png");
        std::vector<std::string> args = {"display", c.fax.string(), std::to_string(c.page),
                                         png.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult result = Run(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const Bytes bytes = faxtest::ReadFileBytes(png);
        ASSERT_GT(bytes.size(), 33u);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8),
                  (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
        // Bytes 16 to 23 are the IHDR width and height, each a 4-byte big-endian number.
        EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.begin() + 24), c.size) << c.page;
        // Bytes 24 and 25 are the bit depth and the colour type. Display writes 8-bit greyscale,
        // whereas render writes 1-bit greyscale.
        EXPECT_EQ(Bytes(bytes.begin() + 24, bytes.begin() + 26), (Bytes{8, 0}))
            << "8-bit greyscale";
    }

    // A page without image lines has nothing to draw, and says so.
    const fs::path empty = File("empty.fax");
    faxtest::WriteFax(empty, {MarkedPage(20, 10, true)});
    // An ImageLength of 0 leaves the page with no lines to draw.
    SetFirstPageLength(empty, 0);
    // The loop above left page.png behind. Removing it first lets the last check prove that the
    // failed display did not create it.
    fs::remove(File("page.png"));
    const RunResult result = Run({"display", empty.string(), "1", File("page.png").string()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("empty.fax: page 1 has no image lines to draw"), std::string::npos)
        << result.err;
    EXPECT_FALSE(fs::exists(File("page.png")));
}

TEST_F(CliTest, PagesClaimingMoreLinesThanTheirDataAreRefusedWithTheReason) {
    const fs::path fax = File("raised.fax");
    faxtest::WriteFax(fax, {MarkedPage(20, 10, true)});
    // 65535 lines on a page whose data holds 20 must be refused by each command that reads pages.
    SetFirstPageLength(fax, 65535);
    const std::string reason =
        "raised.fax: page 1 claims more lines than the file's data can hold";
    const std::vector<std::vector<std::string>> commands = {
        {"process", File("out.fax").string(), fax.string()},
        {"extract", fax.string(), File("out.fax").string(), "1", "1"},
        {"render", fax.string(), "1", File("page.pbm").string()},
        {"display", fax.string(), "1", File("page.png").string()},
    };
    for (const std::vector<std::string>& command : commands) {
        // Each failure message names the command that produced it.
        SCOPED_TRACE(command.front());
        const RunResult result = Run(command);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(reason), std::string::npos) << result.err;
    }
    // Each of these commands fails before it creates any output file.
    EXPECT_FALSE(fs::exists(File("out.fax")));
    EXPECT_FALSE(fs::exists(File("page.pbm")));
    EXPECT_FALSE(fs::exists(File("page.png")));
}

}  // namespace
