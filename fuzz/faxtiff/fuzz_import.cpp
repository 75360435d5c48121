// Any bytes as a TIFF file from other fax software: imported with small
// limits, the result is a fax file whose pages are all standard pages.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "faxtiff/faxtiff.h"
#include "faxtiff/import.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return 0;
    const std::string source = faxfuzz::WriteScratchFile("input.tif", data, size);
    const std::string destination = faxfuzz::ScratchPath("imported.fax");
    faxtiff::ImportLimits limits;
    limits.maxPixels = 1 << 22;
    limits.maxColourPixels = 1 << 20;
    limits.maxPages = 8;
    std::string error;
    const int pages = faxtiff::ImportTiff(source.c_str(), destination.c_str(), (size & 1) != 0,
                                          &error, {}, limits);
    if (pages < 0) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (pages == 0 || pages > 8 || tiffCountPages(destination.c_str()) != pages) std::abort();
    return 0;
}
