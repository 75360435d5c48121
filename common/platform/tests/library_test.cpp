/*
 * Checks the library loader behind LoadLibraryA, GetProcAddress, GetModuleFileNameA and
 * FreeLibrary, using the test module built beside the program. The tests cover export lookup,
 * naming a module by an address inside it, and error codes that tell a missing file from a broken
 * or unreachable one. They also cover the loader's message from ov::LastLoadError, the search of
 * the system directory for a bare name without regard to case, and the name MAPI32.DLL, which
 * resolves to libovmapi.so.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ovplatform/library.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"

namespace {

class LibraryTest : public ovtest::PrefixTest {
protected:
    std::string ModulePath() { return (ov::ProgramDirectory() / "platform_test_module.so").string(); }
};

TEST_F(LibraryTest, LoadsByPathResolvesExportsAndUnloads) {
    HMODULE module = LoadLibraryA(ModulePath().c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    using Answer = int (*)();
    auto answer = reinterpret_cast<Answer>(GetProcAddress(module, "PlatformTestAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    SetLastError(0);
    // The last error is cleared first, so ERROR_PROC_NOT_FOUND must come from this lookup of a
    // name the module does not define.
    EXPECT_EQ(GetProcAddress(module, "cgwSendMessageEx"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A name only a library it depends on defines is not its export.
    EXPECT_EQ(GetProcAddress(module, "malloc"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // A small integer in place of a name pointer must also give null.
    EXPECT_EQ(GetProcAddress(module, reinterpret_cast<const char*>(std::uintptr_t{1})), nullptr);

    char path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    EXPECT_EQ(std::string(path, length), ModulePath());

    // An address inside the library names it too.
    const DWORD byAddress =
        GetModuleFileNameA(reinterpret_cast<HMODULE>(reinterpret_cast<void*>(answer)), path, sizeof path);
    EXPECT_EQ(std::string(path, byAddress), ModulePath());
    SetLastError(0);
    // Address 16 lies in no loaded module, so the lookup returns 0 with ERROR_INVALID_HANDLE.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(std::uintptr_t{16}), path, sizeof path), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    EXPECT_TRUE(FreeLibrary(module));
    // Once freed, the handle is invalid: a second FreeLibrary fails, and lookups through it give
    // null.
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetProcAddress(module, "PlatformTestAnswer"), nullptr);
}

TEST_F(LibraryTest, FailuresTellAMissingFileFromOneThatDoesNotLoad) {
    EXPECT_EQ(LoadLibraryA("C:\\nowhere\\mapigate.cgw"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA("NOWHERE32.DLL"), nullptr);  // a bare name, found nowhere
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    const std::string broken = ov::MapPath("C:\\broken.sov");
    std::ofstream(broken) << "this is not a shared library";
    EXPECT_EQ(LoadLibraryA("C:\\broken.sov"), nullptr);
    // A file that exists but is not a shared library fails with ERROR_GEN_FAILURE rather than
    // ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    // The loader's own words, naming the file.
    EXPECT_NE(ov::LastLoadError().find(broken), std::string::npos) << ov::LastLoadError();

    // LastLoadError follows the most recent failure, so after the missing file it carries the
    // loader's not-found text instead of the broken file's.
    EXPECT_EQ(LoadLibraryA("C:\\nowhere\\mapigate.cgw"), nullptr);
    EXPECT_NE(ov::LastLoadError().find("No such file or directory"), std::string::npos) << ov::LastLoadError();
}

// A library in a directory its user may not enter is not a missing one.
TEST_F(LibraryTest, ALibraryBehindAClosedDirectoryIsDeniedNotMissing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root enters every directory; the print tests check this as another user";
    const std::string closed = ov::MapPath("C:\\closed");
    std::filesystem::create_directories(closed);
    std::ofstream(closed + "/lib.so") << "x";
    // Mode 0 keeps the directory closed to a non-root user; the mode is set back to 0700 after the
    // checks.
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
    EXPECT_EQ(LoadLibraryA("C:\\closed\\lib.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ov::LastLoadError(), closed + "/lib.so: Permission denied");
    ::chmod(closed.c_str(), 0700);
}

TEST_F(LibraryTest, ABareNameIsFoundInTheSystemDirectoryWithoutRegardToCase) {
    // The copy is named in lower case while the load asks in upper case, so the match has to
    // ignore case.
    std::filesystem::copy_file(ModulePath(), ov::SystemDirectory() / "mapi32.dll");
    HMODULE module = LoadLibraryA("MAPI32.DLL");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(module, "PlatformTestAnswer"), nullptr);
    FreeLibrary(module);
}

// The mail system's library, asked for by its Windows name, is our
// mail-system layer with Simple MAPI.
TEST_F(LibraryTest, MapiByItsSystemNameIsTheMailSystemLayer) {
    HMODULE module = LoadLibraryA("MAPI32.DLL");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(GetProcAddress(module, "MAPISendDocuments"), nullptr);
    EXPECT_NE(GetProcAddress(module, "MAPILogonEx"), nullptr);
    char path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameA(module, path, sizeof path);
    // The base name of the loaded file shows which library answered the system name.
    EXPECT_EQ(ov::BaseName(std::string(path, length)), "libovmapi.so");
    EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
