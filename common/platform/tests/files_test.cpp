/*
 * Checks the host-level file helpers: exclusive creation of new files, copying byte ranges between
 * descriptors, and temporary names built from a seed. FilesTest supplies a temporary prefix. The
 * temp-name tests create real files in ov::TempDirectory, so a name taken by one call is skipped
 * by the next call in the same test. The seed test needs no prefix and checks only the arithmetic.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "ovplatform/internal/temp_name.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"

namespace {

class FilesTest : public ovtest::PrefixTest {};

TEST_F(FilesTest, ExclusiveCreationRefusesExistingFilesAndLinks) {
    const auto path = ov::TempDirectory() / "new.txt";
    int fd = ov::CreateFileExclusive(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The new file gets owner read and write only, mode 0600, and a second exclusive creation of
    // the same path fails with EEXIST.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_LT(ov::CreateFileExclusive(path), 0);
    EXPECT_EQ(errno, EEXIST);

    // A planted link must not lead the creation elsewhere.
    const auto target = prefix_.path() / "elsewhere";
    const auto link = ov::TempDirectory() / "link.txt";
    // The link points at a path that does not exist; creation through it must fail, and the target
    // must still be absent afterwards.
    std::filesystem::create_symlink(target, link);
    EXPECT_LT(ov::CreateFileExclusive(link), 0);
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Bytes copied from file to file: at given offsets, appended at a file's
// position, into a pipe (where the kernel cannot copy from file to file and
// the copy reads and writes), and a source that ends too soon.
TEST_F(FilesTest, CopyFileBytesCopiesExactlyTheRangeAskedFor) {
    std::string bytes(3 * 1024 * 1024 + 5, '\0');
    // Each byte is derived from its index, so a copy from a wrong offset or of a wrong length
    // would not compare equal.
    for (std::size_t n = 0; n < bytes.size(); ++n) bytes[n] = static_cast<char>((n * 2654435761u) >> 9);
    const auto sourcePath = prefix_.path() / "source";
    std::ofstream(sourcePath, std::ios::binary) << bytes;
    ov::UniqueFd source(::open(sourcePath.c_str(), O_RDONLY));
    ASSERT_TRUE(source.valid());
    auto readAll = [](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    const auto atOffset = prefix_.path() / "at-offset";
    ov::UniqueFd target(::open(atOffset.c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_EQ(::write(target.get(), "head", 4), 4);
    // The target already holds "head"; writing at offset 2 overwrites from its third byte, so the
    // file becomes "he" followed by the source from byte 1000 to its end.
    ASSERT_EQ(ov::CopyFileBytes(source.get(), 1000, target.get(), 2, bytes.size() - 1000), 0);
    EXPECT_TRUE(readAll(atOffset) == "he" + bytes.substr(1000));

    const auto appended = prefix_.path() / "appended";
    ov::UniqueFd tail(::open(appended.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::write(tail.get(), "head", 4), 4);
    // A target offset of -1 writes at the descriptor's own position and advances it, which is why
    // the later "end" lands right after the ten copied bytes.
    ASSERT_EQ(ov::CopyFileBytes(source.get(), 0, tail.get(), -1, 10), 0);
    ASSERT_EQ(::write(tail.get(), "end", 3), 3);
    EXPECT_EQ(readAll(appended), "head" + bytes.substr(0, 10) + "end");

    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ov::UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    ASSERT_EQ(ov::CopyFileBytes(source.get(), 5, writeEnd.get(), -1, 1000), 0);
    std::string piped(1000, '\0');
    ASSERT_EQ(::read(readEnd.get(), piped.data(), piped.size()), 1000);
    EXPECT_TRUE(piped == bytes.substr(5, 1000));

    ov::UniqueFd spare(::open((prefix_.path() / "short").c_str(), O_WRONLY | O_CREAT, 0600));
    // Only 10 bytes remain after the start offset but 20 are asked for, so the copy returns
    // ENODATA instead of 0.
    EXPECT_EQ(ov::CopyFileBytes(source.get(), bytes.size() - 10, spare.get(), 0, 20), ENODATA);
}

TEST(TempName, SeedIsTheWrappingProductOfTheTimeFields) {
    SYSTEMTIME time{};
    time.wDay = 11;
    time.wHour = 13;
    time.wMinute = 40;
    time.wSecond = 34;
    time.wMilliseconds = 999;
    // The seed multiplies milliseconds, seconds, minutes, hours and day, so a single zero field
    // makes it zero, as the next check shows.
    EXPECT_EQ(ov::TempNameSeed(time), 999u * 34u * 40u * 13u * 11u);
    time.wSecond = 0;
    EXPECT_EQ(ov::TempNameSeed(time), 0u);
    // 999*59*59*23*31 exceeds 32 bits: the product wraps as 32-bit arithmetic.
    time = SYSTEMTIME{};
    time.wDay = 31;
    time.wHour = 23;
    time.wMinute = 59;
    time.wSecond = 59;
    time.wMilliseconds = 999;
    // The full product is computed in 64 bits and then cut to 32, and the seed must equal that cut
    // value.
    const std::uint64_t full = 999ull * 59 * 59 * 23 * 31;
    EXPECT_EQ(ov::TempNameSeed(time), static_cast<std::uint32_t>(full));
}

TEST_F(FilesTest, TempNameIsRaisedPastTakenNamesAndCreatedEmpty) {
    const auto directory = ov::TempDirectory();
    std::ofstream(directory / "0000ABCD.bdy") << "taken";
    std::ofstream(directory / "0000ABCE.bdy") << "taken";
    // Starting at 0xABCD, the two taken names push the count to 0xABCF; the number is written as
    // eight upper-case hex digits, and the file is created empty.
    auto name = ov::detail::CreateTempNameFrom(directory, "bdy", 0xABCD);
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, directory / "0000ABCF.bdy");
    EXPECT_EQ(std::filesystem::file_size(*name), 0u);
    // The same start again: the one just created is now taken as well.
    EXPECT_EQ(ov::detail::CreateTempNameFrom(directory, "bdy", 0xABCD), directory / "0000ABD0.bdy");
    // Wrapping at 32 bits.
    EXPECT_EQ(ov::detail::CreateTempNameFrom(directory, "fax", 0xFFFFFFFFu), directory / "FFFFFFFF.fax");
    // The call before took FFFFFFFF, so the same seed now wraps to 00000000.
    EXPECT_EQ(ov::detail::CreateTempNameFrom(directory, "fax", 0xFFFFFFFFu), directory / "00000000.fax");
    // A lead replaces the first digits; the number still counts past taken names.
    std::ofstream(directory / "t~12345A.fax") << "taken";
    // With the two-character lead, six digits follow, the low six of 0x0012345A; that name is
    // taken, so the result is 12345B.
    EXPECT_EQ(ov::detail::CreateTempNameFrom(directory, "fax", 0x0012345Au, "t~"), directory / "t~12345B.fax");
}

TEST_F(FilesTest, TempNamesFromTheClockAreUniqueAndWellFormed) {
    std::set<std::filesystem::path> names;
    // Eight upper-case hexadecimal digits, a dot and the extension.
    auto wellFormed = [](const std::string& name) {
        // find_first_not_of gives 8 only when the first eight characters are all hex digits and
        // the ninth, the dot, is not.
        return name.size() == 12 && name.substr(8) == ".fax" &&
               name.find_first_not_of("0123456789ABCDEF") == 8;
    };
    for (int i = 0; i < 20; ++i) {
        auto name = ov::CreateTempName(ov::TempDirectory(), "fax");
        ASSERT_TRUE(name);
        EXPECT_TRUE(wellFormed(name->filename().string())) << *name;
        EXPECT_TRUE(names.insert(*name).second);
    }
    // A directory that does not exist yields no name.
    EXPECT_FALSE(ov::CreateTempName(prefix_.path() / "missing", "fax"));
}

}  // namespace
