// Drawing a page of a fax file, scaled, onto a canvas.
#include "faxtiff/canvas.h"
#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "guard.h"
#include "scoped_handle.h"

namespace faxtiff {
namespace {

int DisplayPage(const char* path, int wanted, FaxCanvas* target, int x, int y, int width,
                int height) {
    if (path == nullptr || target == nullptr || wanted < 1) return 0;
    ScopedFaxHandle file;
    if (tiffOpenFile(path, file.out()) != 0) return 0;
    const int handle = file.get();
    int drawn = 0;
    tagFaxPageInfo page{};
    int number = 0;
    for (int found = tiffFindFirstPage(handle, &page); found == 0;
         found = tiffFindNextPage(handle, &page)) {
        if (++number != wanted) continue;
        CFaxPageImage image;
        image.Bind(handle);
        // Normal-resolution pages are loaded with every line twice, so both
        // resolutions come out in the same proportions.
        if (image.LoadPage() == 1 && image.HasImage()) {
            drawn = faxCanvasStretchBits(target, x, y, width, height, image.Image(),
                                         FAX_LINE_PIXELS, image.ImageLines(), FAX_LINE_BYTES);
        }
        break;
    }
    return drawn;
}

}  // namespace
}  // namespace faxtiff

extern "C" {

int tiffDisplayPage(const char* path, int page, FaxCanvas* target, int x, int y, int width,
                    int height) {
    return faxtiff::Guarded(
        0, [&] { return faxtiff::DisplayPage(path, page, target, x, y, width, height); });
}

int tiffInvertPage(void* /*unused*/) { return 1; }

}  // extern "C"
