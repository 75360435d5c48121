#include "unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ovplatform/platform.h"

namespace faxtiff {

bool UniqueFd::SeekTo(std::uint64_t offset) const {
    return ::lseek(get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

std::int64_t UniqueFd::Size() const {
    struct stat info {};
    if (::fstat(get(), &info) != 0) return -1;
    return info.st_size;
}

long UniqueFd::Read(void* buffer, std::size_t count) const {
    std::size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < count) {
        const ssize_t got = ::read(get(), bytes + done, count - done);
        if (got < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<long>(done) : -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long>(done);
}

bool UniqueFd::WriteAllAt(const void* buffer, std::size_t count, std::uint64_t offset) const {
    std::size_t done = 0;
    return WriteAllAt(buffer, count, offset, done);
}

bool UniqueFd::WriteAllAt(const void* buffer, std::size_t count, std::uint64_t offset, std::size_t& done) const {
    done = 0;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (done < count) {
        const ssize_t put = ::pwrite(get(), bytes + done, count - done, static_cast<off_t>(offset + done));
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (put == 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool UniqueFd::Truncate(std::uint64_t length) const {
    while (::ftruncate(get(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

namespace {

// Another handle on the file holds its lock: the file is in use.
bool LockUnshared(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Opens for writing the file that lstat found at path when it is ours and
// has no other name, locked and readable only by us, and tells its length;
// invalid when it cannot be taken over (the caller then replaces it).
// inUse tells that another handle holds it.
UniqueFd TakeOver(const std::string& path, const struct stat& found, bool& inUse, std::uint64_t& length) {
    inUse = false;
    if (found.st_nlink != 1 || found.st_uid != ::geteuid()) return {};
    // Non-blocking: a FIFO put in its place since must not hold us up.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return {};
    if (!LockUnshared(fd.get())) {
        inUse = true;
        return {};
    }
    // Still the file that was looked at, not one put in its place since.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != found.st_ino ||
        opened.st_dev != found.st_dev || opened.st_nlink != 1 || opened.st_uid != found.st_uid) {
        return {};
    }
    if ((opened.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return {};
    length = static_cast<std::uint64_t>(opened.st_size);
    return fd;
}

}  // namespace

UniqueFd OpenForReadingUnshared(const char* path) {
    const std::string mapped = ov::MapPath(path);
    UniqueFd fd(::open(mapped.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    if (!LockUnshared(fd.get())) return {};
    return fd;
}

UniqueFd CreateForWritingUnshared(const char* path, std::uint64_t& keptBytes) {
    keptBytes = 0;
    const std::string mapped = ov::MapPath(path);
    struct stat info {};
    if (::lstat(mapped.c_str(), &info) == 0) {
        if (S_ISREG(info.st_mode)) {
            bool inUse = false;
            UniqueFd taken = TakeOver(mapped, info, inUse, keptBytes);
            // Replacing a file another handle still uses would pull it away
            // under that handle's feet.
            if (inUse) return {};
            if (taken.valid()) return taken;
            UniqueFd existing(::open(mapped.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (existing.valid() && !LockUnshared(existing.get())) return {};
        } else if (!S_ISLNK(info.st_mode)) {
            return {};
        }
        if (::unlink(mapped.c_str()) != 0 && errno != ENOENT) return {};
    }
    UniqueFd fd(ov::CreateFileExclusive(mapped, 0600));
    if (!fd.valid()) return {};
    if (!LockUnshared(fd.get())) return {};
    return fd;
}

}  // namespace faxtiff
