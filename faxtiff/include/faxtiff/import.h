// Import of fax images from other fax software: any TIFF file libtiff reads
// (Group 4, Group 3 one- or two-dimensional, uncompressed, PackBits, LZW, ...;
// bilevel, grey or colour; any resolution and width; several pages) becomes a
// fax file of this library's standard pages: 1728 pixels at 204 dpi across,
// 196 (fine) or 98 (normal) lines per inch. Pages keep their physical size
// when they fit the fax line and are shrunk to fit it otherwise; pixels that
// fall together are black when any of them is black, so thin lines survive.
#pragma once

#include <functional>
#include <string>

#include "faxtiff/faxtiff.h"

namespace faxtiff {

struct ImportLimits {
    long long maxPixels = 1LL << 28;        // per page of a bilevel image, read a row at a time
    long long maxColourPixels = 1LL << 25;  // per page of grey or colour, read whole
    int maxPages = 10000;
};

// Writes the pages of the TIFF file `source` into the new fax file
// `destination`. Returns the number of pages, or -1 with the reason in *error
// (the destination is then removed). `progress` is called before each page.
FAXTIFF_API int ImportTiff(const char* source, const char* destination, bool fine,
                           std::string* error, const std::function<void(int page)>& progress = {},
                           const ImportLimits& limits = {});

}  // namespace faxtiff
