// The fax printer's output ("ovk") converted from memory: the same converter
// as tiffConvertOvk, which reads a file and writes a fax file, with the
// stream in the caller's memory and each page handed to the caller's sink.
// Nothing touches a file, so a caller can convert many streams quickly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "faxtiff/faxtiff.h"

namespace faxtiff {

// Receives the converted pages in order.
class FAXTIFF_API OvkPageSink {
public:
    virtual ~OvkPageSink() = default;
    // A page starts: fine (196 lines per inch) or normal, with `lines` lines
    // to follow. False stops the conversion.
    virtual bool BeginPage(bool fine, int lines) = 0;
    // The page's next line: 216 bytes, 1 = white, as a fax page holds it.
    // False stops the conversion.
    virtual bool Line(const std::uint8_t* line) = 0;
};

// Converts the printer output data[0, size) page by page into sink, as
// tiffConvertOvk converts a file. Returns 0, or -1 when the stream ends
// inside a block, a page could not be handed on (the sink refused it) or no
// memory was left for the page buffer.
FAXTIFF_API int ConvertOvkBytes(const std::uint8_t* data, std::size_t size, OvkPageSink& sink);

}  // namespace faxtiff
