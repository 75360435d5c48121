// The page rasters the filter reads from Ghostscript, turned into the
// printer output stream: any bytes, bounded memory, output in proportion to
// the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filter_job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    std::FILE* in = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (in == nullptr) return 0;
    std::size_t written = 0;
    faxtiff::COvkWriter writer([&](const char*, std::size_t n) {
        written += n;
        return true;
    });
    faxtiff::OvkPageFormat format;
    format.fine = (data[0] & 1) != 0;
    std::string error;
    auto pages = ovkfilter::RasterToOvk(
        in, writer, format, [](int page) { return page == 1; }, nullptr, &error,
        ovkfilter::RasterLimits{4096, 4096});
    std::fclose(in);
    if (!pages && error.empty()) std::abort();
    if (pages && *pages == 0 && written != 0) std::abort();  // no page, no stream
    // A page costs its tags, and a line at most a block tag and its bytes.
    if (written > 64 + size * 16 + (pages ? static_cast<std::size_t>(*pages) * 300 : 0))
        std::abort();
    return 0;
}
