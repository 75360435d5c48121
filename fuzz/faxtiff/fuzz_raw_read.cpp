// Any file as a fax file whose pages are read as coded data: line by line
// with several buffer sizes and minimum lengths, and in blocks with and
// without line skipping and bit reversal. Buffers are exactly as large as
// the call is told, so that a byte written past them is caught.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "faxtiff/t4_coding.h"
#include "fuzz_support.h"

namespace {

constexpr int kMaxPages = 16;
constexpr int kMaxCalls = 2048;  // per pass over a page

void Check(bool condition) {
    if (!condition) std::abort();
}

void ReadLines(int handle, const tagFaxPageInfo& page, int capacity, int minimumLength) {
    Check(tiffRewindPage(handle) == 0);
    const std::uint8_t end = page.fillOrder == 1 ? 0x01 : 0x80;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(capacity));
    for (int call = 0; call < kMaxCalls; ++call) {
        const int got = tiffReadLine(handle, buffer.data(), capacity, minimumLength);
        Check(got >= 0 && got <= capacity);
        if (got == 0) return;
        // A line shorter than the buffer is filled to the minimum and ends
        // in the EOL's last byte.
        if (got < capacity) {
            Check(got > minimumLength && buffer[static_cast<std::size_t>(got - 1)] == end);
        }
    }
}

// Reads the page in blocks; returns the bytes delivered, or -1 when the
// pass was cut short.
long ReadBlocks(int handle, int chunk, int skip, int reverse, std::vector<std::uint8_t>& all) {
    Check(tiffRewindPage(handle) == 0);
    all.clear();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk));
    int previousLeft = -1;
    for (int call = 0; call < kMaxCalls; ++call) {
        int left = -1;
        const int got = tiffReadDataFast(handle, buffer.data(), chunk, skip, reverse, &left);
        if (got < 0) return -1;
        Check(got <= chunk && left >= 0 && (previousLeft < 0 || left <= previousLeft));
        previousLeft = left;
        if (got == 0) {
            Check(left == 0);
            return static_cast<long>(all.size());
        }
        all.insert(all.end(), buffer.begin(), buffer.begin() + got);
    }
    return -1;
}

void ReadPage(int handle, const tagFaxPageInfo& page) {
    struct LineVariant {
        int capacity, minimumLength;
    };
    for (const LineVariant v :
         {LineVariant{1, 0}, LineVariant{7, 3}, LineVariant{64, 40}, LineVariant{512, 0},
          LineVariant{512, 300}, LineVariant{4096, -5}}) {
        ReadLines(handle, page, v.capacity, v.minimumLength);
    }
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> reversed;
    for (const int chunk : {1, 100, 5000}) {
        for (const int skip : {0, 1}) {
            const long total = ReadBlocks(handle, chunk, skip, 0, plain);
            // Without skipping, or on a normal page, every byte arrives.
            if (total >= 0 && (skip == 0 || page.yResolution <= 100)) {
                Check(static_cast<std::uint32_t>(total) == page.stripBytes);
            }
            if (total >= 0 && ReadBlocks(handle, chunk, skip, 1, reversed) >= 0) {
                faxtiff::ReverseBits(reversed.data(), reversed.size());
                Check(reversed == plain);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = faxfuzz::WriteScratchFile("input.fax", data, size);
    int handle = -1;
    if (tiffOpenFile(path.c_str(), &handle) == 0) {
        tagFaxPageInfo page{};
        int pages = 0;
        for (int found = tiffFindFirstPage(handle, &page); found == 0 && pages < kMaxPages;
             found = tiffFindNextPage(handle, &page)) {
            ++pages;
            ReadPage(handle, page);
        }
        if (tiffCloseFile(handle) != 0) std::abort();
    }
    return 0;
}
