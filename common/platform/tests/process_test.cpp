/*
 * Tests process handling: splitting and quoting command lines by the Windows rules, starting and
 * waiting for POSIX processes, and ShellExecuteA and CreateProcessA. The last two map paths, take
 * file-type associations from the emulated registry and report Win32 error codes. ShellTest writes
 * small shell scripts at mapped Windows paths that record their working directory and arguments. A
 * script writes to a .tmp name and renames it, so ReadWhenThere, which waits for the file to
 * appear, never sees a half-written record. SetDefault sets the default value of a key under
 * HKEY_CLASSES_ROOT, which is how associations are registered.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "ovplatform/platform.h"
#include "ovtest/temp_prefix.h"

namespace {

using Args = std::vector<std::string>;

// Backslashes are literal unless a quote follows them. Then 2n backslashes give n and the quote
// toggles quoting, while 2n+1 give n and a literal quote. For example, three backslashes and a
// quote in `a\\\"b` yield a\"b. A quote that closes a quoted part and is followed at once by
// another quote yields one literal quote, so a"b"" gives ab".
TEST(CommandLine, SplitsByTheWindowsRules) {
    struct Case {
        const char* line;
        Args expected;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  leading   and trailing  ", {"leading", "and", "trailing"}},
        {"\"abc\" d e", {"abc", "d", "e"}},
        {"a\\\\b d\"e f\"g h", {"a\\\\b", "de fg", "h"}},
        {"a\\\\\\\"b c d", {"a\\\"b", "c", "d"}},
        {"a\\\\\\\\\"b c\" d e", {"a\\\\b c", "d", "e"}},
        {"a\"b\"\" c d", {"ab\"", "c", "d"}},
        {"\"\"", {""}},
        {"\"\" \"\"", {"", ""}},
        {"\"C:\\Program Files\\viewer.exe\" \"%1\"", {"C:\\Program Files\\viewer.exe", "%1"}},
        {"\"unterminated quote", {"unterminated quote"}},
        {"trailing\\", {"trailing\\"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ov::SplitCommandLine(c.line), c.expected) << c.line;
    }
}

TEST(CommandLine, QuotingRoundTripsAnyArguments) {
    const Args arguments = {"plain",       "with space", "",          "tab\there", "quote\"inside",
                            "trailing\\",  "dir\\ with\\", "\\\\\"",  "\"",        "C:\\path\\file.ovk",
                            "ends with \\\\"};
    // Splitting the joined line must give back every argument, including empty, quote-only and
    // trailing-backslash ones.
    EXPECT_EQ(ov::SplitCommandLine(ov::JoinCommandLine(arguments)), arguments);
    EXPECT_EQ(ov::QuoteArgument("plain"), "plain");
    EXPECT_EQ(ov::QuoteArgument("a b"), "\"a b\"");
    EXPECT_EQ(ov::QuoteArgument(""), "\"\"");
    EXPECT_EQ(ov::QuoteArgument("a\\ b\\"), "\"a\\ b\\\\\"");
    EXPECT_EQ(ov::QuoteArgument("say \"hi\""), "\"say \\\"hi\\\"\"");
}

TEST(Processes, StartAndWaitReportExitCodesAndTimeouts) {
    // StartProcess returns the pid, or -1 when the program cannot be started, as checked at the
    // end.
    long pid = ov::StartProcess("/bin/sh", {"-c", "exit 3"});
    ASSERT_GT(pid, 0);
    auto result = ov::WaitProcess(pid, std::chrono::seconds(30));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 3);
    EXPECT_EQ(result->signal, 0);

    pid = ov::StartProcess("sh", {"-c", "kill -9 $$"});  // found on the search path
    ASSERT_GT(pid, 0);
    result = ov::WaitProcess(pid, std::chrono::seconds(30));
    ASSERT_TRUE(result);
    // A process killed by a signal reports exitCode -1 together with the signal number.
    EXPECT_EQ(result->exitCode, -1);
    EXPECT_EQ(result->signal, 9);

    pid = ov::StartProcess("/bin/sleep", {"10"});
    ASSERT_GT(pid, 0);
    // A wait that times out returns an empty result. The process keeps running until it is killed,
    // and it is then waited for again so it is reaped.
    EXPECT_FALSE(ov::WaitProcess(pid, std::chrono::milliseconds(30)));
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_TRUE(ov::WaitProcess(pid, std::chrono::seconds(30)));

    EXPECT_EQ(ov::StartProcess("/no/such/program", {}), -1);
}

class ShellTest : public ovtest::PrefixTest {
protected:
    // A program that writes its working directory and arguments to out.
    std::filesystem::path MakeRecorder(const std::string& windowsPath, const std::filesystem::path& out) {
        // The Windows path is mapped, so the script lands where ShellExecuteA and CreateProcessA
        // will look for it.
        const std::filesystem::path path = ov::MapPath(windowsPath);
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > '" << out.string() << ".tmp'\n"
                            << "mv '" << out.string() << ".tmp' '" << out.string() << "'\n";
        ::chmod(path.c_str(), 0700);
        return path;
    }
    std::string ReadWhenThere(const std::filesystem::path& path) {
        // A placeholder string lets a failed comparison print something readable instead of
        // stopping the test.
        if (!platformtest::WaitForFile(path)) {
            return "<never written>";
        }
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void SetDefault(const std::string& keyPath, const std::string& value) {
        HKEY key = nullptr;
        // The key is created if missing. The value's size counts the terminating NUL, hence size()
        // + 1.
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(ShellTest, AProgramRunsWithItsParametersSplitInItsDirectory) {
    const auto out = prefix_.path() / "program.out";
    MakeRecorder("C:\\tools\\start.sh", out);
    std::filesystem::create_directories(ov::MapPath("C:\\work dir"));
    // The parameters are split by the Windows rules, so the quoted first one stays a single
    // argument; the working directory is mapped.
    HINSTANCE result = ShellExecuteA(nullptr, nullptr, "C:\\tools\\start.sh", "\"C:\\x y.ovk\" second",
                                     "C:\\work dir", SW_SHOWNORMAL);
    // By ShellExecute convention, a result above 32 means success.
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(result), 32u);
    // The first line is the mapped working directory; the arguments keep their Windows spelling.
    EXPECT_EQ(ReadWhenThere(out), ov::MapPath("C:\\work dir") + "\nC:\\x y.ovk\nsecond\n");
}

TEST_F(ShellTest, ADocumentOpensWithTheCommandOfItsFileType) {
    const auto out = prefix_.path() / "document.out";
    MakeRecorder("C:\\Program Files\\viewer.sh", out);
    // The class is registered as "OvkFile" but its command under "ovkfile", and the document ends
    // in ".OVK"; the lookup must ignore case in both.
    SetDefault(".ovk", "OvkFile");
    // %1 becomes the document's mapped path, and %* becomes the extra parameters split into
    // separate arguments.
    SetDefault("ovkfile\\shell\\open\\command", "\"C:\\Program Files\\viewer.sh\" /c \"%1\" %*");
    const std::string document = ov::MapPath("C:\\spool\\printed job.OVK");
    std::filesystem::create_directories(std::filesystem::path(document).parent_path());
    std::ofstream(document) << "ovk";
    HINSTANCE result = ShellExecuteA(nullptr, "open", "C:\\spool\\printed job.OVK", "extra \"two words\"",
                                     nullptr, SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(result), 32u);
    const std::string text = ReadWhenThere(out);
    EXPECT_NE(text.find("\n/c\n" + document + "\nextra\ntwo words\n"), std::string::npos) << text;
}

TEST_F(ShellTest, ACommandNamingXExeStartsTheProgramX) {
    const auto out = prefix_.path() / "named.out";
    MakeRecorder("C:\\Program Files\\Client\\opener", out);
    // An opener registered with ".exe", as the system's commands name programs.
    SetDefault(".frm", "formfile");
    // The command names opener.exe, but only "opener" exists; the program must still be found.
    SetDefault("formfile\\shell\\open\\command", "\"C:\\Program Files\\Client\\opener.exe\" /t \"%1\"");
    std::ofstream(ov::MapPath("C:\\a form.frm")) << "x";
    HINSTANCE result = ShellExecuteA(nullptr, "open", "C:\\a form.frm", nullptr, nullptr, SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(result), 32u);
    EXPECT_NE(ReadWhenThere(out).find("\n/t\n" + ov::MapPath("C:\\a form.frm") + "\n"), std::string::npos);

    // CreateProcessA from a command line, in a working directory.
    std::filesystem::remove(out);
    std::filesystem::create_directories(ov::MapPath("C:\\install"));
    // The program name is upper-case here and still reaches the same file.
    std::string line = "\"C:\\Program Files\\Client\\OPENER.EXE\" /t \"C:\\install\\submit.oft\"";
    PROCESS_INFORMATION info{};
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, "C:\\install", &startup, &info));
    EXPECT_GT(info.dwProcessId, 0u);
    // The process id from CreateProcessA can be waited on with WaitProcess.
    auto ended = ov::WaitProcess(info.dwProcessId, std::chrono::seconds(30));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->exitCode, 0);
    EXPECT_EQ(ReadWhenThere(out), ov::MapPath("C:\\install") + "\n/t\nC:\\install\\submit.oft\n");

    // A name that is neither the file nor an ".exe" of one does not start.
    std::string missing = "\"C:\\Program Files\\Client\\other.exe\" /t";
    EXPECT_FALSE(CreateProcessA(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // ResolveProgramPath drops a ".exe" ending when only the bare file exists.
    EXPECT_EQ(ov::ResolveProgramPath(ov::MapPath("C:\\Program Files\\Client\\opener.exe")),
              ov::MapPath("C:\\Program Files\\Client\\opener"));
}

TEST_F(ShellTest, FailuresGiveTheirCodes) {
    auto code = [](const char* file) {
        return reinterpret_cast<std::uintptr_t>(ShellExecuteA(nullptr, nullptr, file, nullptr, nullptr, SW_SHOWNORMAL));
    };
    // These are the ShellExecute codes for a missing file (2), a missing directory (3) and a file
    // type with no association (31).
    EXPECT_EQ(code("C:\\missing.exe"), 2u);
    EXPECT_EQ(code("C:\\no such dir\\missing.exe"), 3u);
    EXPECT_EQ(code(nullptr), 2u);
    std::ofstream(ov::MapPath("C:\\note.xyz")) << "x";
    EXPECT_EQ(code("C:\\note.xyz"), 31u);  // no association
    std::ofstream(ov::MapPath("C:\\noextension")) << "x";
    EXPECT_EQ(code("C:\\noextension"), 31u);
    SetDefault(".frm", "formfile");
    SetDefault("formfile\\shell\\open\\command", "C:\\gone\\opener.sh %1");
    std::ofstream(ov::MapPath("C:\\a.frm")) << "x";
    // The association exists, but its program does not, so the result is the missing-file code.
    EXPECT_EQ(code("C:\\a.frm"), 2u);  // the program of the association is missing
}

TEST_F(ShellTest, AProgramNamedWithoutItsExeEndingIsFound) {
    const auto out = prefix_.path() / "exe.out";
    // The file is spelled "Opener.EXE" and asked for as "opener"; both the case and the missing
    // ending are accepted.
    MakeRecorder("C:\\Office\\Opener.EXE", out);
    HINSTANCE result = ShellExecuteA(nullptr, nullptr, "C:\\Office\\opener", "/c IPM.Note x", nullptr, SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<std::uintptr_t>(result), 32u);
    EXPECT_NE(ReadWhenThere(out).find("\n/c\nIPM.Note\nx\n"), std::string::npos);
}

TEST_F(ShellTest, CreateProcessRunsTheCommandLineInItsDirectoryAndReportsTheEnd) {
    const auto out = prefix_.path() / "created.out";
    MakeRecorder("C:\\Program Files\\client.exe", out);
    std::filesystem::create_directories(ov::MapPath("C:\\install dir"));
    std::string line = "\"C:\\Program Files\\client.exe\" /t \"C:\\install dir\\submit.oft\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, "C:\\install dir",
                               &startup, &info))
        << GetLastError();
    // The process handle can be waited on; after a clean exit GetExitCodeProcess gives 0.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = STILL_ACTIVE;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(CloseHandle(info.hThread));
    EXPECT_TRUE(CloseHandle(info.hProcess));
    // Like other handles, a process handle fails on a second close.
    EXPECT_FALSE(CloseHandle(info.hProcess));
    EXPECT_EQ(ReadWhenThere(out), ov::MapPath("C:\\install dir") + "\n/t\nC:\\install dir\\submit.oft\n");

    // A process still running when its handles close is reaped later; the
    // handles tell a running process by STILL_ACTIVE and a time-out.
    std::string sleeper = "/bin/sleep 5";
    ASSERT_TRUE(CreateProcessA(nullptr, sleeper.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10), WAIT_TIMEOUT);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    ::kill(static_cast<pid_t>(info.dwProcessId), SIGKILL);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(info.hProcess));
    EXPECT_TRUE(CloseHandle(info.hThread));
}

TEST_F(ShellTest, CreateProcessFailuresGiveTheirErrors) {
    STARTUPINFOA startup{};
    PROCESS_INFORMATION info{};
    struct Case {
        std::string line;
        const char* directory;
        DWORD error;
    };
    MakeRecorder("C:\\bin\\ok.exe", prefix_.path() / "unused.out");
    // The text file is never made executable, so starting it must fail with ERROR_ACCESS_DENIED.
    std::ofstream(ov::MapPath("C:\\bin\\plain.txt")) << "not a program";
    // A missing file in an existing directory gives ERROR_FILE_NOT_FOUND. A missing program
    // directory or working directory gives ERROR_PATH_NOT_FOUND, and an empty line gives
    // ERROR_INVALID_PARAMETER.
    const Case cases[] = {
        {"\"C:\\bin\\missing.exe\" /t x", nullptr, ERROR_FILE_NOT_FOUND},
        {"\"C:\\nowhere\\client.exe\"", nullptr, ERROR_PATH_NOT_FOUND},
        {"C:\\bin\\ok.exe", "C:\\no such dir", ERROR_PATH_NOT_FOUND},
        {"C:\\bin\\plain.txt", nullptr, ERROR_ACCESS_DENIED},
        {"", nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        // The last error is cleared so that a failure which leaves it unset shows as a mismatch.
        SetLastError(0);
        EXPECT_FALSE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, c.directory, &startup, &info))
            << c.line;
        EXPECT_EQ(GetLastError(), c.error) << c.line;
    }
}

}  // namespace
