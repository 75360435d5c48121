// Copying, moving and deleting files, folders and the current directory.
//
// The one idea: a library some process has loaded is in use. The loader keeps
// a shared flock on the library's file while it is loaded (library.cpp); a
// file whose exclusive flock cannot be had at once is therefore loaded
// somewhere, and copying over it or deleting it is refused as Windows refuses
// it for a mapped image, because overwriting a mapped library in place brings
// down the process that runs it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "internal.h"
#include "ovplatform/platform.h"

namespace ov::detail {

// Maps an errno value to the Win32 code the exported functions pass to SetLastError; any value not
// listed, EXDEV for one, becomes ERROR_GEN_FAILURE.
DWORD ErrnoToWin32(int error) {
    switch (error) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
        case ENAMETOOLONG:
        case ELOOP: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ENOTEMPTY: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
        default: return ERROR_GEN_FAILURE;
    }
}

bool FileHeldLoaded(const std::filesystem::path& path) {
    // O_NOFOLLOW judges a symlink as itself and O_NONBLOCK keeps the open from waiting on a FIFO;
    // a path that cannot be opened, missing or unreadable, counts as not loaded.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        return false;
    }
    // A granted exclusive lock means no process holds the shared one, so it is dropped at once.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd.get(), LOCK_UN);
        return false;
    }
    // Only EWOULDBLOCK means another holder; any other flock failure counts as not loaded.
    return errno == EWOULDBLOCK;
}

}  // namespace ov::detail

namespace {

using ov::detail::ErrnoToWin32;
using ov::UniqueFd;

// A Windows or POSIX path through the prefix; an existing entry is found
// under any spelling of its final name.
std::filesystem::path Resolve(const char* path) {
    return ov::detail::ResolveEveryNoCase(ov::MapPath(ov::AnsiToUtf8(path)));
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL FailErrno() { return Fail(ErrnoToWin32(errno)); }

// Copies from the current position of from to end of file in 64 KiB reads, retrying EINTR; on
// false, errno still holds the failing call's code.
bool CopyContent(int from, int to) {
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) return true;
        if (!ov::detail::WriteAll(to, std::string_view(buffer, static_cast<std::size_t>(got)))) {
            return false;
        }
    }
}

// "\\" and "C:" as the current drive understands them; nothing for other paths.
std::optional<std::filesystem::path> DriveRelative(std::string_view path) {
    const std::filesystem::path driveRoot = ov::Prefix() / "drive_c";
    std::error_code ec;
    const std::filesystem::path current = std::filesystem::current_path(ec);
    const std::string rootText = driveRoot.string();
    const std::string currentText = ec ? std::string() : current.string();
    // On drive C means the current directory is the drive root or below it; the '/' test keeps a
    // sibling such as drive_cx out, and a failed current_path counts as off the drive.
    const bool onDriveC = !currentText.empty() && currentText.compare(0, rootText.size(), rootText) == 0 &&
                          (currentText.size() == rootText.size() || currentText[rootText.size()] == '/');
    // With the root at /p/drive_c, "\\" from /p/drive_c/win gives /p/drive_c, and from /home gives
    // "/".
    if (path == "\\" || path == "/") {
        return onDriveC ? driveRoot : std::filesystem::path("/");
    }
    // Any letter with a colon qualifies, since | 0x20 folds A–Z to lowercase: on the drive the
    // directory stays, off it the drive root is chosen.
    if (path.size() == 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) {
        return onDriveC ? current : driveRoot;
    }
    return std::nullopt;
}

}  // namespace

