// The drawing target of page display: grey pixels in memory, written as PNG.
#include "faxtiff/canvas.h"

#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "guard.h"
#include "ovplatform/platform.h"

// Holds the canvas in memory: pixels has width times height grey bytes, row after row with no
// padding between rows, where 255 is white and 0 is black.
struct FaxCanvas {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

namespace faxtiff {
namespace {

constexpr std::uint8_t kWhite = 255;
constexpr std::uint8_t kBlack = 0;

// The source pixels [first, end) that meet in destination pixel `index` of
// `count`; at least one, so enlarging repeats pixels.
struct Span {
    int first;
    int end;
};
// Maps destination pixel index onto a source range. Products are taken in 64 bits so they cannot
// overflow. Shrinking 7 to 3 gives spans [0,2), [2,4) and [4,7). Enlarging 2 to 4 gives 0 to 0 for
// the first pixel, which is widened to [0,1), then [0,1), [1,2) and [1,2).
Span SourceSpan(std::int64_t index, std::int64_t count, std::int64_t sourceCount) {
    const auto first = static_cast<int>(index * sourceCount / count);
    auto end = static_cast<int>((index + 1) * sourceCount / count);
    if (end <= first) end = first + 1;
    return {first, end};
}

// Scales a one-bit image, where a 0 bit is black, onto the rectangle at x, y of size width by
// height. A canvas pixel turns black when any source bit in its row span and column span is black,
// so thin strokes survive shrinking.
int StretchBits(FaxCanvas& canvas, int x, int y, int width, int height, const std::uint8_t* bits,
                int bitsWidth, int bitsHeight, int bytesPerRow) {
    // Each source row must hold at least bitsWidth bits. On bad arguments the canvas is left
    // untouched and 0 is returned.
    if (bits == nullptr || width <= 0 || height <= 0 || bitsWidth <= 0 || bitsHeight <= 0 ||
        bytesPerRow < (bitsWidth + 7) / 8) {
        return 0;
    }
    // Only the part of the rectangle on the canvas is drawn.
    const std::int64_t columnBegin = std::max<std::int64_t>(0, -static_cast<std::int64_t>(x));
    // Example of clipping: with x = -5, width 20 and a canvas 10 wide, columnBegin is 5 and
    // columnEnd is min(20, 15) = 10. Destination columns 5 to 9 then land on canvas columns 0 to
    // 4.
    const std::int64_t columnEnd =
        std::min<std::int64_t>(width, static_cast<std::int64_t>(canvas.width) - x);
    const std::int64_t rowBegin = std::max<std::int64_t>(0, -static_cast<std::int64_t>(y));
    const std::int64_t rowEnd =
        std::min<std::int64_t>(height, static_cast<std::int64_t>(canvas.height) - y);
    if (columnBegin >= columnEnd || rowBegin >= rowEnd) return 1;

    std::vector<Span> columns;
    columns.reserve(static_cast<std::size_t>(columnEnd - columnBegin));
    for (std::int64_t column = columnBegin; column < columnEnd; ++column) {
        columns.push_back(SourceSpan(column, width, bitsWidth));
    }
    const std::size_t rowBytes = static_cast<std::size_t>(bitsWidth + 7) / 8;
    // Black pixels of the source rows meeting in one canvas row (1 = black),
    // and their running count along the row.
    std::vector<std::uint8_t> black(rowBytes);
    // blackBefore[i] counts the black bits in columns [0, i), and blackBefore[0] stays 0. Testing
    // a span then takes one subtraction instead of a scan.
    std::vector<int> blackBefore(static_cast<std::size_t>(bitsWidth) + 1);
    for (std::int64_t row = rowBegin; row < rowEnd; ++row) {
        const Span rows = SourceSpan(row, height, bitsHeight);
        std::fill(black.begin(), black.end(), 0);
        for (int sourceRow = rows.first; sourceRow < rows.end; ++sourceRow) {
            const std::uint8_t* source = bits + static_cast<std::size_t>(sourceRow) * bytesPerRow;
            for (std::size_t i = 0; i < rowBytes; ++i) {
                // Inverting turns 0 bits into 1s in black, and ORing merges every source row of
                // the span. Padding bits past bitsWidth are never read, because the loop below
                // stops at bitsWidth.
                black[i] = static_cast<std::uint8_t>(black[i] | ~source[i]);
            }
        }
        for (int i = 0; i < bitsWidth; ++i) {
            const int isBlack = (black[static_cast<std::size_t>(i) >> 3] >> (7 - (i & 7))) & 1;
            blackBefore[static_cast<std::size_t>(i) + 1] =
                blackBefore[static_cast<std::size_t>(i)] + isBlack;
        }
        // Starts at the first visible column of canvas row y + row. columns holds exactly
        // columnEnd - columnBegin spans, so the writes stay inside that row.
        std::uint8_t* target =
            canvas.pixels.data() +
            static_cast<std::size_t>(y + row) * static_cast<std::size_t>(canvas.width) +
            static_cast<std::size_t>(x + columnBegin);
        for (const Span& span : columns) {
            const bool anyBlack = blackBefore[static_cast<std::size_t>(span.end)] >
                                  blackBefore[static_cast<std::size_t>(span.first)];
            *target++ = anyBlack ? kBlack : kWhite;
        }
    }
    return 1;
}

// Only plain locals live here: libpng leaves by longjmp on an error.
bool WritePngStream(std::FILE* stream, const FaxCanvas& canvas) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // setjmp returns nonzero when libpng jumps back after an error. Both structs are freed there,
    // while the stream is left for the caller to close.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, stream);
    // Writes 8-bit grey, one byte a pixel, matching the layout of pixels.
    png_set_IHDR(png, info, static_cast<png_uint_32>(canvas.width),
                 static_cast<png_uint_32>(canvas.height), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::uint8_t* row = canvas.pixels.data();
    for (int line = 0; line < canvas.height; ++line) {
        png_write_row(png, row);
        row += canvas.width;
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Returns 0 or -1. The PNG is written under a temporary name and then renamed onto the target, so
// the target is either replaced whole or left as it was.
int WritePng(const FaxCanvas& canvas, const char* path) {
    const std::string mapped = ov::MapPath(path);
    // A new file beside the target, created exclusively without following
    // links and with the permissions the user's umask leaves of 0666, as any
    // picture the user writes.
    std::string temporary;
    int fd = -1;
    // Up to 100 names are tried. Only EEXIST moves on to the next attempt, and any other error
    // fails at once.
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary =
            mapped + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
        fd = ov::CreateFileExclusive(temporary, 0666);
        if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return -1;
    }
    bool written = WritePngStream(stream, canvas);
    // fflush and fclose are called even after an earlier failure, and their results are checked
    // because buffered data may fail to write only then.
    written = std::fflush(stream) == 0 && written;
    written = std::fclose(stream) == 0 && written;
    // On any failure the temporary file is removed.
    if (!written || ::rename(temporary.c_str(), mapped.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace faxtiff

extern "C" {

FaxCanvas* faxCanvasCreate(int width, int height) {
    // The pixel count is multiplied in 64 bits so that two large sides cannot overflow int before
    // the limit is checked.
    if (width < 1 || height < 1 || width > FAX_CANVAS_MAX_SIDE || height > FAX_CANVAS_MAX_SIDE ||
        static_cast<std::int64_t>(width) * height > FAX_CANVAS_MAX_PIXELS) {
        return nullptr;
    }
    return faxtiff::Guarded(static_cast<FaxCanvas*>(nullptr), [&] {
        auto canvas = std::make_unique<FaxCanvas>();
        canvas->width = width;
        canvas->height = height;
        // The new canvas starts all white. Ownership passes to the caller, who hands it back
        // through faxCanvasDestroy.
        canvas->pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height),
                              faxtiff::kWhite);
        return canvas.release();
    });
}

// The unique_ptr deletes the canvas when it leaves scope, and a null canvas is allowed because
// deleting null does nothing.
void faxCanvasDestroy(FaxCanvas* canvas) { std::unique_ptr<FaxCanvas> owned(canvas); }

int faxCanvasWidth(const FaxCanvas* canvas) { return canvas != nullptr ? canvas->width : 0; }

int faxCanvasHeight(const FaxCanvas* canvas) { return canvas != nullptr ? canvas->height : 0; }

// The pointer stays valid while the canvas lives, and row y starts width * y bytes in.
std::uint8_t* faxCanvasPixels(FaxCanvas* canvas) {
    return canvas != nullptr ? canvas->pixels.data() : nullptr;
}

const std::uint8_t* faxCanvasConstPixels(const FaxCanvas* canvas) {
    return canvas != nullptr ? canvas->pixels.data() : nullptr;
}

int faxCanvasStretchBits(FaxCanvas* canvas, int x, int y, int width, int height,
                         const std::uint8_t* bits, int bitsWidth, int bitsHeight, int bytesPerRow) {
    if (canvas == nullptr) return 0;
    return faxtiff::Guarded(0, [&] {
        return faxtiff::StretchBits(*canvas, x, y, width, height, bits, bitsWidth, bitsHeight,
                                    bytesPerRow);
    });
}

// A null canvas or path gives -1, the same value as a failed write.
int faxCanvasWritePng(const FaxCanvas* canvas, const char* path) {
    if (canvas == nullptr || path == nullptr) return -1;
    return faxtiff::Guarded(-1, [&] { return faxtiff::WritePng(*canvas, path); });
}

}  // extern "C"
