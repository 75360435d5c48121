// TIFF import through libtiff. A page is read a source row at a time (a
// bilevel image in strips) or whole (grey, colour or tiled images, bounded
// by ImportLimits) and mapped onto fax lines: each fax pixel covers a box of
// source pixels and is black when any of them is black.
#include "faxtiff/import.h"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

namespace faxtiff {
namespace {

constexpr double kFaxPixels = FAX_LINE_PIXELS;

// libtiff reports through global handlers; the last error text of this
// thread is kept for the caller.
thread_local std::string tLastError;

// Formats libtiff's message into a 512-byte buffer, so longer text is cut short, and keeps it
// prefixed by the module name, or by "TIFF" when libtiff gives none.
void OnError(const char* module, const char* format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    tLastError = std::string(module ? module : "TIFF") + ": " + text;
}
// Warnings are dropped, so only errors ever reach tLastError.
void OnWarning(const char*, const char*, va_list) {}

// Lets a unique_ptr close the TIFF on every return path of ImportTiff.
struct TiffCloser {
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// The source page as rows of bits, 1 = black, first pixel in the MSB.
class SourceRows {
public:
    // Expects tif to be on the directory of the page to read. A bilevel page in strips is checked
    // against maxPixels and later read a scanline at a time. Every other page is checked against
    // maxColourPixels and decoded here whole, at one 32-bit word per pixel.
    bool Open(TIFF* tif, const ImportLimits& limits, std::string* error) {
        tif_ = tif;
        std::uint32_t w = 0, h = 0;
        // A missing tag leaves the value at zero, which the check below rejects.
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        if (w == 0 || h == 0) {
            *error = "a page has no width or length";
            return false;
        }
        width_ = w;
        height_ = h;
        // PHOTOMETRIC is read without a libtiff default, so a file lacking the tag is taken as
        // white-is-zero.
        std::uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISWHITE;
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        // The product is taken in 64 bits because two 32-bit sizes can overflow 32 bits.
        const long long pixels = static_cast<long long>(w) * h;
        // Rounded up to whole bytes: a width of 1729 gives 217 bytes, 1728 gives 216.
        rowBytes_ = (static_cast<std::size_t>(w) + 7) / 8;
        row_.assign(rowBytes_, 0);
        // Only one-bit, one-sample strip images with white-is-zero or black-is-zero take the
        // scanline path; palette, tiled and deeper images fall through to RGBA.
        if (bits == 1 && samples == 1 && !TIFFIsTiled(tif) &&
            (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK)) {
            if (pixels > limits.maxPixels) {
                *error = "a page of " + std::to_string(w) + " x " + std::to_string(h) +
                         " pixels is too large";
                return false;
            }
            // In black-is-zero data a 0 bit is black, so those rows are inverted to match 1 =
            // black.
            invert_ = photometric == PHOTOMETRIC_MINISBLACK;
            // At least one byte, so data() is usable even when TIFFScanlineSize returns 0.
            scanline_.assign(static_cast<std::size_t>(std::max<tmsize_t>(TIFFScanlineSize(tif), 1)),
                             0);
            return true;
        }
        // Anything else through libtiff's RGBA reader, whole.
        if (pixels > limits.maxColourPixels) {
            *error = "a grey or colour page of " + std::to_string(w) + " x " + std::to_string(h) +
                     " pixels is too large";
            return false;
        }
        rgba_.assign(static_cast<std::size_t>(pixels), 0);
        // ORIENTATION_TOPLEFT puts the top row first, so row r starts at r * width_ as Row
        // expects.
        if (!TIFFReadRGBAImageOriented(tif, w, h, rgba_.data(), ORIENTATION_TOPLEFT, 0)) {
            *error = "cannot read a page: " + tLastError;
            return false;
        }
        return true;
    }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }

