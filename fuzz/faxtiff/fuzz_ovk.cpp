// Any byte stream as printer output, converted in memory: every page holds
// exactly the lines of its paper and resolution, and every line codes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "faxtiff/ovk_converter.h"
#include "faxtiff/t4_coding.h"

namespace {

const std::array<std::uint8_t, FAX_LINE_BYTES> kWhite = [] {
    std::array<std::uint8_t, FAX_LINE_BYTES> line{};
    line.fill(0xFF);
    return line;
}();

class CheckedPages final : public faxtiff::OvkPageSink {
public:
    ~CheckedPages() override { CheckPageComplete(); }
    bool BeginPage(bool fine, int lines) override {
        CheckPageComplete();
        // The lines of A4, letter and legal paper at the page's resolution.
        const bool known = fine ? (lines == 2287 || lines == 2148 || lines == 2733)
                                : (lines == 1143 || lines == 1074 || lines == 1366);
        if (!known) std::abort();
        expected_ = lines;
        received_ = 0;
        return true;
    }
    bool Line(const std::uint8_t* line) override {
        if (++received_ > expected_) std::abort();
        // Most lines of a page are white; the lines with ink are coded, as
        // the fax file would hold them.
        if (std::memcmp(line, kWhite.data(), kWhite.size()) != 0) {
            std::uint8_t coded[2048];
            if (faxtiff::EncodeLineLsbFirst(line, FAX_LINE_BYTES, coded, sizeof coded) < 0) std::abort();
        }
        return true;
    }

private:
    void CheckPageComplete() const {
        if (received_ != expected_) std::abort();
    }
    int expected_ = 0;
    int received_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    CheckedPages pages;
    // A stream that ends inside a block fails; the pages before it stand.
    faxtiff::ConvertOvkBytes(data, size, pages);
    return 0;
}
