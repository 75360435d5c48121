// The prefix, its layout and the mapping of Windows paths onto it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "internal.h"
#include "ovplatform/paths.h"
#include "ovplatform/platform.h"

namespace ov {
namespace {

// gPrefixMutex guards both gPrefix and gPrefixSet. Once gPrefixSet is true, Prefix hands out
// gPrefix as it stands and no longer reads the environment.
std::mutex gPrefixMutex;
std::filesystem::path gPrefix;
bool gPrefixSet = false;

// The environment is tried in a fixed order. ORVANE_PREFIX is taken as given when it is non-empty,
// even if relative. XDG_DATA_HOME counts only when it is absolute, and gets "orvane" appended.
// Otherwise HOME/.local/share/orvane is used, with /tmp in place of an unset or empty HOME.
// Example: only HOME=/home/u set gives /home/u/.local/share/orvane.
std::filesystem::path DefaultPrefix() {
    if (const char* explicitPrefix = std::getenv("ORVANE_PREFIX");
        explicitPrefix != nullptr && *explicitPrefix != '\0') {
        return explicitPrefix;
    }
    if (const char* dataHome = std::getenv("XDG_DATA_HOME"); dataHome != nullptr && *dataHome == '/') {
        return std::filesystem::path(dataHome) / "orvane";
    }
    const char* home = std::getenv("HOME");
    std::filesystem::path base = (home != nullptr && *home != '\0') ? home : "/tmp";
    return base / ".local" / "share" / "orvane";
}

// Parents are created before their children. The windows tree gets 0755 so it can be read; temp,
// registry, mapi and run get 0700, so they stay private to the owning user.
void CreateLayout(const std::filesystem::path& prefix) {
    // Failures here surface later as the failing call's own error, so they are
    // not reported separately.
    detail::EnsureDirectory(prefix, 0755);
    detail::EnsureDirectory(prefix / "drive_c", 0755);
    detail::EnsureDirectory(prefix / "drive_c" / "windows", 0755);
    detail::EnsureDirectory(prefix / "drive_c" / "windows" / "system32", 0755);
    detail::EnsureDirectory(prefix / "drive_c" / "windows" / "temp", 0700);
    detail::EnsureDirectory(prefix / "registry", 0700);
    detail::EnsureDirectory(prefix / "mapi", 0700);
    detail::EnsureDirectory(prefix / "run", 0700);
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// The lock is held through CreateLayout, so a second thread calling at the same time waits until
// the directories exist. Example: ORVANE_PREFIX=rel/./p with the working directory /w becomes
// /w/rel/p.
const std::filesystem::path& Prefix() {
    std::lock_guard lock(gPrefixMutex);
    if (!gPrefixSet) {
        // Absolute, so that paths handed to other processes mean the same there.
        std::error_code ec;
        gPrefix = std::filesystem::absolute(DefaultPrefix(), ec).lexically_normal();
        gPrefixSet = true;
        CreateLayout(gPrefix);
    }
    return gPrefix;
}

// The path is stored as given, neither made absolute nor normalised. It replaces any earlier
// prefix, so every directory derived later follows it.
void SetPrefixForTesting(const std::filesystem::path& prefix) {
    std::lock_guard lock(gPrefixMutex);
    gPrefix = prefix;
    gPrefixSet = true;
    CreateLayout(gPrefix);
}

// Each call recomputes from Prefix(), so these paths follow a prefix set for testing.
std::filesystem::path WindowsDirectory() { return Prefix() / "drive_c" / "windows"; }
std::filesystem::path SystemDirectory() { return WindowsDirectory() / "system32"; }
std::filesystem::path TempDirectory() { return WindowsDirectory() / "temp"; }
std::filesystem::path RegistryDirectory() { return Prefix() / "registry"; }
std::filesystem::path MapiDirectory() { return Prefix() / "mapi"; }
std::filesystem::path RunDirectory() { return Prefix() / "run"; }

// An empty path means /proc/self/exe could not be read. ProgramDirectory then yields an empty path
// too, and GetModuleFileNameA treats it as failure.
std::filesystem::path ProgramPath() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::filesystem::path ProgramDirectory() { return ProgramPath().parent_path(); }

// Any drive letter, not only C, lands in drive_c. Examples: "D:\x\y" gives "<prefix>/drive_c/x/y",
// "C:foo" gives "<prefix>/drive_c/foo" with the slash inserted, and "C:" gives "<prefix>/drive_c".
// A path with no drive only has its backslashes turned into slashes, so "\tmp\a" gives "/tmp/a".
// Letter case is not resolved here.
std::string MapPath(std::string_view path) {
    std::string mapped;
    std::string_view rest = path;
    const bool hasDrive = path.size() >= 2 && path[1] == ':' &&
                          ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    if (hasDrive) {
        mapped = (Prefix() / "drive_c").string();
        rest = path.substr(2);
        if (!rest.empty() && !IsSeparator(rest.front())) {
            mapped += '/';
        }
    }
    mapped.reserve(mapped.size() + rest.size());
    for (char c : rest) {
        mapped += (c == '\\') ? '/' : c;
    }
    return mapped;
}

// The prefix test is an exact byte comparison against the normalised drive_c path, so other
// spellings come back unchanged. Example: "<prefix>/drive_c/windows/temp" gives "C:\windows\temp",
// and drive_c itself gives "C:\".
std::string WindowsPath(std::string_view path) {
    const std::string drive = (Prefix() / "drive_c").string();
    if (path.size() < drive.size() || path.substr(0, drive.size()) != drive) return std::string(path);
    std::string_view rest = path.substr(drive.size());
    if (!rest.empty() && rest.front() != '/') return std::string(path);  // drive_cx/... is not the drive
    std::string windows = "C:";
    if (rest.empty()) rest = "/";
    for (char c : rest) windows += c == '/' ? '\\' : c;
    return windows;
}

// A path too long for sun_path is reached through an O_PATH descriptor of its directory, as
// /proc/self/fd/N/name. That form works only while the descriptor stays open, so result keeps it
// until destruction. A descriptor from an earlier call is closed first. The length includes the
// terminating NUL.
bool MakeUnixSocketAddress(const std::filesystem::path& path, UnixSocketAddress& result) {
    result.storage = sockaddr_un{};
    result.storage.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof result.storage.sun_path) {
        if (result.directory >= 0) ::close(result.directory);
        result.directory = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (result.directory < 0) return false;
        text = "/proc/self/fd/" + std::to_string(result.directory) + "/" + path.filename().string();
        if (text.size() >= sizeof result.storage.sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    std::memcpy(result.storage.sun_path, text.c_str(), text.size() + 1);
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return true;
}

UnixSocketAddress::~UnixSocketAddress() {
    if (directory >= 0) ::close(directory);
}

// Both separators count. "a\b/c" gives "c" here and "a\b" from DirName. With no separator,
// BaseName returns the whole text and DirName an empty view.
std::string_view BaseName(std::string_view path) {
    auto pos = path.find_last_of("\\/");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

std::string_view DirName(std::string_view path) {
    auto pos = path.find_last_of("\\/");
    return pos == std::string_view::npos ? std::string_view() : path.substr(0, pos);
}

// Only ASCII A–Z are folded; every other byte, including UTF-8 letters, must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::filesystem::path FindFileNoCase(const std::filesystem::path& path) {
    return detail::ResolveNoCase(path);
}

}  // namespace ov

namespace {

// Copies text into a caller's buffer the way the directory calls do.
template <typename Char>
DWORD CopyDirectory(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
    // The convention of the Windows directory calls applies. With a null or short buffer nothing
    // is written and the size needed, terminator included, is returned. On success the length
    // without the terminator comes back. Example: for 20 characters, size 20 returns 21 and size
    // 21 returns 20.
    if (buffer == nullptr || size < text.size() + 1) {
        return static_cast<DWORD>(text.size() + 1);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = Char(0);
    return static_cast<DWORD>(text.size());
}

std::string AnsiPath(const std::filesystem::path& path) { return ov::Utf8ToAnsi(path.string()); }

}  // namespace

extern "C" {

UINT GetWindowsDirectoryA(char* buffer, UINT size) {
    return ov::detail::NoThrow<UINT>(0, [&]() -> UINT {
        return CopyDirectory(AnsiPath(ov::WindowsDirectory()), buffer, size);
    });
}

UINT GetSystemDirectoryA(char* buffer, UINT size) {
    return ov::detail::NoThrow<UINT>(0, [&]() -> UINT {
        return CopyDirectory(AnsiPath(ov::SystemDirectory()), buffer, size);
    });
}

// The trailing slash lets callers append a file name directly.
DWORD GetTempPathA(DWORD size, char* buffer) {
    return ov::detail::NoThrow<DWORD>(0, [&]() -> DWORD {
        return CopyDirectory(AnsiPath(ov::TempDirectory()) + "/", buffer, size);
    });
}

// The wide forms convert the UTF-8 path straight to UTF-16 instead of going through the ANSI page.
UINT GetWindowsDirectoryW(WCHAR* buffer, UINT size) {
    return ov::detail::NoThrow<UINT>(0, [&]() -> UINT {
        return CopyDirectory(ov::Utf8ToUtf16(ov::WindowsDirectory().string()), buffer, size);
    });
}

DWORD GetTempPathW(DWORD size, WCHAR* buffer) {
    return ov::detail::NoThrow<DWORD>(0, [&]() -> DWORD {
        return CopyDirectory(ov::Utf8ToUtf16(ov::TempDirectory().string() + "/"), buffer, size);
    });
}

// A null module means the running program; any other handle is looked up as a loaded module. The
// path is converted to ANSI before it is measured, so size counts ANSI bytes. Example: a 30-byte
// path with size 10 writes 9 bytes and a NUL, then returns 10.
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
    return ov::detail::NoThrow<DWORD>(0, [&]() -> DWORD {
        std::string path =
            module == nullptr ? ov::ProgramPath().string() : ov::detail::LoadedModulePath(module);
        if (path.empty()) {
            SetLastError(module == nullptr ? ERROR_GEN_FAILURE : ERROR_INVALID_HANDLE);
            return 0;
        }
        path = ov::Utf8ToAnsi(path);
        if (buffer == nullptr || size == 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        if (path.size() + 1 > size) {
            // As Windows does: truncated and terminated, and the full size returned
            // so the caller can tell.
            std::memcpy(buffer, path.data(), size - 1);
            buffer[size - 1] = '\0';
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return size;
        }
        std::memcpy(buffer, path.data(), path.size());
        buffer[path.size()] = '\0';
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(path.size());
    });
}

}  // extern "C"