extern "C" {

BOOL CopyFileA(const char* existingFile, const char* newFile, BOOL failIfExists) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (existingFile == nullptr || newFile == nullptr || *existingFile == '\0' || *newFile == '\0') {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        const std::filesystem::path source = Resolve(existingFile);
        const std::filesystem::path target = Resolve(newFile);
        // fstat on the opened descriptor ties the type check and the device/inode pair to the file
        // actually read.
        UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!from.valid()) return FailErrno();
        struct stat sourceInfo {};
        if (::fstat(from.get(), &sourceInfo) != 0) return FailErrno();
        if (!S_ISREG(sourceInfo.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        struct stat targetInfo {};
        // lstat judges a symlink at the target as itself; ENOENT just means there is nothing to
        // replace.
        if (::lstat(target.c_str(), &targetInfo) == 0) {
            if (failIfExists) return Fail(ERROR_FILE_EXISTS);
            if (S_ISDIR(targetInfo.st_mode)) return Fail(ERROR_ACCESS_DENIED);
            // Device and inode catch one file reached under two spellings, which comparing paths
            // would miss.
            if (targetInfo.st_dev == sourceInfo.st_dev && targetInfo.st_ino == sourceInfo.st_ino) {
                return Fail(ERROR_SHARING_VIOLATION);  // a file copied onto itself
            }
            if (ov::detail::FileHeldLoaded(target)) return Fail(ERROR_SHARING_VIOLATION);
        } else if (errno != ENOENT) {
            return FailErrno();
        }
        // The copy goes to a hidden temporary beside the target, .name.XXXXXX, so the rename stays
        // on one file system and swaps in the complete file in one step.
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        UniqueFd to(::mkostemp(pattern.data(), O_CLOEXEC));
        // mkostemp's ENOENT means the target's folder is missing, reported as a path error.
        if (!to.valid()) return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
        // Only permission bits carry over; setuid, setgid and sticky bits are dropped.
        bool ok = CopyContent(from.get(), to.get()) && ::fchmod(to.get(), sourceInfo.st_mode & 0777) == 0;
        // Saved before the close, which could overwrite it; if the copy succeeded, rename's errno
        // replaces it below.
        int error = errno;
        to.reset();
        if (ok && ::rename(pattern.c_str(), target.c_str()) == 0) {
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        if (ok) error = errno;
        ::unlink(pattern.c_str());
        return Fail(ErrnoToWin32(error));
    });
}

BOOL MoveFileA(const char* existingFile, const char* newFile) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (existingFile == nullptr || newFile == nullptr || *existingFile == '\0' || *newFile == '\0') {
            return Fail(ERROR_INVALID_PARAMETER);
        }
        const std::filesystem::path source = Resolve(existingFile);
        const std::filesystem::path target = Resolve(newFile);
        struct stat info {};
        // A missing source is reported before any rename is tried.
        if (::lstat(source.c_str(), &info) != 0) return FailErrno();
        // renameat2 refuses an existing target without a window between test
        // and rename.
        if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            // An existing target arrives as EEXIST, so ERROR_ALREADY_EXISTS; a move between file
            // systems fails with EXDEV.
            return FailErrno();
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

BOOL DeleteFileA(const char* fileName) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (fileName == nullptr || *fileName == '\0') return Fail(ERROR_INVALID_PARAMETER);
        const std::filesystem::path path = Resolve(fileName);
        struct stat info {};
        // lstat makes a symlink be removed itself, leaving its target alone.
        if (::lstat(path.c_str(), &info) != 0) return FailErrno();
        if (S_ISDIR(info.st_mode)) return Fail(ERROR_ACCESS_DENIED);
        // Only regular files get the loaded-library probe.
        if (S_ISREG(info.st_mode) && ov::detail::FileHeldLoaded(path)) return Fail(ERROR_ACCESS_DENIED);
        if (::unlink(path.c_str()) != 0) return FailErrno();
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

BOOL CreateDirectoryA(const char* path, void*) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (path == nullptr || *path == '\0') return Fail(ERROR_INVALID_PARAMETER);
        // Not case-resolved, so the directory takes the spelling given; the second argument is
        // ignored.
        const std::string mapped = ov::MapPath(ov::AnsiToUtf8(path));
        // 0755 is further cut by the umask; a missing parent gives ERROR_PATH_NOT_FOUND.
        if (::mkdir(mapped.c_str(), 0755) != 0) {
            return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

BOOL RemoveDirectoryA(const char* path) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (path == nullptr || *path == '\0') return Fail(ERROR_INVALID_PARAMETER);
        const std::filesystem::path resolved = Resolve(path);
        if (::rmdir(resolved.c_str()) != 0) {
            // rmdir may report a non-empty directory as ENOTEMPTY or EEXIST, so both map to
            // ERROR_DIR_NOT_EMPTY.
            return Fail(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(errno));
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

DWORD GetFileAttributesA(const char* fileName) {
    return ov::detail::NoThrow<DWORD>(INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
        if (fileName == nullptr || *fileName == '\0') {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_FILE_ATTRIBUTES;
        }
        struct stat info {};
        if (::stat(Resolve(fileName).c_str(), &info) != 0) {
            SetLastError(ErrnoToWin32(errno));
            return INVALID_FILE_ATTRIBUTES;
        }
        // stat follows symlinks; only these two values are returned, and success leaves the last
        // error unchanged.
        return S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    });
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
    return ov::detail::NoThrow<DWORD>(0, [&]() -> DWORD {
        std::error_code ec;
        const std::filesystem::path current = std::filesystem::current_path(ec);
        if (ec) {
            SetLastError(ErrnoToWin32(ec.value()));
            return 0;
        }
        const std::string text = ov::Utf8ToAnsi(current.string());
        // When the buffer is null or too small, the needed size including the terminator comes
        // back. For /p/drive_c (10 characters) size 10 returns 11 and copies nothing; size 11
        // copies 11 bytes and returns 10.
        if (buffer == nullptr || size < text.size() + 1) {
            return static_cast<DWORD>(text.size() + 1);
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<DWORD>(text.size());
    });
}

BOOL SetCurrentDirectoryA(const char* path) {
    return ov::detail::NoThrow<BOOL>(FALSE, [&]() -> BOOL {
        if (path == nullptr || *path == '\0') return Fail(ERROR_INVALID_PARAMETER);
        const std::string utf8 = ov::AnsiToUtf8(path);
        std::filesystem::path target;
        // "\\", "/" and bare drive letters go through DriveRelative; all else is mapped and
        // case-resolved.
        if (auto special = DriveRelative(utf8)) {
            target = *special;
        } else {
            target = ov::detail::ResolveEveryNoCase(ov::MapPath(utf8));
        }
        if (::chdir(target.c_str()) != 0) {
            // A missing target gives ERROR_FILE_NOT_FOUND here, not the path error
            // CreateDirectoryA uses.
            return Fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno));
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    });
}

}  // extern "C"
