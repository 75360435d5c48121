// Command lines with the Windows rules, child processes and ShellExecuteA.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "internal.h"
#include "ovplatform/platform.h"

// Children get this process's current environment through environ.
extern char** environ;

namespace ov {

// Only space and tab separate words, and blanks at the end add no empty word. An empty or
// all-blank line yields no words. Backslashes are kept as they are read, and a quote then takes
// back half of them. Example: a, three backslashes, quote, b gives a\"b. Another example: "a""b"
// gives a"b, because the quote right after a closing one is literal.
std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> arguments;
    std::size_t i = 0;
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < line.size() && isBlank(line[i])) {
        ++i;
    }
    if (i == line.size()) {
        return arguments;
    }
    std::string current;
    // quotes counts quote characters in the current run. It returns to 0 when a run closes the
    // quoted part (count 2) or emits a literal quote (count 3).
    int quotes = 0;       // 1 while inside a quoted part
    std::size_t backslashes = 0;
    while (i < line.size()) {
        char c = line[i];
        if (isBlank(c) && quotes == 0) {
            arguments.push_back(std::move(current));
            current.clear();
            backslashes = 0;
            while (i < line.size() && isBlank(line[i])) {
                ++i;
            }
            if (i == line.size()) {
                return arguments;
            }
            continue;
        }
        if (c == '\\') {
            current += c;
            ++backslashes;
            ++i;
            continue;
        }
        if (c == '"') {
            if (backslashes % 2 == 0) {
                // 2n backslashes: n of them, and the quote acts.
                current.resize(current.size() - backslashes / 2);
                ++quotes;
            } else {
                // 2n+1: n of them and a literal quote.
                current.resize(current.size() - backslashes / 2 - 1);
                current += '"';
            }
            ++i;
            backslashes = 0;
            // Consecutive quotes: every third one is a literal quote.
            while (i < line.size() && line[i] == '"') {
                if (++quotes == 3) {
                    current += '"';
                    quotes = 0;
                }
                ++i;
            }
            if (quotes == 2) {
                quotes = 0;
            }
            continue;
        }
        current += c;
        backslashes = 0;
        ++i;
    }
    arguments.push_back(std::move(current));
    return arguments;
}

std::string QuoteArgument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        return std::string(argument);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

// Example: {"a b", "c"} gives "a b" c, which SplitCommandLine splits back into the same two words.
std::string JoinCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) {
            line += ' ';
        }
        line += QuoteArgument(argument);
    }
    return line;
}

// A path that does not exist but ends in ".exe" in any case is tried again without the suffix.
// That form is used only if it is an executable regular file. Otherwise the given path comes back
// unchanged, and the caller's exists check then fails on it.
std::string ResolveProgramPath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path found = FindFileNoCase(path);
    if (std::filesystem::exists(found, ec)) return found.string();
    if (path.size() > 4 && EqualsNoCase(std::string_view(path).substr(path.size() - 4), ".exe")) {
        std::filesystem::path bare = FindFileNoCase(path.substr(0, path.size() - 4));
        struct stat info {};
        if (::stat(bare.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(bare.c_str(), X_OK) == 0)
            return bare.string();
    }
    return path;
}

