// Any file as a fax file: open it, walk every page, load the page images and
// rewind, count the pages.
#include <cstdint>
#include <cstdlib>

#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "fuzz_support.h"

namespace {
// Enough to reach every kind of page; each load takes at most 2 x 2/3 of
// the input's size in lines of 216 bytes.
constexpr int kMaxPagesLoaded = 16;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = faxfuzz::WriteScratchFile("input.fax", data, size);
    int handle = -1;
    if (tiffOpenFile(path.c_str(), &handle) == 0) {
        tagFaxPageInfo page{};
        int pages = 0;
        for (int found = tiffFindFirstPage(handle, &page); found == 0; found = tiffFindNextPage(handle, &page)) {
            ++pages;
            if (pages <= kMaxPagesLoaded) {
                CFaxPageImage image;
                image.Bind(handle);
                // A page is refused only when it claims more lines than the
                // file's bytes can hold, and then without an image.
                if (image.LoadPage() != 1) {
                    if (faxtiff::PageFitsItsData(handle) || image.Image() != nullptr) std::abort();
                } else if (image.ImageBytes() != static_cast<std::size_t>(image.ImageLines()) * FAX_LINE_BYTES ||
                           static_cast<std::uint64_t>(image.ImageLines()) > 2 * (std::uint64_t{size} * 8 / 12)) {
                    std::abort();
                }
                tiffRewindPage(handle);
                image.Bind(handle);
                std::uint8_t line[FAX_LINE_BYTES];
                for (int i = 0; i < 4 && image.DecodeLine(line, FAX_LINE_BYTES) == FAX_LINE_BYTES; ++i) {
                }
            }
        }
        if (tiffCloseFile(handle) != 0) std::abort();
        if (tiffCountPages(path.c_str()) != pages) std::abort();
    }
    return 0;
}
