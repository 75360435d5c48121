/*
 * Keeps one scratch directory per process, made on first use, where fuzz inputs are written whole
 * as files; TotalLines walks a fax file's pages with the faxtiff find-first and find-next calls,
 * adding up each page's length.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "faxtiff/faxtiff.h"
#include "ovplatform/platform.h"
#include "ovtest/private_prefix.h"

namespace faxfuzz {
namespace {

// Also the prefix, so that the named mutexes of the library stay out of the
// user's own data.
const ovtest::TempPrefix& TheScratch() {
    static ovtest::TempPrefix scratch;
    return scratch;
}

}  // namespace

std::string ScratchPath(const char* name) { return (TheScratch().path() / name).string(); }

std::string WriteScratchFile(const char* name, const std::uint8_t* data, std::size_t size) {
    const std::string path = ScratchPath(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        // write may store fewer bytes than asked, so the loop resumes from done; a zero or failed
        // write aborts the run.
        const ssize_t put = ::write(fd, data + done, size - done);
        if (put <= 0) std::abort();
        done += static_cast<std::size_t>(put);
    }
    ::close(fd);
    return path;
}

std::uint64_t TotalLines(const std::string& path) {
    int handle = -1;
    // A file that does not open counts as zero lines, not as an error.
    if (tiffOpenFile(path.c_str(), &handle) != 0) return 0;
    std::uint64_t lines = 0;
    tagFaxPageInfo page{};
    for (int found = tiffFindFirstPage(handle, &page); found == 0; found = tiffFindNextPage(handle, &page))
        lines += page.length;
    tiffCloseFile(handle);
    return lines;
}

}  // namespace faxfuzz