// A program named with a slash is resolved and spawned by path. A bare name is searched on PATH by
// posix_spawnp. posix_spawn returns its error rather than setting errno, so errno is set here
// before returning -1. The child stays unreaped until WaitProcess collects it.
long StartProcess(const std::string& given, const std::vector<std::string>& arguments) {
    const std::string program = given.find('/') != std::string::npos ? ResolveProgramPath(given) : given;
    std::vector<std::string> strings;
    strings.push_back(program);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    int error = program.find('/') != std::string::npos
                    ? ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                    : ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

// The child is polled without blocking, with the pause doubling from 100 µs up to a cap of 10 ms.
// nullopt means the timeout passed or waitpid failed with something other than EINTR, for example
// when pid is not an unreaped child. A zero timeout checks once.
std::optional<ProcessResult> WaitProcess(long pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (done == static_cast<pid_t>(pid)) {
            ProcessResult result;
            if (WIFEXITED(status)) {
                result.exitCode = WEXITSTATUS(status);
            } else if (WIFSIGNALED(status)) {
                result.signal = WTERMSIG(status);
            }
            return result;
        }
        if (done < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

}  // namespace ov

namespace {

// ShellExecuteA signals success by a value above 32; 42 is the success value used here, and the
// rest are failure codes.
constexpr std::uintptr_t kShellOk = 42;
constexpr std::uintptr_t kShellFileNotFound = 2;
constexpr std::uintptr_t kShellPathNotFound = 3;
constexpr std::uintptr_t kShellAccessDenied = 5;
constexpr std::uintptr_t kShellOutOfMemory = 8;
constexpr std::uintptr_t kShellNoAssociation = 31;

HINSTANCE ShellResult(std::uintptr_t code) { return reinterpret_cast<HINSTANCE>(code); }

// Any errno not listed is reported as file not found.
std::uintptr_t ErrnoToShell(int error) {
    switch (error) {
        case ENOENT: return kShellFileNotFound;
        case ENOTDIR: return kShellPathNotFound;
        case EACCES:
        case EPERM: return kShellAccessDenied;
        case ENOMEM: return kShellOutOfMemory;
        default: return kShellFileNotFound;
    }
}

// Starts a detached program: the child forks the real one and ends at once,
// so nothing is left to reap; a pipe closed on exec reports a failed exec.
std::uintptr_t Launch(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& directory) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : strings) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    // The pipe is close-on-exec, so a successful execve closes the grandchild's write end and the
    // parent reads 0 bytes. A failure instead writes the errno into the pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return kShellOutOfMemory;
    }
    // Failing to fork or to create the pipe both report the out-of-memory code.
    pid_t first = ::fork();
    if (first < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return kShellOutOfMemory;
    }
    // The intermediate child exits at once. The grandchild is then no longer this process's child,
    // so only the intermediate has to be reaped here.
    if (first == 0) {
        ::close(report[0]);
        // setsid gives the program its own session. A failed chdir is reported through the pipe
        // like a failed exec, and _exit skips this process's exit handlers in the copy.
        if (::fork() == 0) {
            ::setsid();
            if (!directory.empty() && ::chdir(directory.c_str()) != 0) {
                int error = errno;
                [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), environ);
            int error = errno;
            [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
            ::_exit(127);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent closed its write end just above, so only the grandchild still holds one. Without
    // that close, the read below could never see end of file.
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    // The read blocks until the grandchild execs, fails or exits. A full int is an errno, and
    // anything shorter counts as success.
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        return ErrnoToShell(error);
    }
    return kShellOk;
}

// access checks the real user's execute permission, and the S_ISREG test rules out directories.
bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file a program path names: mapped through the prefix, found under any
// letter case, and a name without extension that names nothing reaching the
// same name with ".exe", as Windows completes a program name.
std::string ResolveProgram(const std::string& utf8Path) {
    // The Windows path is mapped onto the prefix first, then matched under any letter case.
    const std::filesystem::path path = ov::detail::ResolveEveryNoCase(ov::MapPath(utf8Path));
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        return path.string();
    }
    // Example: "notepad" with no such file tries "notepad.exe". A name that already has an
    // extension is not completed.
    if (path.filename().extension().empty() && !path.filename().empty()) {
        auto withExe = ov::detail::ResolveEveryNoCase(path.string() + ".exe");
        if (std::filesystem::exists(withExe, ec)) {
            return withExe.string();
        }
    }
    // A command naming "X.exe" starts the program X when no such file exists.
    return ov::ResolveProgramPath(path.string());
}

// Replaces %1 and %L with the document in each word of the command; a word
// that is exactly %* becomes the parameters' words.
std::vector<std::string> ExpandCommand(const std::string& command, const std::string& document,
                                       const std::string& parameters) {
    // Words come from SplitCommandLine, which strips quotes, so a quoted "%1" becomes a bare %1
    // word. The document replaces it whole and is never split again. Example: viewer /open "%1"
    // with /p/a b.txt gives viewer, /open, /p/a b.txt. "%%" gives "%", and a lone or unknown "%x"
    // stays literal.
    std::vector<std::string> words;
    bool documentPlaced = false;
    for (const auto& word : ov::SplitCommandLine(command)) {
        if (word == "%*") {
            for (auto& parameter : ov::SplitCommandLine(parameters)) {
                words.push_back(std::move(parameter));
            }
            continue;
        }
        std::string expanded;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '%' && i + 1 < word.size()) {
                char next = word[i + 1];
                if (next == '1' || next == 'L' || next == 'l') {
                    expanded += document;
                    documentPlaced = true;
                    ++i;
                    continue;
                }
                if (next == '%') {
                    expanded += '%';
                    ++i;
                    continue;
                }
            }
            expanded += word[i];
        }
        words.push_back(std::move(expanded));
    }
    // With no %1 or %L anywhere, the document goes last. An empty command yields no words, which
    // the caller reports as no association.
    if (!documentPlaced && !words.empty()) {
        words.push_back(document);
    }
    return words;
}

}  // namespace

