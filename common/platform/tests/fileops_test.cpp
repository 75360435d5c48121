/*
 * Checks the Windows file calls against a temporary prefix, in which drive C maps to a host
 * directory through ov::MapPath. FileOpsTest writes and reads files by their Windows paths and
 * names the test module built beside the program. Two tests copy that module into place as a
 * library, so that loading it keeps the file in use. The tests cover error codes for copy, move,
 * delete and directory calls, names matched without regard to case, libraries held by this process
 * or by a child, and the current drive and directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "child_process.h"
#include "ovplatform/platform.h"
#include "ovtest/files.h"
#include "ovtest/temp_prefix.h"

namespace {

class FileOpsTest : public ovtest::PrefixTest {
protected:
    // Missing parent directories are created first, so a test can write into a folder that does
    // not exist yet; the content is written in binary mode.
    void Write(const std::string& windowsPath, const std::string& content) {
        const std::filesystem::path path = ov::MapPath(windowsPath);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    std::string Read(const std::string& windowsPath) { return ovtest::ReadFile(ov::MapPath(windowsPath)); }
    std::string Module() { return (ov::ProgramDirectory() / "platform_test_module.so").string(); }
};

TEST_F(FileOpsTest, CopyMoveAndDeleteFollowTheWindowsRules) {
    Write("C:\\src\\a.txt", "first");
    Write("C:\\dst\\b.txt", "old");
    // With the fail-if-exists flag set, an existing target refuses the copy and keeps its old
    // content.
    EXPECT_FALSE(CopyFileA("C:\\src\\a.txt", "C:\\dst\\b.txt", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(Read("C:\\dst\\b.txt"), "old");
    ASSERT_TRUE(CopyFileA("C:\\src\\a.txt", "C:\\DST\\B.TXT", FALSE)) << GetLastError();  // any spelling
    EXPECT_EQ(Read("C:\\dst\\b.txt"), "first");

    struct Failure {
        const char* from;
        const char* to;
        DWORD error;
    };
    // Each failure reports its own code: a missing source is not found, a missing target folder is
    // a path not found, and a directory as source or target is denied.
    for (const Failure& f : {Failure{"C:\\src\\missing.txt", "C:\\dst\\c.txt", ERROR_FILE_NOT_FOUND},
                             Failure{"C:\\src\\a.txt", "C:\\nowhere\\c.txt", ERROR_PATH_NOT_FOUND},
                             Failure{"C:\\src", "C:\\dst\\c.txt", ERROR_ACCESS_DENIED},
                             Failure{"C:\\src\\a.txt", "C:\\dst", ERROR_ACCESS_DENIED}}) {
        EXPECT_FALSE(CopyFileA(f.from, f.to, FALSE)) << f.from << " -> " << f.to;
        EXPECT_EQ(GetLastError(), f.error) << f.from << " -> " << f.to;
    }
    // Nothing half-written is left beside a failed or finished copy.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ov::MapPath("C:\\dst")),
                            std::filesystem::directory_iterator()),
              1);

    // Unlike CopyFileA with FALSE, MoveFileA does not replace the existing b.txt and reports
    // ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(MoveFileA("C:\\src\\a.txt", "C:\\dst\\b.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileA("C:\\src\\a.txt", "C:\\dst\\a.tx_"));
    EXPECT_EQ(GetFileAttributesA("C:\\src\\a.txt"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA("C:\\dst\\a.tx_"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA("C:\\dst"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(MoveFileA("C:\\src\\a.txt", "C:\\dst\\x"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Deleting by the upper-case spelling removes the lower-case file, so the second call finds
    // nothing.
    EXPECT_TRUE(DeleteFileA("C:\\DST\\A.TX_"));
    EXPECT_FALSE(DeleteFileA("C:\\dst\\a.tx_"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA("C:\\dst"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // C:\dst still holds b.txt, so removing it fails with ERROR_DIR_NOT_EMPTY, while the empty
    // C:\made is removed at the end.
    EXPECT_FALSE(RemoveDirectoryA("C:\\dst"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_TRUE(CreateDirectoryA("C:\\made", nullptr));
    EXPECT_FALSE(CreateDirectoryA("C:\\made", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryA("C:\\no\\such\\parent", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(RemoveDirectoryA("C:\\made"));
}

// A library another process has loaded can be renamed but neither copied over
// nor deleted; once nobody holds it, both work again.
TEST_F(FileOpsTest, ALibraryLoadedByAnotherProcessIsInUse) {
    const std::string target = ov::MapPath("C:\\windows\\system32\\control.dll");
    std::filesystem::copy_file(Module(), target);
    const auto ready = prefix_.path() / "loaded";
    // The child is given the library path and the path of the ready file, and the checks start
    // only once that file exists.
    platformtest::Child holder({"library-hold", target, ready.string()});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(platformtest::WaitForFile(ready));

    Write("C:\\install\\control.dll", "new build");
    // Copying over the held library is a sharing violation and deleting it is denied; the file's
    // bytes must still match the module.
    EXPECT_FALSE(CopyFileA("C:\\install\\control.dll", "C:\\windows\\system32\\control.dll", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileA("C:\\windows\\system32\\control.dll"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ovtest::ReadFile(target), ovtest::ReadFile(Module()));  // untouched

    // Moved aside, the name is free for the new copy; the moved file stays in use.
    ASSERT_TRUE(MoveFileA("C:\\windows\\system32\\control.dll", "C:\\windows\\system32\\control.dl_"));
    EXPECT_TRUE(CopyFileA("C:\\install\\control.dll", "C:\\windows\\system32\\control.dll", FALSE));
    EXPECT_EQ(Read("C:\\windows\\system32\\control.dll"), "new build");
    // The renamed file is still held by the child, so it cannot be deleted yet.
    EXPECT_FALSE(DeleteFileA("C:\\windows\\system32\\control.dl_"));

    holder.Kill();
    // Waiting after the kill ensures the child has exited and let go of the library before the
    // delete is tried.
    holder.Wait();
    EXPECT_TRUE(DeleteFileA("C:\\windows\\system32\\control.dl_")) << GetLastError();
}

TEST_F(FileOpsTest, ALibraryLoadedHereIsInUseUntilItsLastUnload) {
    const std::string target = ov::MapPath("C:\\lib\\here.dll");
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    std::filesystem::copy_file(Module(), target);
    Write("C:\\lib\\other.dll", "x");
    HMODULE first = LoadLibraryA(target.c_str());
    HMODULE second = LoadLibraryA(target.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(CopyFileA("C:\\lib\\other.dll", "C:\\lib\\here.dll", FALSE));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    // Two loads of one path count as two holds: the file stays in use after the first FreeLibrary
    // and is free only after the second.
    FreeLibrary(first);
    EXPECT_FALSE(CopyFileA("C:\\lib\\other.dll", "C:\\lib\\here.dll", FALSE));
    FreeLibrary(second);
    EXPECT_TRUE(CopyFileA("C:\\lib\\other.dll", "C:\\lib\\here.dll", FALSE)) << GetLastError();
}

TEST_F(FileOpsTest, TheCurrentDriveAndDirectoryGoThroughThePrefix) {
    char saved[4096];
    // The directory is saved so it can be restored at the end, since the current directory belongs
    // to the whole process and outlives this test.
    const DWORD savedLength = GetCurrentDirectoryA(sizeof saved, saved);
    ASSERT_GT(savedLength, 0u);
    ASSERT_LT(savedLength, sizeof saved);
    char tiny[2];
    // A buffer too small for the path returns the size needed, which counts the terminating null
    // and so is one more than the length returned on success.
    EXPECT_EQ(GetCurrentDirectoryA(sizeof tiny, tiny), savedLength + 1);

    std::filesystem::create_directories(ov::MapPath("C:\\Work\\deeper"));
    const std::string driveRoot = (prefix_.path() / "drive_c").string();
    auto current = [] {
        char buffer[4096];
        DWORD n = GetCurrentDirectoryA(sizeof buffer, buffer);
        return std::string(buffer, n);
    };
    // Off drive C, "C:" goes to its root; on it, "C:" stays and "\" is its root.
    ASSERT_TRUE(SetCurrentDirectoryA("/"));
    ASSERT_TRUE(SetCurrentDirectoryA("C:"));
    EXPECT_EQ(current(), driveRoot);
    // The mixed-case path finds the existing Work\deeper, and the reported path keeps the case
    // used on disk.
    ASSERT_TRUE(SetCurrentDirectoryA("c:\\work\\DEEPER"));
    EXPECT_EQ(current(), driveRoot + "/Work/deeper");
    ASSERT_TRUE(SetCurrentDirectoryA("C:"));
    EXPECT_EQ(current(), driveRoot + "/Work/deeper");
    ASSERT_TRUE(SetCurrentDirectoryA("\\"));
    EXPECT_EQ(current(), driveRoot);
    EXPECT_TRUE(CreateDirectoryA("made.here", nullptr));  // relative to the current directory
    EXPECT_TRUE(std::filesystem::is_directory(prefix_.path() / "drive_c" / "made.here"));
    // A directory that does not exist reports ERROR_FILE_NOT_FOUND here, not ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(SetCurrentDirectoryA("c:\\absent"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_TRUE(SetCurrentDirectoryA(saved));
    EXPECT_EQ(current(), std::string(saved, savedLength));
}

}  // namespace