    // Row r (rows are asked for in order, each possibly several times).
    const std::uint8_t* Row(std::uint32_t r, std::string* error) {
        // WritePage asks for the same row again for each fax line it feeds when a page is
        // enlarged; the cached row is returned unchanged.
        if (haveRow_ && r == current_) return row_.data();
        if (!rgba_.empty()) {
            std::fill(row_.begin(), row_.end(), 0);
            const std::uint32_t* pixel = rgba_.data() + static_cast<std::size_t>(r) * width_;
            for (std::uint32_t x = 0; x < width_; ++x) {
                const std::uint32_t p = pixel[x];
                // BT.601 weights: pure red (255,0,0) gives 76 and turns black, pure green gives
                // 149 and stays white.
                const unsigned luminance =
                    (TIFFGetR(p) * 299 + TIFFGetG(p) * 587 + TIFFGetB(p) * 114) / 1000;
                // Transparent counts as white paper.
                if (TIFFGetA(p) >= 128 && luminance < 128)
                    row_[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            }
        } else {
            // Scanlines of a strip image are read in order; rows in between
            // are read and passed over.
            std::uint32_t next = haveRow_ ? current_ + 1 : 0;
            // Every scanline from the one after the cached row up to r is read, because libtiff
            // reads strip images sequentially. Only row r is left in scanline_.
            for (; next <= r; ++next) {
                if (TIFFReadScanline(tif_, scanline_.data(), next, 0) < 0) {
                    *error = "cannot read row " + std::to_string(next) + ": " + tLastError;
                    return nullptr;
                }
            }
            // At most rowBytes_ bytes are taken, so a scanline shorter than the width cannot
            // overrun row_.
            std::copy_n(scanline_.begin(), std::min(rowBytes_, scanline_.size()), row_.begin());
            if (invert_) {
                for (auto& byte : row_) byte = static_cast<std::uint8_t>(~byte);
            }
            // The padding bits past the last pixel are cleared, since inversion would make them
            // black. With width 1730, 1730 % 8 = 2 and the mask 0xC0 keeps two bits.
            if (width_ % 8 != 0) row_.back() &= static_cast<std::uint8_t>(0xFF << (8 - width_ % 8));
        }
        current_ = r;
        haveRow_ = true;
        return row_.data();
    }

private:
    TIFF* tif_ = nullptr;
    std::uint32_t width_ = 0, height_ = 0;
    std::size_t rowBytes_ = 0;
    bool invert_ = false;
    std::vector<std::uint8_t> scanline_, row_;
    std::vector<std::uint32_t> rgba_;
    // Meaningful only while haveRow_ is true.
    std::uint32_t current_ = 0;
    bool haveRow_ = false;
};

// Resolution in dots per inch; fax defaults where a file says nothing.
void Resolution(TIFF* tif, std::uint32_t width, double* x, double* y) {
    float xr = 0, yr = 0;
    std::uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    // A resolution counts only when its tag is present, positive and finite.
    const bool haveX = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &xr) && xr > 0 && std::isfinite(xr);
    const bool haveY = TIFFGetField(tif, TIFFTAG_YRESOLUTION, &yr) && yr > 0 && std::isfinite(yr);
    // Centimetre values are converted to inches: 80 dots/cm gives 203.2 dpi. Without an x
    // resolution, x is 204 * width / line pixels, so the page spans the fax line exactly. With
    // RESUNIT_NONE only the ratio yr / xr is kept for y. Both results are then clamped to
    // 1..100000.
    const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
    // Without a resolution, a page is taken as wide as the fax line.
    *x = haveX && unit != RESUNIT_NONE ? xr * scale : 204.0 * width / kFaxPixels;
    *y = haveY && unit != RESUNIT_NONE ? yr * scale
                                       : (haveX && unit == RESUNIT_NONE ? *x * yr / xr : *x);
    *x = std::clamp(*x, 1.0, 100000.0);
    *y = std::clamp(*y, 1.0, 100000.0);
}

// Example: a 300 dpi page in fine mode gives scale = 204 / 300 = 0.68. If it fits the line,
// shrinkFactor is 1 and linesPerRow is 196 / 300 ≈ 0.653, so 3300 rows become 2156 fax lines.
bool WritePage(TIFF* tif, int output, bool fine, const ImportLimits& limits, std::string* error) {
    SourceRows source;
    if (!source.Open(tif, limits, error)) return false;
    double xDpi = 0, yDpi = 0;
    Resolution(tif, source.width(), &xDpi, &yDpi);
    const double outY = fine ? 196.0 : 98.0;
    // Physical size kept, shrunk when wider than the fax line.
    double scale = 204.0 / xDpi;
    // A page too wide is scaled to fill the line exactly. shrinkFactor carries the same reduction
    // into linesPerRow, which keeps the aspect ratio.
    if (source.width() * scale > kFaxPixels)
        scale = kFaxPixels / source.width();
    const double shrinkFactor = scale / (204.0 / xDpi);
    const double linesPerRow = outY / yDpi * shrinkFactor;
    const long long lines =
        std::clamp<long long>(std::llround(source.height() * linesPerRow), 1, 65535);

    // The source columns each fax pixel covers.
    std::vector<std::uint32_t> firstColumn(FAX_LINE_PIXELS + 1);
    // Fax pixel x covers source columns firstColumn[x] up to firstColumn[x+1] - 1. With scale 0.68
    // the values 0, 1, 2, 4 give pixel 2 columns 2 and 3. Pixels past the image reach width and
    // stay white.
    for (int x = 0; x <= FAX_LINE_PIXELS; ++x) {
        firstColumn[x] =
            static_cast<std::uint32_t>(std::min<double>(std::floor(x / scale), source.width()));
    }

    tagFaxPageInfo page = FaxStandardPage(fine ? 1 : 0);
    if (tiffAppendPage(output, &page) != 0) {
        *error = "cannot add a page to the fax file";
        return false;
    }
    std::vector<std::uint8_t> line(FAX_LINE_BYTES);
    for (long long y = 0; y < lines; ++y) {
        // While a line is gathered, 1 means black; it is inverted just before encoding.
        std::fill(line.begin(), line.end(), 0);  // 1 = black while gathering
        auto r0 = static_cast<std::uint32_t>(
            std::min<double>(std::floor(y / linesPerRow), source.height() - 1));
        auto r1 = static_cast<std::uint32_t>(
            std::min<double>(std::floor((y + 1) / linesPerRow), source.height()));
        r1 = std::max(r1, r0 + 1);
        for (std::uint32_t r = r0; r < r1; ++r) {
            const std::uint8_t* row = source.Row(r, error);
            if (row == nullptr) return false;
            for (int x = 0; x < FAX_LINE_PIXELS; ++x) {
                const std::uint32_t c0 = firstColumn[x];
                // When enlarging, neighbouring fax pixels share one column rather than covering
                // none.
                const std::uint32_t c1 = std::max(firstColumn[x + 1], c0 + 1);
                for (std::uint32_t c = c0; c < c1 && c < source.width(); ++c) {
                    // One black source pixel makes the fax pixel black, so the scan of the box
                    // stops there.
                    if (row[c / 8] & (0x80 >> (c % 8))) {
                        line[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                        break;
                    }
                }
            }
        }
        for (auto& byte : line) byte = static_cast<std::uint8_t>(~byte);  // fax lines: 1 = white
        if (tiffEncodeLine(output, line.data(), FAX_LINE_BYTES, 1) != 0) {
            *error = "cannot write a line of the fax file";
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns the number of pages written, or -1. On failure *error, if given, gets the reason and a
// destination this call created is removed. libtiff's handlers are process-wide and are restored
// before returning.
int ImportTiff(const char* sourcePath, const char* destinationPath, bool fine, std::string* error,
               const std::function<void(int page)>& progress, const ImportLimits& limits) {
    std::string reason;
    TIFFErrorHandler oldError = TIFFSetErrorHandler(OnError);
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(OnWarning);
    // Cleared so that an empty text after TIFFOpen means libtiff reported nothing during this
    // call.
    tLastError.clear();
    int pages = 0;
    bool ok = false;
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(sourcePath, "r"));
    int output = -1;
    if (!tif) {
        reason = "cannot read " + std::string(sourcePath) + " as TIFF" +
                 (tLastError.empty() ? "" : ": " + tLastError);
    } else if (tiffCreateFile(destinationPath, &output) != 0) {
        reason = "cannot create " + std::string(destinationPath);
    } else {
        ok = true;
        // TIFFOpen already leaves the first directory current; TIFFReadDirectory moves to the next
        // and returns 0 after the last.
        do {
            // Checked before each page, so exactly maxPages pages succeed and one more fails. A
            // limit of 0 or less fails on the first page.
            if (pages >= limits.maxPages) {
                reason = "more than " + std::to_string(limits.maxPages) + " pages";
                ok = false;
                break;
            }
            ++pages;
            // Called before the page is written, with its 1-based number.
            if (progress) progress(pages);
            if (!WritePage(tif.get(), output, fine, limits, &reason)) {
                reason = "page " + std::to_string(pages) + ": " + reason;
                ok = false;
                break;
            }
        } while (TIFFReadDirectory(tif.get()));
    }
    // The file is closed even after a failure. A close error replaces the reason only when nothing
    // failed before, so the first error is the one reported.
    if (output >= 0 && tiffCloseFile(output) != 0 && ok) {
        reason = "cannot complete " + std::string(destinationPath);
        ok = false;
    }
    TIFFSetErrorHandler(oldError);
    TIFFSetWarningHandler(oldWarning);
    if (!ok) {
        if (output >= 0) ::unlink(destinationPath);
        if (error) *error = reason;
        return -1;
    }
    return pages;
}

}  // namespace faxtiff