extern "C" {

HINSTANCE ShellExecuteA(HWND, const char* verb, const char* file, const char* parameters,
                        const char* directory, int) {
    // An exception inside reports 8, the out-of-memory code.
    return ov::detail::NoThrow<HINSTANCE>(reinterpret_cast<HINSTANCE>(std::uintptr_t{8}), [&]() -> HINSTANCE {
        if (file == nullptr || *file == '\0') {
            return ShellResult(kShellFileNotFound);
        }
        const std::string path = ResolveProgram(ov::AnsiToUtf8(file));
        const std::string params = parameters != nullptr ? ov::AnsiToUtf8(parameters) : std::string();
        // Unlike CreateProcessA, the working directory is mapped but not matched under any letter
        // case.
        const std::string workDirectory = directory != nullptr ? ov::MapPath(ov::AnsiToUtf8(directory)) : std::string();
        std::error_code ec;
        // A missing file whose parent exists, or which has no parent, is "file not found". A
        // missing parent makes it "path not found".
        if (!std::filesystem::exists(path, ec)) {
            auto parent = std::filesystem::path(path).parent_path();
            return ShellResult(parent.empty() || std::filesystem::is_directory(parent, ec)
                                   ? kShellFileNotFound
                                   : kShellPathNotFound);
        }
        const std::string verbName = (verb == nullptr || *verb == '\0') ? "open" : verb;
        // Only "open" on an executable launches it directly. Any other verb, even on an
        // executable, goes through the file-type association below.
        if (ov::EqualsNoCase(verbName, "open") && IsExecutableFile(path)) {
            return ShellResult(Launch(path, ov::SplitCommandLine(params), workDirectory));
        }
        // A document: the command of its extension's file type.
        const std::string name(ov::BaseName(path));
        // A name whose only dot is its first character, such as ".profile", counts as having no
        // extension.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) {
            return ShellResult(kShellNoAssociation);
        }
        std::string fileType;
        // The extension's default value names the file type, whose command is looked up next.
        // Example: ".txt" with value "txtfile" leads to txtfile\shell\open\command.
        if (ov::detail::ReadRegistryString(HKEY_CLASSES_ROOT, name.substr(dot), nullptr, fileType) !=
                ERROR_SUCCESS ||
            fileType.empty()) {
            return ShellResult(kShellNoAssociation);
        }
        std::string command;
        if (ov::detail::ReadRegistryString(HKEY_CLASSES_ROOT, fileType + "\\shell\\" + verbName + "\\command",
                                           nullptr, command) != ERROR_SUCCESS ||
            command.empty()) {
            return ShellResult(kShellNoAssociation);
        }
        auto words = ExpandCommand(command, path, params);
        if (words.empty()) {
            return ShellResult(kShellNoAssociation);
        }
        // The command's program is mapped through the prefix. When it has a slash it may also lose
        // a missing ".exe" through ResolveProgramPath.
        std::string program = ov::MapPath(words.front());
        if (program.find('/') != std::string::npos) program = ov::ResolveProgramPath(program);
        if (program.find('/') == std::string::npos) {
            // A bare program name is looked up on the search path.
            const char* searchPath = std::getenv("PATH");
            // An unset PATH falls back to /usr/bin and /bin. A name found on none of the entries
            // stays bare, and Launch then reports file not found.
            std::string_view entries = searchPath != nullptr ? searchPath : "/usr/bin:/bin";
            while (!entries.empty()) {
                auto colon = entries.find(':');
                std::string candidate = std::string(entries.substr(0, colon)) + "/" + program;
                if (IsExecutableFile(candidate)) {
                    program = candidate;
                    break;
                }
                entries.remove_prefix(colon == std::string_view::npos ? entries.size() : colon + 1);
            }
        }
        // The program word is dropped because Launch puts the resolved program in argv[0] itself.
        words.erase(words.begin());
        return ShellResult(Launch(program, words, workDirectory));
    });
}

}  // extern "C"

