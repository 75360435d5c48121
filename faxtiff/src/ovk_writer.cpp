// The fax printer's output stream, written: the counterpart of the converter
// in ovk_converter.cpp, which gives the line counts used here.
#include "faxtiff/ovk_writer.h"

#include <algorithm>
#include <utility>

namespace faxtiff {

// These line counts match the converter's page lengths. A normal page is half of the fine count,
// rounded down: 1143 lines for A4. Any paper besides letter and legal counts as A4.
int OvkPageLines(const OvkPageFormat& format) {
    int fine = 2287;
    if (format.paper == OvkPaper::kLetter) fine = 2148;
    if (format.paper == OvkPaper::kLegal) fine = 2733;
    return format.fine ? fine : fine / 2;
}

COvkWriter::COvkWriter(Sink sink) : sink_(std::move(sink)) {}

// Once the sink fails, ok_ stays false, nothing more is written, and every later call returns
// false.
bool COvkWriter::Put(const std::string& text) {
    if (ok_ && !sink_(text.data(), text.size())) ok_ = false;
    return ok_;
}

bool COvkWriter::StartFax() { return Put("<StartFax>\r\n"); }

bool COvkWriter::StartPage(const OvkPageFormat& format) {
    format_ = format;
    pageLines_ = OvkPageLines(format);
    line_ = 0;
    pendingWhite_ = 0;
    const char* paper = format.paper == OvkPaper::kLetter  ? "<Letter>"
                        : format.paper == OvkPaper::kLegal ? "<Legal>"
                                                           : "<DinA4>";
    return Put(std::string(format.fine ? "<200x200>" : "<200x100>") + paper +
               (format.landscape ? "<Landscape>" : "<Portrait>") + "\r\n<StartPage>\r\n");
}

// A "WhiteLines" count is in units of a sixth of a fine line (a twelfth of a
// normal one).
bool COvkWriter::FlushWhite() {
    if (pendingWhite_ == 0) return ok_;
    // Example: 10 pending normal lines give 120 units, which the converter divides by 12 back into
    // 10 lines.
    const int units = pendingWhite_ * (format_.fine ? 6 : 12);
    pendingWhite_ = 0;
    return Put("<WhiteLines " + std::to_string(units) + ">");
}

bool COvkWriter::Line(const std::uint8_t* bits, std::size_t bytes) {
    if (!ok_) return false;
    // Lines beyond the page length are dropped while still reporting success.
    if (line_ >= pageLines_) return true;
    ++line_;
    std::size_t used = std::min<std::size_t>(bytes, FAX_LINE_BYTES);
    while (used > 0 && bits[used - 1] == 0) --used;
    // Trailing zero bytes are not sent. An all-zero line only adds to pendingWhite_, so each run
    // of blank lines becomes a single WhiteLines tag.
    if (used == 0) {
        ++pendingWhite_;
        return true;
    }
    // The pending white goes out first, so the converter has moved past the blank lines before
    // this block lands.
    if (!FlushWhite()) return false;
    std::string block = "<SendBlock " + std::to_string(used) + ">";
    block.append(reinterpret_cast<const char*>(bits), used);
    return Put(block);
}

bool COvkWriter::StopPage() {
    // The lines never sent count as white, so every page carries exactly pageLines_ lines.
    pendingWhite_ += pageLines_ - line_;
    line_ = pageLines_;
    return FlushWhite() && Put("\r\n<StopPage>\r\n");
}

bool COvkWriter::StopFax() { return Put("<StopFax>\r\n"); }

}  // namespace faxtiff
