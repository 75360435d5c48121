// The platform layer's own helpers: the prefix and path mapping, code pages,
// command lines and processes, message-box presenters, the file chooser,
// temporary names, language strings and the message pump rule. The Win32-shaped
// calls are in win32.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovplatform/win32.h"

namespace ov {

// ------------------------------------------------------------ prefix, paths
// $ORVANE_PREFIX, else ${XDG_DATA_HOME:-$HOME/.local/share}/orvane. The layout
// (drive_c/windows/system32, drive_c/windows/temp 0700, registry/, mapi/,
// run/ 0700) is created on first use. Read once per process; tests that need
// another prefix call SetPrefixForTesting before any other call.
const std::filesystem::path& Prefix();
void SetPrefixForTesting(const std::filesystem::path& prefix);

std::filesystem::path WindowsDirectory();   // <prefix>/drive_c/windows
std::filesystem::path SystemDirectory();    // <prefix>/drive_c/windows/system32
std::filesystem::path TempDirectory();      // <prefix>/drive_c/windows/temp
std::filesystem::path RegistryDirectory();  // <prefix>/registry
std::filesystem::path MapiDirectory();      // <prefix>/mapi
std::filesystem::path RunDirectory();       // <prefix>/run
std::filesystem::path ProgramDirectory();   // directory of the running executable
std::filesystem::path ProgramPath();        // the running executable

// "C:\dir\file" -> <prefix>/drive_c/dir/file (any drive letter maps to
// drive_c); other paths with "\" get "/"; a relative path stays relative.
std::string MapPath(std::string_view path);
// The part after the last "\" or "/" (the whole text when there is none).
std::string_view BaseName(std::string_view path);
// Everything before the last "\" or "/" (empty when there is none).
std::string_view DirName(std::string_view path);
// The existing entry of path's directory whose name equals path's final name
// without regard to letter case (path itself when it exists or none does), so
// "OVCLIENT.INI" and "ovclient.ini" reach the same file.
std::filesystem::path FindFileNoCase(const std::filesystem::path& path);
// Case-insensitive comparison of ASCII letters, as the system compares names.
bool EqualsNoCase(std::string_view a, std::string_view b);

// ----------------------------------------------------------------- code pages
// The system code page: Windows-1252 unless ORVANE_CODEPAGE names another
// supported one: 874, 932, 936, 949, 950, 1250 to 1258 (the double-byte ones
// with their lead bytes), 28591 Latin-1 or 65001 UTF-8; an unknown one is
// refused with a clear error.
unsigned SystemCodePage();
std::u16string AnsiToUtf16(std::string_view ansi);
std::string Utf16ToAnsi(std::u16string_view text);  // unmappable characters become '?'
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view utf8);

// ------------------------------------------------------------- files
// Owns one file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Copies count bytes from one open file to another without passing them
// through user memory where the kernel can (copy_file_range), by reading
// and writing otherwise. from is read at fromOffset; to is written at
// toOffset, or at and past its current position when toOffset is negative.
// Returns 0, or the errno of the failure (ENODATA: the source ended first).
int CopyFileBytes(int from, std::uint64_t fromOffset, int to, std::int64_t toOffset, std::uint64_t count);

// Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW), readable only by
// its owner unless mode says otherwise. Returns the descriptor or -1 (errno).
int CreateFileExclusive(const std::filesystem::path& path, unsigned mode = 0600);

// The temporary-name rule: in directory, "%08lX.<extension>" of a number that
// starts as the product of the current UTC time's milliseconds, seconds,
// minutes, hour and day of month (32-bit, wrapping) and is raised by one until
// no file of that name exists; the file is created exclusively (empty) so that
// the name stays ours. A non-empty lead replaces the first characters of the
// number (the fax repair's copies are "t~" and six digits). Returns the full
// path, or nothing on failure.
std::optional<std::filesystem::path> CreateTempName(const std::filesystem::path& directory,
                                                    std::string_view extension,
                                                    std::string_view lead = {});
// The starting number of that rule for a given time.
std::uint32_t TempNameSeed(const SYSTEMTIME& utcNow);

// A FILETIME as text in UTC: "2026-12-11 13:05:07" for people, or the
// ISO 8601 form "2026-12-11T13:05:07Z" for files and other programs. A value
// past the last date a FILETIME can hold reads "(invalid time)".
enum class TimeTextStyle { Readable, Iso8601 };
std::string FileTimeText(const FILETIME& time, TimeTextStyle style = TimeTextStyle::Readable);

// ------------------------------------------------- command lines, processes
// Windows command-line rules (CommandLineToArgvW): whitespace separates,
// double quotes group, 2n backslashes before a quote give n and the quote
// acts, 2n+1 give n and a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
std::string QuoteArgument(std::string_view argument);
std::string JoinCommandLine(const std::vector<std::string>& arguments);