// ------------------------------------------------------------ CreateProcessA
// A started process is a direct child; its handles (process and thread name
// the same record) let the starter wait for it and read its exit code. When
// the last handle closes before the child has ended, a detached thread reaps
// it later, so no zombie outlives it.
namespace {

// One record is shared by the process and thread handles of a child. exitCode stays STILL_ACTIVE
// until the child is reaped. handles counts the open handle values. Every field is read and
// written under gProcessMutex.
struct ProcessRecord {
    pid_t pid = -1;
    bool reaped = false;
    DWORD exitCode = STILL_ACTIVE;
    int handles = 0;
};

std::mutex gProcessMutex;
std::map<std::uintptr_t, std::shared_ptr<ProcessRecord>> gProcessHandles;
// Process handles step by one from their own start value, apart from the mutex handles.
// CloseHandle and WaitForSingleObject can then try the mutex table first and this one second.
std::uintptr_t gNextProcessHandle = 0x40000000;

std::shared_ptr<ProcessRecord> ProcessOf(HANDLE handle) {
    std::lock_guard lock(gProcessMutex);
    auto it = gProcessHandles.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == gProcessHandles.end() ? nullptr : it->second;
}

HANDLE AddProcessHandle(const std::shared_ptr<ProcessRecord>& record) {
    std::lock_guard lock(gProcessMutex);
    const std::uintptr_t value = gNextProcessHandle++;
    gProcessHandles[value] = record;
    ++record->handles;
    return reinterpret_cast<HANDLE>(value);
}

// Collects the child's end without blocking; true once it has ended.
bool TryReap(ProcessRecord& record) {
    // Once reaped, a record never calls waitpid again, since the system may reuse the pid. The
    // caller holds gProcessMutex.
    if (record.reaped) return true;
    int status = 0;
    pid_t done = ::waitpid(record.pid, &status, WNOHANG);
    if (done != record.pid) return false;
    record.reaped = true;
    // A signal gives 128 plus its number; for example, signal 9 gives 137.
    record.exitCode = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                                        : static_cast<DWORD>(128 + WTERMSIG(status));
    return true;
}

}  // namespace

