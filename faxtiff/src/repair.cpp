// Whole-file services: the repair of a damaged fax file and the extraction of
// a range of pages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "file_record.h"
#include "guard.h"
#include "ovplatform/platform.h"
#include "scoped_handle.h"
#include "unique_fd.h"

namespace faxtiff {
namespace {

// The decoder's buffer: room for a line and the fill it sets past 216 bytes.
constexpr int kDecodeBufferBytes = 256;

void NoProgress(const char* /*text*/) {}

bool IsRegularFile(const std::string& mappedPath, struct stat* status = nullptr) {
    struct stat local {};
    struct stat& info = status != nullptr ? *status : local;
    return ::stat(mappedPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct RebuildOutcome {
    bool ok = false;
    long linesRecovered = 0;
};

// Re-codes every decodable line of every page of source into standard pages
// of destination, reading the coded data in the given bit order whatever the
// pages claim. A page of which no line can be decoded is left out: an empty
// page would only hide that nothing was recovered. More lines than
// `lineLimit` fail the rebuild: they can only come from the same bytes read
// again (strips or pages naming the same data), and would make a small file
// a huge one. The destination belongs to the caller, who removes it when the
// rebuild is not used.
RebuildOutcome Rebuild(const char* source, const char* destination, int lsbFirst,
                       std::uint64_t lineLimit) {
    RebuildOutcome outcome;
    ScopedFaxHandle in;
    ScopedFaxHandle out;
    if (tiffOpenFile(source, in.out()) != 0) return outcome;
    if (tiffCreateFile(destination, out.out()) != 0) return outcome;

    bool ok = true;
    tagFaxPageInfo page{};
    CFaxPageImage image;
    std::uint8_t line[kDecodeBufferBytes];
    for (int found = tiffFindFirstPage(in.get(), &page); ok && found == 0;
         found = tiffFindNextPage(in.get(), &page)) {
        image.Bind(in.get());
        image.SetBitOrder(lsbFirst);
        // The page's ImageLength is not trusted: every decodable line up to
        // the end of its data is kept.
        bool appended = false;
        while (image.DecodeLine(line, kDecodeBufferBytes) == FAX_LINE_BYTES) {
            if (static_cast<std::uint64_t>(outcome.linesRecovered) >= lineLimit) {
                ok = false;
                break;
            }
            if (!appended) {
                const tagFaxPageInfo standard = FaxStandardPage(page.yResolution > 100 ? 1 : 0);
                if (tiffAppendPage(out.get(), &standard) != 0) {
                    ok = false;
                    break;
                }
                appended = true;
            }
            if (tiffEncodeLine(out.get(), line, FAX_LINE_BYTES, 1) != 0) {
                ok = false;
                break;
            }
            ++outcome.linesRecovered;
        }
    }
    in.Close();
    // A page whose data could not be written completely fails the rebuild.
    if (!out.Close()) ok = false;
    outcome.ok = ok;
    return outcome;
}

// Removes a file of ours on every path unless it was moved into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void Release() { path_.clear(); }

private:
    std::filesystem::path path_;
};

// The rebuilt file is made next to the damaged one under a temporary name and
// moves over it only when it is good, so the path never lacks its content:
// not while the attempts run, and not when the process dies among them.
int RecoverFax(const char* path) {
    if (path == nullptr) return FAX_RECOVER_NO_PATH;
    const std::string mapped = ov::MapPath(path);
    struct stat original {};
    if (!IsRegularFile(mapped, &original)) return FAX_RECOVER_NO_FILE;

    std::filesystem::path directory = std::filesystem::path(mapped).parent_path();
    if (directory.empty()) directory = ".";
    const std::optional<std::filesystem::path> name = ov::CreateTempName(directory, "fax", "t~");
    if (!name) return FAX_RECOVER_NOT_REPAIRED;
    TemporaryFile rebuilt(*name);

    const auto copySize = static_cast<std::int64_t>(original.st_size);
    for (const int lsbFirst : {1, 0}) {
        const RebuildOutcome outcome = Rebuild(mapped.c_str(), rebuilt.path().c_str(), lsbFirst,
                                               LinesDataCanHold(static_cast<std::uint64_t>(copySize)));
        if (!outcome.ok) break;
        if (outcome.linesRecovered == 0) continue;
        UniqueFd result(::open(rebuilt.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const std::int64_t size = result.valid() ? result.Size() : -1;
        if (size < 0) break;
        // Read in the wrong bit order, a page gives few lines: much less
        // than the original is the sign of that.
        if (size < copySize / 4) continue;
        // The repaired file keeps who may read it.
        if (::fchmod(result.get(), original.st_mode & 0777) != 0) break;
        if (::fsync(result.get()) != 0) break;
        result.Reset();
        if (::rename(rebuilt.path().c_str(), mapped.c_str()) != 0) break;
        rebuilt.Release();
        return FAX_RECOVER_REPAIRED;
    }
    return FAX_RECOVER_NOT_REPAIRED;
}

int ExtractPages(const char* sourcePath, const char* destinationPath, unsigned firstPage,
                 unsigned lastPage, FaxProgressCallback progress) {
    if (sourcePath == nullptr || destinationPath == nullptr) return 0;
    ScopedFaxHandle in;
    ScopedFaxHandle out;
    // The source is opened first: a missing source must not cost the user a
    // file that is already at the destination.
    if (tiffOpenFile(sourcePath, in.out()) != 0) return 0;
    if (tiffCreateFile(destinationPath, out.out()) != 0) return 0;

    int result = 0;
    tagFaxPageInfo page{};
    CFaxPageImage image;
    unsigned number = 0;
    for (int found = tiffFindFirstPage(in.get(), &page); found == 0;
         found = tiffFindNextPage(in.get(), &page)) {
        result = 0;
        ++number;
        if (number > lastPage) {
            result = 1;
            break;
        }
        if (number >= firstPage) {
            progress("loading page...");
            image.Bind(in.get());
            if (image.LoadPage() != 1) break;
            progress("saving...");
            // The page keeps its description, except what tells how its lines
            // are coded: they are written anew, 1728 pixels in fill order 2.
            tagFaxPageInfo copy = page;
            const tagFaxPageInfo standard = FaxStandardPage(page.yResolution > 100 ? 1 : 0);
            copy.width = standard.width;
            copy.fillOrder = standard.fillOrder;
            copy.photometric = standard.photometric;
            copy.compression = standard.compression;
            copy.t4Options = standard.t4Options;
            if (tiffAppendPage(out.get(), &copy) != 0) break;
            if (image.WriteToPage(out.get(), page.yResolution > 100 ? 1 : 0) != 1) break;
            progress("ready...\n");
        }
        result = 1;
        if (number == lastPage) break;
    }
    in.Close();
    if (!out.Close()) result = 0;
    if (result == 0) ::unlink(ov::MapPath(destinationPath).c_str());
    return result;
}

}  // namespace
}  // namespace faxtiff

extern "C" {

int tiffRecoverFax(const char* path) {
    return faxtiff::Guarded(static_cast<int>(FAX_RECOVER_NOT_REPAIRED),
                            [&] { return faxtiff::RecoverFax(path); });
}

int tiffTruncate(const char* sourcePath, const char* destinationPath, unsigned int firstPage,
                 unsigned int lastPage, FaxProgressCallback progress) {
    return faxtiff::Guarded(0, [&] {
        return faxtiff::ExtractPages(sourcePath, destinationPath, firstPage, lastPage,
                                     progress != nullptr ? progress : &faxtiff::NoProgress);
    });
}

}  // extern "C"