struct ProcessResult {
    int exitCode = -1;   // -1 when killed by a signal
    int signal = 0;
};
// The file a program path names: the path itself when it exists (under any
// letter case of its name); else, for a path ending in ".exe" (any case),
// the executable file of the same name without it, as the system's commands
// name programs ("...\mailclient.exe" starts mailclient). The path unchanged
// when neither exists.
std::string ResolveProgramPath(const std::string& path);
// Starts program with arguments (argv[1...]); returns the pid or -1. A path
// is resolved with ResolveProgramPath.
long StartProcess(const std::string& program, const std::vector<std::string>& arguments);
// Waits for a child started by StartProcess; nothing on timeout.
std::optional<ProcessResult> WaitProcess(long pid,
                                         std::chrono::milliseconds timeout = std::chrono::hours(24));

// The text without the blanks, tabs and line feeds around it.
std::string_view TrimBlanks(std::string_view text);
// The command line registered to open files of an extension (".oft"): the
// default value of HKEY_CLASSES_ROOT\<extension> names a file type, the
// default value of "<type>\shell\open\command" is the command. Both must be
// REG_SZ of at most maxBytes bytes with the NUL; nothing otherwise.
std::optional<std::string> ReadOpenCommand(std::string_view extension, DWORD maxBytes);

// ------------------------------------------------------------- message boxes
struct MessageBoxRecord {
    std::string text;     // system code page
    std::string caption;  // system code page
    UINT style = 0;
    HWND owner = nullptr;
    int answer = 0;
    ULONG_PTR contextHelpId = 0;  // MessageBoxIndirectA
    LANGID language = 0;          // MessageBoxIndirectA
};
class MessageBoxPresenter {
public:
    virtual ~MessageBoxPresenter() = default;
    virtual int Present(const MessageBoxRecord& box) = 0;
};
// The terminal presenter asks on the controlling terminal; the scripted one
// answers from a list (then from ORVANE_MSGBOX_ANSWERS, comma-separated
// names such as "IDYES,IDNO" or "IDHELP", then the box's default button) and prints the
// box to standard error. Every box shown is kept (ShownMessageBoxes) and,
// when ORVANE_MSGBOX_LOG names a file, appended to it as one JSON line, so
// tests can observe boxes of other processes.
std::shared_ptr<MessageBoxPresenter> MakeTerminalPresenter();
std::shared_ptr<MessageBoxPresenter> MakeScriptedPresenter(std::vector<int> answers = {});
void SetMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter);  // null: default
std::vector<MessageBoxRecord> ShownMessageBoxes();
void ClearShownMessageBoxes();
int DefaultButton(UINT style);
// Presents a box through the current presenter, keeps and logs it, and
// returns the answer (also stored in box.answer).
int ShowBox(MessageBoxRecord& box);

// -------------------------------------------------------------- file chooser
// The common file-open dialog with multiple selection. On a terminal the
// user types one path per line and ends the choice with an empty line (an
// empty first line cancels). Otherwise scripted answers are taken, first
// those of SetFileChooserAnswers, then the lines of ORVANE_FILE_CHOOSER, one
// answer a line (an empty line cancels); one answer names several files
// separated by kChosenPathSeparator, a character no Windows file name may
// hold, and blanks belong to the paths. The chosen paths in order, or
// nothing when the user cancels.
constexpr char kChosenPathSeparator = '|';
std::optional<std::vector<std::string>> ChooseFilesToOpen(const std::string& title,
                                                          const std::string& filter);
void SetFileChooserAnswers(std::vector<std::optional<std::string>> answers);
// The paths of one scripted answer (empty pieces dropped); nothing when it
// holds none.
std::optional<std::vector<std::string>> SplitChosenPaths(std::string_view answer);
// The paths typed one per line up to an empty line or the end of input;
// nothing when there are none.
std::optional<std::vector<std::string>> ReadChosenPaths(std::istream& in);

// ------------------------------------------------------------- message pump
// Lets window messages run for n milliseconds: until n ms have passed since the
// start, take at most one waiting message of the thread, translate and
// dispatch it, then sleep 1 millisecond.
void LetMessagesRun(DWORD milliseconds);

// ---------------------------------------------------------- language strings
constexpr LANGID kLangEnglish = 1033;
constexpr LANGID kLangGerman = 1031;
constexpr LANGID kLangFrench = 1036;

struct LanguageString {
    LANGID language;
    UINT id;
    const char* utf8;  // the text, UTF-8 in the source
};
// A component's string tables compiled into it; the first language listed for
// an id is its default.
struct StringTable {
    const LanguageString* entries;
    std::size_t count;
};
// "ovclient.ini" [Options] "Language": "English" 1033, "German" 1031,
// "French" 1036, anything else 1033; case-insensitive; default "English".
LANGID UserInterfaceLanguage();
LANGID LanguageFromName(std::string_view name);
// Looks the id up in the language's table, else the default table; writes at
// most size - 1 bytes in the system code page and terminates. Returns the
// length written (0 when the id is in no table).
int LoadLanguageString(const StringTable& table, LANGID language, UINT id, char* buffer,
                       int size);

}  // namespace ov
