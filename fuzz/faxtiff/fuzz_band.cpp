// Any bytes as the template of a header or footer band: placeholders, columns
// and drawing stay within the band, whatever the template's length or bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "faxtiff/text_band.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Bounded: templates longer than the limit are cut at once anyway.
    const std::string_view text(reinterpret_cast<const char*>(data), size < 4096 ? size : 4096);
    const faxtiff::BandTimeTexts times{"12:34:56", "2026-12-12", "Saturday, 12 December 2026"};
    const std::string expanded = faxtiff::ExpandBandTemplate(text, 123456, 7890123, times);
    if (expanded.size() > faxtiff::kBandTextLimit) std::abort();
    const int width = faxtiff::MeasureBandText(expanded);
    const int space = faxtiff::MeasureBandText(" ");
    const std::string laidOut = faxtiff::LayoutBandColumns(expanded, width, space);
    // At most 255 spaces between pieces, one gap per "|".
    if (laidOut.size() > expanded.size() * 256 + 1) std::abort();
    std::vector<std::uint8_t> band(faxtiff::kBandBytes);
    faxtiff::RenderBandText(laidOut, band.data());
    return 0;
}
