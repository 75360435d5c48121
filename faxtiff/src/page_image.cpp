#include "faxtiff/page_image.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "file_record.h"

namespace {
constexpr int kLineBytes = FAX_LINE_BYTES;
}

namespace faxtiff {

bool PageFitsItsData(int handle) {
    const FaxFile* file = LookupHandle(handle);
    return file != nullptr && PageFitsItsData(*file);
}

int FirstPagePastItsData(const char* path) {
    int handle = -1;
    if (tiffOpenFile(path, &handle) != 0) return 0;
    int number = 0;
    int past = 0;
    tagFaxPageInfo page{};
    for (int found = tiffFindFirstPage(handle, &page); found == 0 && past == 0;
         found = tiffFindNextPage(handle, &page)) {
        ++number;
        if (!PageFitsItsData(handle)) past = number;
    }
    tiffCloseFile(handle);
    return past;
}

}  // namespace faxtiff

CFaxPageImage::CFaxPageImage() { decoder_.Reset(nullptr, nullptr, true); }

CFaxPageImage::~CFaxPageImage() = default;

void CFaxPageImage::FreeImage() {
    image_.reset();
    capacityBytes_ = 0;
    hasImage_ = false;
    imageLines_ = 0;
}

bool CFaxPageImage::Reserve(int lines) {
    hasImage_ = false;
    imageLines_ = 0;
    if (lines < 0) return false;
    const std::size_t bytes = static_cast<std::size_t>(lines) * kLineBytes;
    if (bytes > capacityBytes_ || image_ == nullptr) {
        image_.reset();
        capacityBytes_ = 0;
        try {
            image_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes > 0 ? bytes : 1);
        } catch (const std::bad_alloc&) {
            return false;
        }
        capacityBytes_ = bytes;
    }
    hasImage_ = true;
    imageLines_ = lines;
    return true;
}

void CFaxPageImage::Bind(int handle) {
    // The image is gone; its memory is kept for the next page.
    hasImage_ = false;
    imageLines_ = 0;
    boundHandle_ = handle;
    const faxtiff::FaxFile* file = faxtiff::LookupHandle(handle);
    decoder_.Reset(&CFaxPageImage::FetchCodedBytes, this, file != nullptr && file->fillOrder == 2);
}

void CFaxPageImage::SetBitOrder(int lsbFirst) { decoder_.SetLsbFirst(lsbFirst != 0); }

int CFaxPageImage::FetchCodedBytes(void* context, std::uint8_t* destination, int wanted) {
    auto* self = static_cast<CFaxPageImage*>(context);
    faxtiff::FaxFile* file = faxtiff::LookupHandle(self->boundHandle_);
    if (file == nullptr) return 0;
    const int got = faxtiff::ReadPageData(*file, destination, wanted);
    return got > 0 ? got : 0;
}

int CFaxPageImage::DecodeLine(std::uint8_t* buffer, int capacity) {
    return decoder_.DecodeLine(buffer, capacity);
}

int CFaxPageImage::CreateImage(int lines) {
    if (!Reserve(lines)) return 0;
    std::memset(image_.get(), 0xFF, ImageBytes());
    return 1;
}

int CFaxPageImage::LoadPage() {
    const faxtiff::FaxFile* file = faxtiff::LookupHandle(boundHandle_);
    if (file != nullptr && !faxtiff::PageFitsItsData(*file)) {
        hasImage_ = false;
        imageLines_ = 0;
        return 0;
    }
    const std::uint32_t length = file != nullptr ? file->imageLength : 0;
    const bool fine = file != nullptr && file->fine != 0;
    const int lines = static_cast<int>(fine ? length : 2 * length);
    if (!Reserve(lines)) return 0;
    // A normal page's lines are decoded one after the other into the first
    // half of the image, then each is doubled, from the last one down so
    // that no line is overwritten before it is copied.
    std::uint8_t* image = image_.get();
    const int decoded = decoder_.DecodeLines(image, fine ? lines : lines / 2);
    if (!fine) {
        for (int line = decoded - 1; line >= 0; --line) {
            const std::uint8_t* row = image + static_cast<std::size_t>(line) * kLineBytes;
            std::memcpy(image + static_cast<std::size_t>(2 * line + 1) * kLineBytes, row, kLineBytes);
            if (line > 0) std::memcpy(image + static_cast<std::size_t>(2 * line) * kLineBytes, row, kLineBytes);
        }
    }
    // Lines that could not be decoded (a line cut short included) are white.
    const int filled = fine ? decoded : 2 * decoded;
    if (filled < lines) {
        std::memset(image + static_cast<std::size_t>(filled) * kLineBytes, 0xFF,
                    static_cast<std::size_t>(lines - filled) * kLineBytes);
    }
    return 1;
}

int CFaxPageImage::WriteToPage(int outputHandle, int fine) {
    if (!hasImage_) return 0;
    // The whole page in one call: the handle is looked up once, and the lines
    // are coded one after the other straight into the bytes waiting for the
    // file. A line that cannot be written stops the page; the file's close
    // reports it.
    const int step = fine ? 1 : 2;
    faxtiff::EncodeLines(outputHandle, image_.get(), static_cast<std::size_t>(step) * kLineBytes,
                         (imageLines_ + step - 1) / step, kLineBytes, true);
    return 1;
}
