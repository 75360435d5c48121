/*
 * Tests the path layer that maps Windows-style paths into the prefix directory. MapPath turns any
 * drive letter into the prefix's drive_c and backslashes into slashes, and WindowsPath spells
 * paths under drive_c back on C:. It also checks what the Win32 directory calls report about the
 * layout, the code-page check, BaseName and DirName with either separator, and case-insensitive
 * lookup of an existing file. When ORVANE_PREFIX is unset, the prefix is taken from XDG_DATA_HOME.
 * PathsTest gets prefix_ from PrefixTest, the directory these calls resolve under.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "ovplatform/paths.h"
#include "ovplatform/platform.h"
#include "child_process.h"
#include "ovtest/scoped_env.h"
#include "ovtest/temp_prefix.h"

namespace {

class PathsTest : public ovtest::PrefixTest {};

TEST_F(PathsTest, MapPathTurnsDrivesIntoThePrefixAndBackslashesIntoSlashes) {
    const std::string driveC = (prefix_.path() / "drive_c").string();
    struct Case {
        const char* input;
        std::string expected;
    } cases[] = {
        {"C:\\dadadiri.whb\\READY", driveC + "/dadadiri.whb/READY"},
        {"c:/windows/ovprog.ini", driveC + "/windows/ovprog.ini"},
        {"D:\\x", driveC + "/x"},  // every drive letter is drive_c
        {"C:", driveC},
        {"C:file.txt", driveC + "/file.txt"},
        {"dir\\sub\\file", "dir/sub/file"},  // relative stays relative
        {"/tmp/a b/c", "/tmp/a b/c"},
        {"", ""},
        {"1:\\x", "1:/x"},  // not a drive letter
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ov::MapPath(c.input), c.expected) << c.input;
    }
}

// Paths handed over in the 8-bit settings are spelled on the C: drive, and
// that spelling leads back to the same file.
TEST_F(PathsTest, WindowsPathSpellsPrefixPathsOnTheDriveAndLeavesOthers) {
    const std::string drive = (ov::Prefix() / "drive_c").string();
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {drive + "/windows/temp/0001A2F4.OVK", "C:\\windows\\temp\\0001A2F4.OVK"},
        {drive, "C:\\"},
        {drive + "x/file", drive + "x/file"},  // a sibling, not the drive
        {"/usr/share/file", "/usr/share/file"},
        {"relative/file", "relative/file"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ov::WindowsPath(c.path), c.expected) << c.path;
        // The round trip is checked only for paths below drive + "/"; the drive root and paths
        // outside it are left out of this check.
        if (c.path.rfind(drive + "/", 0) == 0) {
            EXPECT_EQ(ov::MapPath(ov::WindowsPath(c.path)), c.path);
        }
    }
}

TEST(CodePageFit, OnlyTextTheCodePageSpellsFits) {
    // ORVANE_CODEPAGE selects the code page that FitsCodePage checks against.
    ovtest::ScopedEnv codePage("ORVANE_CODEPAGE", "1252");
    // Both the UTF-8 and the UTF-16 overloads are checked; the text is expected to fit only when
    // every character has a spelling in that code page.
    EXPECT_TRUE(ov::FitsCodePage(std::string("/tmp/Pr\xC3\xBC" "fung")));
    EXPECT_FALSE(ov::FitsCodePage(std::string("/tmp/\xE6\x97\xA5\xE6\x9C\xAC")));
    EXPECT_FALSE(ov::FitsCodePage(std::u16string(u"caf\u00E9 \u65E5")));
    EXPECT_TRUE(ov::FitsCodePage(std::u16string(u"C:\\windows\\temp\\0001A2F4.OVK")));
}

TEST(PathNames, BaseNameAndDirNameAcceptBothSeparators) {
    struct Case {
        const char* path;
        const char* base;
        const char* dir;
    } cases[] = {
        {"C:\\dir\\file.ovk", "file.ovk", "C:\\dir"},
        {"/a/b/c.fax", "c.fax", "/a/b"},
        {"C:\\mixed/dir\\name", "name", "C:\\mixed/dir"},
        {"plain", "plain", ""},
        {"dir\\", "", "dir"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ov::BaseName(c.path), c.base) << c.path;
        EXPECT_EQ(ov::DirName(c.path), c.dir) << c.path;
    }
    // The comparison ignores case but not length, so a shorter name does not match.
    EXPECT_TRUE(ov::EqualsNoCase("OVCLIENT.INI", "ovclient.ini"));
    EXPECT_FALSE(ov::EqualsNoCase("ovclient.ini", "ovclient.in"));
    EXPECT_FALSE(ov::EqualsNoCase("a", "b"));
}

TEST_F(PathsTest, LayoutIsCreatedWithPrivateTemporaryAndRunDirectories) {
    EXPECT_EQ(ov::WindowsDirectory(), prefix_.path() / "drive_c" / "windows");
    EXPECT_EQ(ov::SystemDirectory(), prefix_.path() / "drive_c" / "windows" / "system32");
    EXPECT_TRUE(std::filesystem::is_directory(ov::SystemDirectory()));
    EXPECT_TRUE(std::filesystem::is_directory(ov::RegistryDirectory()));
    EXPECT_TRUE(std::filesystem::is_directory(ov::MapiDirectory()));
    // The temporary and run directories must have mode 0700, open only to their owner; the others
    // only need to exist.
    for (const auto& privateDirectory : {ov::TempDirectory(), ov::RunDirectory()}) {
        struct stat info {};
        ASSERT_EQ(::stat(privateDirectory.c_str(), &info), 0) << privateDirectory;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << privateDirectory;
    }
}

TEST_F(PathsTest, WithoutAnExplicitPrefixTheDataHomeIsUsed) {
    const auto dataHome = prefix_.path() / "data home";
    {
        // A null value unsets ORVANE_PREFIX inside this block; the child inherits that
        // environment.
        ovtest::ScopedEnv noPrefix("ORVANE_PREFIX", nullptr);
        ovtest::ScopedEnv xdg("XDG_DATA_HOME", dataHome.string());
        platformtest::Child child({"mutex-exists", "any"});  // any call that needs the prefix
        // "any" names no mutex, so the child exits 1. What matters is that it built the layout
        // under XDG_DATA_HOME/orvane, which is checked below.
        EXPECT_EQ(child.Wait(), 1);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dataHome / "orvane" / "drive_c" / "windows" / "temp"));
    EXPECT_TRUE(std::filesystem::is_directory(dataHome / "orvane" / "run" / "mutex"));
}

TEST_F(PathsTest, DirectoryCallsReportTheSizeNeededWhenTheBufferIsShort) {
    const std::string windows = ov::WindowsDirectory().string();
    char small[4] = {'x', 'x', 'x', 'x'};
    // A short buffer gets nothing, and the result is the length plus one for the NUL, the size the
    // caller must allocate.
    EXPECT_EQ(GetWindowsDirectoryA(small, sizeof small), windows.size() + 1);
    EXPECT_EQ(small[0], 'x');  // nothing written

    char buffer[MAX_PATH * 4];
    EXPECT_EQ(GetWindowsDirectoryA(buffer, sizeof buffer), windows.size());
    EXPECT_EQ(std::string(buffer), windows);
    // Exactly the length is one too few: the NUL needs room too.
    EXPECT_EQ(GetWindowsDirectoryA(buffer, static_cast<UINT>(windows.size())), windows.size() + 1);

    EXPECT_EQ(GetSystemDirectoryA(buffer, sizeof buffer), ov::SystemDirectory().string().size());
    // The temporary path is returned with a trailing slash.
    const DWORD tempLength = GetTempPathA(sizeof buffer, buffer);
    EXPECT_EQ(std::string(buffer, tempLength), ov::TempDirectory().string() + "/");

    WCHAR wide[MAX_PATH * 4];
    EXPECT_EQ(GetWindowsDirectoryW(wide, MAX_PATH * 4), windows.size());
    EXPECT_EQ(ov::Utf16ToUtf8(wide), windows);
    // Two wide characters are too few. The size needed counts the path, its trailing slash and the
    // NUL, hence length + 2.
    EXPECT_EQ(GetTempPathW(2, wide), ov::TempDirectory().string().size() + 2);
}

TEST_F(PathsTest, ModuleFileNameOfTheProgramAndItsTruncation) {
    char buffer[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(std::string(buffer, length), ov::ProgramPath().string());
    // The program under test is the test binary itself, platform_tests.
    EXPECT_EQ(ov::BaseName(buffer), "platform_tests");
    EXPECT_EQ(ov::ProgramDirectory(), ov::ProgramPath().parent_path());

    char shortBuffer[5];
    // On truncation the result is the buffer size and ERROR_INSUFFICIENT_BUFFER is set; the buffer
    // holds 4 characters and a NUL, as the comparison below shows.
    EXPECT_EQ(GetModuleFileNameA(nullptr, shortBuffer, sizeof shortBuffer), sizeof shortBuffer);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(shortBuffer), std::string(buffer, 4));
}

TEST_F(PathsTest, FindFileNoCaseReachesAnExistingFileUnderAnotherSpelling) {
    const auto spelled = ov::WindowsDirectory() / "OVCLIENT.INI";
    std::ofstream(spelled) << "[Options]\n";
    // The lower-case spelling finds the file written in upper case, and the match comes back in
    // its real spelling.
    EXPECT_EQ(ov::FindFileNoCase(ov::WindowsDirectory() / "ovclient.ini"), spelled);
    EXPECT_EQ(ov::FindFileNoCase(spelled), spelled);
    const auto missing = ov::WindowsDirectory() / "nothing.ini";
    // A path with no match comes back unchanged.
    EXPECT_EQ(ov::FindFileNoCase(missing), missing);
}

}  // namespace
