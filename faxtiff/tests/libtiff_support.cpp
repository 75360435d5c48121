/*
 * These helpers wrap libtiff for the tests. LibtiffMessages routes every libtiff warning and error
 * into one process-wide list for as long as it lives, then restores the previous handlers.
 * ReadWithLibtiff decodes each directory scanline by scanline into bitmaps with a fixed stride. A
 * collector must be constructed before the libtiff calls it is meant to watch.
 */
#include "libtiff_support.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace faxtest {
namespace {

std::vector<std::string>& Collected() {
    // A function-local static, shared by every LibtiffMessages.
    static std::vector<std::string> messages;
    return messages;
}

void Collect(const char* module, const char* format, va_list args) {
    char text[512];
    // Messages longer than 511 characters are truncated.
    std::vsnprintf(text, sizeof text, format, args);
    Collected().push_back(std::string(module != nullptr ? module : "") + ": " + text);
}

TIFFErrorHandler g_oldWarning = nullptr;
TIFFErrorHandler g_oldError = nullptr;

}  // namespace

LibtiffMessages::LibtiffMessages() {
    // Messages left from earlier collectors are discarded.
    Collected().clear();
    g_oldWarning = TIFFSetWarningHandler(Collect);
    g_oldError = TIFFSetErrorHandler(Collect);
}

LibtiffMessages::~LibtiffMessages() {
    TIFFSetWarningHandler(g_oldWarning);
    TIFFSetErrorHandler(g_oldError);
}

bool LibtiffMessages::empty() const { return Collected().empty(); }

std::string LibtiffMessages::first() const {
    return Collected().empty() ? std::string() : Collected().front();
}

std::vector<LibtiffPage> ReadWithLibtiff(const std::filesystem::path& path) {
    std::vector<LibtiffPage> pages;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return pages;
    do {
        LibtiffPage page;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.length);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &page.compression);
        TIFFGetField(tif, TIFFTAG_FILLORDER, &page.fillOrder);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &page.photometric);
        TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, &page.group3Options);
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &page.yResolution);
        // The buffer is at least kLineBytes, so the fixed-size copy below stays inside it even
        // when scanlines are shorter.
        Bytes row(static_cast<std::size_t>(std::max<tmsize_t>(TIFFScanlineSize(tif), kLineBytes)));
        page.bitmap.assign(static_cast<std::size_t>(page.length) * kLineBytes, 0);
        for (std::uint32_t y = 0; y < page.length; ++y) {
            // If a read fails, that line and all later lines stay zero.
            if (TIFFReadScanline(tif, row.data(), y, 0) < 0) break;
            std::memcpy(page.bitmap.data() + static_cast<std::size_t>(y) * kLineBytes, row.data(),
                        kLineBytes);
        }
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(tif));
    TIFFClose(tif);
    return pages;
}

Bytes Inverted(Bytes bytes) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(~b);
    return bytes;
}

}  // namespace faxtest
