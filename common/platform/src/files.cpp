// Files: exclusive creation, locks, bounded reads, atomic replacement and the
// temporary-name rule.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "internal.h"
#include "ovplatform/internal/temp_name.h"
#include "ovplatform/platform.h"

namespace ov {

UniqueFd::~UniqueFd() { reset(); }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // The self check keeps a self-move from closing the descriptor it would then keep.
        reset(other.release());
    }
    return *this;
}

// Only a non-negative descriptor is closed, so reset(-1) on an empty holder does nothing.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

// Returns 0 or an errno value; ENODATA means the source ended before count bytes. A negative
// toOffset writes at, and advances, to's own position; otherwise that position is untouched.
int CopyFileBytes(int from, std::uint64_t fromOffset, int to, std::int64_t toOffset, std::uint64_t count) {
    auto in = static_cast<off_t>(fromOffset);
    off_t outAt = toOffset >= 0 ? static_cast<off_t>(toOffset) : 0;
    off_t* out = toOffset >= 0 ? &outAt : nullptr;
    // In the kernel first; file systems that cannot (or descriptors that
    // are not plain files) fall back to a bounded buffer.
    while (count > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 30));
        ssize_t moved = ::copy_file_range(from, &in, to, out, step, 0);
        if (moved > 0) {
            count -= static_cast<std::uint64_t>(moved);
            continue;
        }
        if (moved == 0) return ENODATA;
        if (errno == EINTR) continue;
        // These errors mean the kernel cannot copy between these descriptors, so the loop falls
        // back; the kernel already advanced in and outAt past what it copied, so the fallback
        // resumes there.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
            return errno;
        break;
    }
    // Sized to what is left, at most 1 MiB: 300 bytes left allocates 300.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 20)));
    while (count > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size()));
        ssize_t got = ::pread(from, buffer.data(), want, in);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return ENODATA;
        for (std::size_t done = 0; done < static_cast<std::size_t>(got);) {
            const std::size_t left = static_cast<std::size_t>(got) - done;
            ssize_t put = out != nullptr ? ::pwrite(to, buffer.data() + done, left, outAt)
                                         : ::write(to, buffer.data() + done, left);
            if (put < 0 && errno == EINTR) continue;
            // A write that stores nothing would repeat forever, so it ends as EIO.
            if (put <= 0) return put < 0 ? errno : EIO;
            done += static_cast<std::size_t>(put);
            outAt += put;
        }
        in += got;
        count -= static_cast<std::uint64_t>(got);
    }
    return 0;
}

}  // namespace ov

namespace ov::detail {

UniqueFd OpenLockFile(const std::filesystem::path& path) {
    // Absent files are created owner-only (0600); O_NOFOLLOW makes a symlink at the path fail.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return fd;
    }
    struct stat info {};
    // Anything but a regular file, such as a FIFO, gives an empty descriptor with errno EINVAL.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    return fd;
}

FileLock::FileLock(const std::filesystem::path& lockPath, Mode mode) : fd_(OpenLockFile(lockPath)) {
    if (!fd_.valid()) {
        return;
    }
    int operation = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
    // Waits until granted and restarts after a signal; locked_ is set only on success, and the
    // lock lasts while fd_ keeps the file open.
    while (::flock(fd_.get(), operation) != 0) {
        if (errno != EINTR) {
            return;
        }
    }
    locked_ = true;
}

