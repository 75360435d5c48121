// Any bytes as coded page data: the table-driven decoder, one line a call
// and several lines a call, must deliver exactly the lines of the bit-by-bit
// code-tree walk, in both bit orders.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "faxtiff/t4_coding.h"
#include "memory_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr int kLineBytes = 216;
    constexpr int kMostLinesACall = 5;
    // The input's length picks how many lines each call of DecodeLines asks for.
    const int batch = 1 + static_cast<int>(size % kMostLinesACall);
    for (bool lsbFirst : {true, false}) {
        faxfuzz::MemorySource fastSource{data, size, 0};
        faxfuzz::MemorySource batchSource{data, size, 0};
        faxfuzz::MemorySource slowSource{data, size, 0};
        faxtiff::T4LineDecoder fast;
        faxtiff::T4LineDecoder batched;
        faxtiff::T4LineDecoder slow;
        fast.Reset(&faxfuzz::FetchFromMemory, &fastSource, lsbFirst);
        batched.Reset(&faxfuzz::FetchFromMemory, &batchSource, lsbFirst);
        slow.Reset(&faxfuzz::FetchFromMemory, &slowSource, lsbFirst);
        std::uint8_t fastLine[256];
        std::uint8_t slowLine[256];
        std::uint8_t rows[kMostLinesACall * kLineBytes];
        int rowsHeld = 0;
        int nextRow = 0;
        bool batchesEnded = false;
        for (;;) {
            const int a = fast.DecodeLine(fastLine, sizeof fastLine);
            const int b = slow.DecodeLineReference(slowLine, sizeof slowLine);
            if (a != b) std::abort();
            if (nextRow == rowsHeld && !batchesEnded) {
                rowsHeld = batched.DecodeLines(rows, batch);
                nextRow = 0;
                batchesEnded = rowsHeld < batch;
            }
            const bool batchHasLine = nextRow < rowsHeld;
            if (batchHasLine != (b != 0)) std::abort();
            if (a == 0) break;
            if (std::memcmp(fastLine, slowLine, sizeof fastLine) != 0) std::abort();
            if (std::memcmp(rows + nextRow * kLineBytes, slowLine, kLineBytes) != 0) std::abort();
            ++nextRow;
        }
    }
    return 0;
}