namespace ov::detail {

// false means the value is not a process handle, and CloseHandle then reports an invalid handle.
// Closing one of two handles only drops the count.
bool CloseProcessHandle(HANDLE handle) {
    std::shared_ptr<ProcessRecord> record;
    {
        std::lock_guard lock(gProcessMutex);
        auto it = gProcessHandles.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == gProcessHandles.end()) return false;
        record = std::move(it->second);
        gProcessHandles.erase(it);
        // While handles remain, or once the child has ended, nothing more is needed.
        if (--record->handles > 0 || TryReap(*record)) return true;
    }
    const pid_t pid = record->pid;
    // The last handle is gone while the child still runs. A detached thread blocks in waitpid so
    // the ended child is collected, and its exit code is not kept.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

// nullopt means the handle is not a process handle. The lock is held only around each reap
// attempt, so other calls proceed while this one sleeps. The pause doubles from 100 µs up to 10
// ms, and a zero timeout checks once.
std::optional<DWORD> WaitProcessHandle(HANDLE handle, DWORD milliseconds) {
    auto record = ProcessOf(handle);
    if (!record) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        {
            std::lock_guard lock(gProcessMutex);
            if (TryReap(*record)) return WAIT_OBJECT_0;
        }
        if (milliseconds != INFINITE &&
            std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(milliseconds)) {
            return WAIT_TIMEOUT;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
    }
}

}  // namespace ov::detail

extern "C" {

// A non-empty applicationName wins over the first word of the command line. The command line's
// words become argv unchanged, so argv[0] is the first word as typed, not the resolved path.
BOOL CreateProcessA(const char* applicationName, char* commandLine, void*, void*, BOOL, DWORD, void*,
                    const char* currentDirectory, STARTUPINFOA*,
                    PROCESS_INFORMATION* processInformation) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        std::vector<std::string> words =
            ov::SplitCommandLine(ov::AnsiToUtf8(commandLine != nullptr ? commandLine : ""));
        std::string program;
        if (applicationName != nullptr && *applicationName != '\0') {
            program = ov::AnsiToUtf8(applicationName);
        } else if (!words.empty()) {
            program = words.front();
        }
        if (program.empty() || processInformation == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const std::string path = ResolveProgram(program);
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            // A missing program whose parent directory exists maps from ENOENT; otherwise it maps
            // from ENOTDIR.
            SetLastError(ov::detail::ErrnoToWin32(
                std::filesystem::is_directory(std::filesystem::path(path).parent_path(), ec) ? ENOENT : ENOTDIR));
            return FALSE;
        }
        if (!IsExecutableFile(path)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        std::string directory;
        if (currentDirectory != nullptr && *currentDirectory != '\0') {
            // The working directory is mapped, matched under any letter case and must be a
            // directory. The child changes into it before exec.
            directory = ov::detail::ResolveEveryNoCase(ov::MapPath(ov::AnsiToUtf8(currentDirectory))).string();
            if (!std::filesystem::is_directory(directory, ec)) {
                SetLastError(ERROR_PATH_NOT_FOUND);
                return FALSE;
            }
        }
        // The child sees the program as it was named, then the arguments.
        if (words.empty()) words.push_back(program);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // posix_spawn_file_actions_addchdir_np is a glibc extension.
        if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
        pid_t pid = -1;
        int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            SetLastError(ov::detail::ErrnoToWin32(error));
            return FALSE;
        }
        // Both handles name one record, so handles starts at 2, and reaping moves to a detached
        // thread only after both are closed. The thread id repeats the pid, as there is no
        // separate thread id.
        auto record = std::make_shared<ProcessRecord>();
        record->pid = pid;
        processInformation->hProcess = AddProcessHandle(record);
        processInformation->hThread = AddProcessHandle(record);
        processInformation->dwProcessId = static_cast<DWORD>(pid);
        processInformation->dwThreadId = static_cast<DWORD>(pid);
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

// The check never blocks. The code reads STILL_ACTIVE until a reap succeeds. A null exitCode
// pointer is reported as an invalid handle.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        auto record = ProcessOf(process);
        if (!record || exitCode == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        std::lock_guard lock(gProcessMutex);
        TryReap(*record);
        *exitCode = record->exitCode;
        return TRUE;
    });
}

}  // extern "C"