ReadResult ReadFileBounded(const std::filesystem::path& path, std::size_t maxBytes) {
    ReadResult result;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // missing is set only for ENOENT; other failures, non-regular files and read errors return
        // before content is set.
        result.missing = errno == ENOENT;
        return result;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return result;
    }
    if (static_cast<unsigned long long>(info.st_size) > maxBytes) {
        result.tooLarge = true;
        return result;
    }
    std::string content;
    content.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    for (;;) {
        if (done == content.size()) {
            // The file may have grown since fstat; never read past the bound.
            if (content.size() >= maxBytes) {
                char probe = 0;
                ssize_t extra = ::read(fd.get(), &probe, 1);
                if (extra > 0) {
                    result.tooLarge = true;
                    return result;
                }
                break;
            }
            content.resize(std::min(maxBytes, content.size() + 4096));
        }
        ssize_t got = ::read(fd.get(), content.data() + done, content.size() - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return result;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    // Trims to what arrived, which covers a file that shrank after fstat.
    content.resize(done);
    result.content = std::move(content);
    return result;
}

// write may store only part, so the rest is retried; EINTR restarts, and on false errno is the
// failing write's.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool ReplaceFileAtomically(const std::filesystem::path& path, std::string_view content,
                           unsigned mode) {
    // Same directory as the target so the rename replaces it atomically on one file system.
    std::string pattern =
        (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    // fchmod sets mode exactly, past the umask; fsync puts the data on disk before the rename
    // publishes it.
    bool ok = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    // Saved before the close; rename's errno replaces it when writing succeeded, and unlink cannot
    // disturb what the caller sees.
    int savedErrno = errno;
    fd.reset();
    if (ok && ::rename(pattern.c_str(), path.c_str()) == 0) {
        return true;
    }
    if (ok) {
        savedErrno = errno;
    }
    ::unlink(pattern.c_str());
    errno = savedErrno;
    return false;
}

std::string ToLowerAscii(std::string_view text) {
    // Only ASCII A–Z change; other bytes, UTF-8 sequences included, pass unchanged.
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

std::filesystem::path ResolveNoCase(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status lets a dangling symlink count as present.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return path;
    }
    // Only the final component is matched; the parent must already be spelled as on disk.
    const std::string wanted = path.filename().string();
    std::filesystem::path directory = path.parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    std::filesystem::directory_iterator it(directory, ec);
    if (ec) {
        return path;
    }
    // The first match in directory order wins, which is unspecified when several names differ only
    // in case.
    for (const auto& entry : it) {
        if (EqualsNoCase(entry.path().filename().string(), wanted)) {
            return path.parent_path() / entry.path().filename();
        }
    }
    return path;
}

std::filesystem::path ResolveEveryNoCase(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return path;
    }
    std::filesystem::path resolved;
    // Each prefix is corrected in turn, so /p/Drive_C/WINDOWS may become /p/drive_c/windows; after
    // a missing component the rest are appended unchanged, since listing a nonexistent directory
    // fails.
    for (const auto& part : path) {
        resolved = resolved.empty() ? part : ResolveNoCase(resolved / part);
    }
    return resolved;
}

bool EnsureDirectory(const std::filesystem::path& path, unsigned mode) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return true;
    }
    // Parents are created first; their errors are left to the mkdir and final check below.
    if (!path.parent_path().empty() && path.parent_path() != path) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return false;
    }
    ::chmod(path.c_str(), mode);
    // mkdir's EEXIST may come from a non-directory, so this check gives the answer.
    return std::filesystem::is_directory(path, ec);
}

std::filesystem::path RunSubdirectory(std::string_view name) {
    auto directory = RunDirectory() / std::string(name);
    EnsureDirectory(directory, 0700);
    return directory;
}

}  // namespace ov::detail

namespace ov {

int CreateFileExclusive(const std::filesystem::path& path, unsigned mode) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

std::uint32_t TempNameSeed(const SYSTEMTIME& utcNow) {
    // Product of the time fields; 500 ms, 30 s, 15 min, 10 h and day 2 give 500*30*15*10*2 =
    // 4500000.
    std::uint32_t seed = utcNow.wMilliseconds;
    seed *= utcNow.wSecond;
    seed *= utcNow.wMinute;
    seed *= utcNow.wHour;
    seed *= utcNow.wDay;
    return seed;
}

std::optional<std::filesystem::path> CreateTempName(const std::filesystem::path& directory,
                                                    std::string_view extension,
                                                    std::string_view lead) {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    return detail::CreateTempNameFrom(directory, extension, TempNameSeed(now), lead);
}

std::optional<std::filesystem::path> detail::CreateTempNameFrom(const std::filesystem::path& directory,
                                                                std::string_view extension,
                                                                std::uint32_t number,
                                                                std::string_view lead) {
    const std::filesystem::path mappedDirectory = MapPath(directory.string());
    // Bounded so a directory full of such names ends in a failure, not a hang.
    constexpr int kMaxAttempts = 1 << 20;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt, ++number) {
        char name[16];
        // Eight uppercase hex digits, then up to eight lead characters overwrite the front: 0x1A2B
        // with lead "ab" gives ab001A2B.
        std::snprintf(name, sizeof name, "%08lX", static_cast<unsigned long>(number));
        if (!lead.empty()) std::memcpy(name, lead.data(), std::min<std::size_t>(lead.size(), 8));
        std::filesystem::path candidate = mappedDirectory / (std::string(name) + "." + std::string(extension));
        // Creating the file reserves the name; it is closed but left on disk so no later caller
        // can take it.
        int fd = CreateFileExclusive(candidate);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // Only a collision moves to the next number; any other error ends the search.
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    errno = EEXIST;
    return std::nullopt;
}

}  // namespace ov
