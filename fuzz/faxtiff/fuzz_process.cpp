// Any file as the input of page processing, with every kind of step: the
// call either fails and leaves no output, or writes no more lines than the
// input's bytes can hold (two lines for every three bytes, each written
// twice at most, as normal pages are), so neither memory nor the output
// grows with what a forged directory claims.
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "faxtiff/faxtiff.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input = faxfuzz::WriteScratchFile("input.fax", data, size);
    const std::string output = faxfuzz::ScratchPath("output.fax");
    const tagProcessStep steps[] = {
        {FAX_STEP_SMOOTH, nullptr},           {FAX_STEP_MERGE_LINES, nullptr},
        {FAX_STEP_HEADER, "<page>|<totalpages>"}, {FAX_STEP_FOOTER2, "x"},
        {FAX_STEP_END, nullptr},
    };
    if (tiffProcess(input.c_str(), output.c_str(), steps, 1, nullptr) == 1) {
        const std::uint64_t lines = faxfuzz::TotalLines(output);
        if (lines > 2 * (std::uint64_t{size} * 8 / 12)) std::abort();
    } else if (std::filesystem::exists(output)) {
        std::abort();
    }
    std::filesystem::remove(output);
    return 0;
}
