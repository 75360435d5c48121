// Page processing: the pages of several fax files merged into one, each page
// smoothed, line-merged and stamped with text bands on the way.
#include "faxtiff/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "faxtiff/page_image.h"
#include "faxtiff/text_band.h"
#include "guard.h"
#include "ovplatform/platform.h"
#include "scoped_handle.h"

namespace faxtiff {
namespace {

constexpr int kMaxListEntries = 256;
// Bands are stamped only into images taller than this.
constexpr int kMinimumBandedLines = 100;

void NoProgress(const char* /*text*/) {}

const char* StepProgressText(int code) {
    switch (code) {
        case FAX_STEP_SMOOTH:
            return "enhancing...";
        case FAX_STEP_MERGE_LINES:
            return "interpolating...";
        case FAX_STEP_HEADER:
            return "rendering header...";
        case FAX_STEP_FOOTER:
            return "rendering footer...";
        case FAX_STEP_HEADER2:
            return "rendering header 2...";
        case FAX_STEP_FOOTER2:
            return "rendering footer 2...";
        default:
            return nullptr;
    }
}

// Compares only the text after the last dot, ignoring case: "a.FAX" passes, while "fax" with no
// dot and "dir.fax/page" (suffix "fax/page") fail.
bool HasFaxExtension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    return dot != std::string_view::npos && ov::EqualsNoCase(path.substr(dot + 1), "fax");
}

// True when both names lead to the same existing file.
bool SameFile(const char* a, const char* b) {
    // Device and inode numbers match for two spellings or links of one file; if either stat fails
    // the answer is false, so an output that does not exist yet never matches an input.
    struct stat first {
    }, second{};
    return ::stat(ov::MapPath(a).c_str(), &first) == 0 &&
           ::stat(ov::MapPath(b).c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Bit 7 of each byte is the leftmost pixel, and a set bit is white: x = 10 reads byte 1 with mask
// 0x20.
bool GetPixel(const std::uint8_t* row, int x) { return (row[x >> 3] & (0x80u >> (x & 7))) != 0; }

// Where a band of a step lies on an image of `lines` lines.
int BandTop(int code, int lines) {
    // The footers are measured from the bottom: on 1100 lines FAX_STEP_FOOTER starts at 1065 and
    // FAX_STEP_FOOTER2 at 1031.
    switch (code) {
        case FAX_STEP_HEADER:
            return 0;
        case FAX_STEP_FOOTER:
            return lines - 35;
        case FAX_STEP_HEADER2:
            return kBandLines;
        case FAX_STEP_FOOTER2:
            return lines - 69;
        default:
            return 0;
    }
}

// Returns 1 on success and 0 on failure; on failure the output file is unlinked.
int ProcessFiles(const std::vector<const char*>& inputs, const char* output,
                 const tagProcessStep* steps, int fine, FaxProgressCallback progress) {
    // Writing over one of the inputs would destroy the pages still to be read.
    for (const char* input : inputs) {
        if (SameFile(input, output)) return 0;
    }
    ScopedFaxHandle out;
    if (tiffCreateFile(output, out.out()) != 0) return 0;

    int totalPages = 0;
    // The count covers every input, including those skipped below for their extension.
    for (const char* input : inputs) totalPages += tiffCountPages(input);

    int result = 1;
    bool loadFailed = false;
    int pageNumber = 0;
    int processed = 0;
    CFaxPageImage image;
    for (const char* input : inputs) {
        // An input that is skipped or cannot be opened leaves result at 1; only a page in progress
        // sets it to 0.
        result = 1;
        // Opening fails as well for a file that is missing or no regular file.
        if (!HasFaxExtension(input)) continue;
        ScopedFaxHandle in;
        if (tiffOpenFile(input, in.out()) != 0) continue;
        tagFaxPageInfo page{};
        // A file with no first page still counts as processed.
        if (tiffFindFirstPage(in.get(), &page) != 0) {
            ++processed;
            continue;
        }
        for (;;) {
            // While a page is in progress result is 0, so a break before the page is written
            // leaves 0.
            result = 0;
            ++pageNumber;
            progress("loading page...");
            // The image is bound to this input's handle again before each page is loaded.
            image.Bind(in.get());
            if (image.LoadPage() != 1) {
                loadFailed = true;
                break;
            }
            // Steps run in list order on every page until FAX_STEP_END; without that marker, the
            // scan stops after kMaxListEntries entries with result left at 0.
            for (int i = 0; i < kMaxListEntries; ++i) {
                const int code = steps[i].code;
                if (code == FAX_STEP_END) {
                    result = 1;
                    break;
                }
                const char* text = StepProgressText(code);
                // A code that StepProgressText does not know is skipped silently, with no progress
                // text.
                if (text == nullptr) continue;
                progress(text);
                switch (code) {
                    case FAX_STEP_SMOOTH:
                        // Smoothing applies only below a vertical resolution of 100 and merging
                        // only above it; exactly 100 gets neither.
                        if (page.yResolution < 100) SmoothImage(image);
                        break;
                    case FAX_STEP_MERGE_LINES:
                        if (page.yResolution > 100) MergeLinePairs(image);
                        break;
                    default:
                        if (image.ImageLines() > kMinimumBandedLines) {
                            DrawTextBand(image, BandTop(code, image.ImageLines()), steps[i].text,
                                         pageNumber, totalPages);
                        }
                        break;
                }
            }
            progress("saving...");
            // The page is written with the standard description chosen by `fine`, not with the
            // input page's own description.
            const tagFaxPageInfo standard = FaxStandardPage(fine);
            if (tiffAppendPage(out.get(), &standard) != 0) break;
            image.WriteToPage(out.get(), fine);
            progress("ready...\n");
            result = 1;
            if (tiffFindNextPage(in.get(), &page) != 0) break;
        }
        if (loadFailed) break;
        ++processed;
    }
    image.FreeImage();
    // If no input was processed, even though every page loaded, the call fails.
    if (loadFailed || processed == 0) result = 0;
    // A page that could not be written completely is a failure as well.
    if (!out.Close()) result = 0;
    if (result == 0) ::unlink(ov::MapPath(output).c_str());
    return result;
}

}  // namespace

// For each pixel, counts black among the 3×3 pixels around it and sets white when at most four are
// black. A lone black dot (one black) turns white, and a white pixel with five black neighbours
// turns black. Rows are unpacked into buffers before being overwritten, so every neighbour is read
// from the original image.
void SmoothImage(CFaxPageImage& image) {
    std::uint8_t* pixels = image.Image();
    const int lines = image.ImageLines();
    if (pixels == nullptr || lines < 2) return;
    // Black counts of the three lines around the current one, column by
    // column, with a white border one pixel wide on every side.
    constexpr int kWidth = FAX_LINE_PIXELS;
    std::vector<std::uint8_t> above, current, below;
    // If allocation fails, the image is left as it was.
    try {
        above.assign(kWidth + 2, 0);
        current.assign(kWidth + 2, 0);
        below.assign(kWidth + 2, 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    auto unpack = [&](int line, std::vector<std::uint8_t>& black) {
        if (line < 0 || line >= lines) {
            std::fill(black.begin(), black.end(), 0);
            return;
        }
        const std::uint8_t* row = pixels + static_cast<std::size_t>(line) * FAX_LINE_BYTES;
        for (int x = 0; x < kWidth; ++x)
            black[static_cast<std::size_t>(x) + 1] = GetPixel(row, x) ? 0 : 1;
    };
    unpack(-1, above);
    unpack(0, current);
    for (int y = 0; y < lines; ++y) {
        unpack(y + 1, below);
        std::uint8_t* row = pixels + static_cast<std::size_t>(y) * FAX_LINE_BYTES;
        std::memset(row, 0, FAX_LINE_BYTES);
        // `column` starts with the white border at x = -1 and `next` with column 0, so the first
        // window spans the border column and columns 0 and 1.
        int column = above[0] + current[0] + below[0];
        int next = above[1] + current[1] + below[1];
        for (int x = 0; x < kWidth; ++x) {
            const int previous = column;
            column = next;
            const auto right = static_cast<std::size_t>(x) + 2;
            next = above[right] + current[right] + below[right];
            const int black = previous + column + next;
            // White when more than four of the nine pixels are white.
            if (9 - black > 4) row[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
        }
        // The buffers rotate: the old `above` becomes `below` and is overwritten by the next
        // unpack.
        std::swap(above, current);
        std::swap(current, below);
    }
}

// ANDs each pair of lines (0 and 1, 2 and 3, and so on), so a pixel stays white only when it is
// white in both lines: 0xF0 & 0x3C gives 0x30 in both. An odd last line is left unchanged.
void MergeLinePairs(CFaxPageImage& image) {
    std::uint8_t* pixels = image.Image();
    if (pixels == nullptr) return;
    for (int line = 0; line + 1 < image.ImageLines(); line += 2) {
        std::uint8_t* first = pixels + static_cast<std::size_t>(line) * FAX_LINE_BYTES;
        std::uint8_t* second = first + FAX_LINE_BYTES;
        for (int i = 0; i < FAX_LINE_BYTES; ++i) {
            const auto merged = static_cast<std::uint8_t>(first[i] & second[i]);
            first[i] = merged;
            second[i] = merged;
        }
    }
}

}  // namespace faxtiff

extern "C" {

int tiffProcessEx(const char* const* inputPaths, const char* outputPath,
                  const tagProcessStep* steps, int fine, FaxProgressCallback progress) {
    if (inputPaths == nullptr || outputPath == nullptr || steps == nullptr) return 0;
    return faxtiff::Guarded(0, [&] {
        std::vector<const char*> inputs;
        // Paths are taken up to the first null, but no more than kMaxListEntries.
        for (int i = 0; i < faxtiff::kMaxListEntries && inputPaths[i] != nullptr; ++i)
            inputs.push_back(inputPaths[i]);
        return faxtiff::ProcessFiles(inputs, outputPath, steps, fine,
                                     progress != nullptr ? progress : &faxtiff::NoProgress);
    });
}

int tiffProcess(const char* inputPath, const char* outputPath, const tagProcessStep* steps,
                int fine, FaxProgressCallback progress) {
    if (inputPath == nullptr) return 0;
    // The single path becomes a one-entry, null-terminated list.
    const char* const list[] = {inputPath, nullptr};
    return tiffProcessEx(list, outputPath, steps, fine, progress);
}

}  // extern "C"
