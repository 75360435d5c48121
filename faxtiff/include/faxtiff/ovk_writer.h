// Writing the fax printer's output (the "ovk" stream that tiffConvertOvk
// reads): settings tags, then per page "StartPage", one "SendBlock" per line
// with ink (its bytes up to the last one with ink), "WhiteLines" for runs of
// empty lines and "StopPage"; "StopFax" ends the document. Lines are sent
// whole, trailing white lines included, so a page reaches the converter with
// its full length and is written as it was drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "faxtiff/faxtiff.h"

namespace faxtiff {

enum class OvkPaper { kA4, kLetter, kLegal };

struct OvkPageFormat {
    OvkPaper paper = OvkPaper::kA4;
    bool fine = true;        // 204 x 196 dpi, else 204 x 98
    bool landscape = false;  // marked as landscape
};

// The number of lines the converter writes for a page of this format.
FAXTIFF_API int OvkPageLines(const OvkPageFormat& format);

class FAXTIFF_API COvkWriter {
public:
    // Receives the stream in pieces; false stops the writer (every later
    // call returns false).
    using Sink = std::function<bool(const char* data, std::size_t size)>;
    explicit COvkWriter(Sink sink);

    bool StartFax();
    // The format's tags, then "StartPage".
    bool StartPage(const OvkPageFormat& format);
    // One scan line, 1 = black, first pixel in the most significant bit,
    // left-aligned on the fax line; bytes beyond the 216 of a fax line are
    // not sent. Lines past the page's length are dropped.
    bool Line(const std::uint8_t* bits, std::size_t bytes);
    // The rest of the page as white lines, then "StopPage".
    bool StopPage();
    bool StopFax();

private:
    bool Put(const std::string& text);
    bool FlushWhite();

    Sink sink_;
    bool ok_ = true;
    OvkPageFormat format_;
    int pageLines_ = 0;
    int line_ = 0;          // lines of the page given so far
    int pendingWhite_ = 0;  // empty lines not sent yet
};

}  // namespace faxtiff
