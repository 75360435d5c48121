/*
 * Open maps a non-empty regular file read-only; when that is not possible it reads the descriptor
 * to its end into copy_. Either way data_ and size_ end up describing the bytes that Bytes
 * returns, and the destructor unmaps only when a mapping was made.
 */
#include "mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace faxtiff::tooling {

MappedFile::~MappedFile() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

bool MappedFile::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0;
    // Empty and non-regular files skip mmap, since a zero-length mapping fails and streams have no
    // usable size.
    if (ok && S_ISREG(info.st_mode) && info.st_size > 0) {
        const auto size = static_cast<std::size_t>(info.st_size);
        void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapping != MAP_FAILED) {
            ::madvise(mapping, size, MADV_SEQUENTIAL);
            mapping_ = mapping;
            data_ = static_cast<const std::uint8_t*>(mapping);
            size_ = size;
            ::close(fd);
            return true;
        }
    }
    // Not mappable: read in blocks of 1 MB.
    constexpr std::size_t kBlock = 1 << 20;
    while (ok) {
        const std::size_t used = copy_.size();
        copy_.resize(used + kBlock);
        const ssize_t got = ::read(fd, copy_.data() + used, kBlock);
        // A read interrupted by a signal drops the unused block and is retried.
        if (got < 0 && errno == EINTR) {
            copy_.resize(used);
            continue;
        }
        copy_.resize(used + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got < 0) ok = false;
        if (got <= 0) break;
    }
    // close may overwrite errno, so the read's error is kept for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    data_ = copy_.data();
    size_ = copy_.size();
    return ok;
}

}  // namespace faxtiff::tooling
