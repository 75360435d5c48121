/*
 * Parses one or more concatenated PBM images, in binary P4 or plain P1 form, from a byte span, and
 * converts between image rows and 1728-pixel fax lines whose bits are the inverse of PBM's, so a
 * set fax bit is white. A private Reader walks the span, skipping whitespace and comments and
 * reading bounded decimal header numbers. A P4 raster is taken as a span into the input, so the
 * input must outlive the images, while a P1 raster is unpacked into packed rows.
 */
#include "pbm.h"

#include <algorithm>
#include <cstring>

namespace faxtiff::pbm {
namespace {

// Fax lines pack eight pixels per byte: 1728 / 8 = 216.
constexpr int kFaxLineBytes = 216;
constexpr int kFaxLinePixels = 1728;

bool IsSpace(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool AtEnd() const { return position_ >= data_.size(); }
    std::size_t Remaining() const { return data_.size() - position_; }
    std::size_t Position() const { return position_; }
    const std::uint8_t* Here() const { return data_.data() + position_; }
    void Skip(std::size_t count) { position_ += count; }

    // Whitespace and comments ("#" to the end of the line) between header fields.
    void SkipSpaceAndComments() {
        while (!AtEnd()) {
            if (IsSpace(data_[position_])) {
                ++position_;
            } else if (data_[position_] == '#') {
                while (!AtEnd() && data_[position_] != '\n' && data_[position_] != '\r') ++position_;
            } else {
                break;
            }
        }
    }

    // Checking the limit after each digit keeps number from overflowing; e.g. with limit 1728 the
    // input 17280 fails at its fifth digit. Zero is accepted.
    bool Number(int limit, int& value) {
        SkipSpaceAndComments();
        if (AtEnd() || data_[position_] < '0' || data_[position_] > '9') return false;
        long long number = 0;
        while (!AtEnd() && data_[position_] >= '0' && data_[position_] <= '9') {
            number = number * 10 + (data_[position_] - '0');
            if (number > limit) return false;
            ++position_;
        }
        value = static_cast<int>(number);
        return true;
    }

    // At the end it returns -1 without advancing, which no caller mistakes for a byte value.
    int Byte() { return AtEnd() ? -1 : data_[position_++]; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t position_ = 0;
};

}  // namespace

bool ParseImages(std::span<const std::uint8_t> data, std::vector<Image>& images, std::string& error,
                 const Limits& limits) {
    images.clear();
    Reader reader(data);
    // Leading blanks are skipped first so an all-blank input reports no image rather than a bad
    // magic number.
    reader.SkipSpaceAndComments();
    if (reader.AtEnd()) {
        error = "no image in the file";
        return false;
    }
    while (!reader.AtEnd()) {
        // Each image starts with the two-byte magic; at the end Byte returns -1, which fails the
        // check.
        const int p = reader.Byte();
        const int kind = reader.Byte();
        if (p != 'P' || (kind != '4' && kind != '1')) {
            error = "image " + std::to_string(images.size() + 1) + ": not a PBM image (P1 or P4 expected)";
            return false;
        }
        Image image;
        if (!reader.Number(limits.maxWidth, image.width) || !reader.Number(limits.maxHeight, image.height)) {
            error = "image " + std::to_string(images.size() + 1) + ": bad or too large width or height";
            return false;
        }
        const std::size_t rowBytes = image.RowBytes();
        const std::size_t rasterBytes = rowBytes * static_cast<std::size_t>(image.height);
        if (kind == '4') {
            // One whitespace character, then the raster.
            if (reader.AtEnd() || !IsSpace(static_cast<std::uint8_t>(reader.Byte())) ||
                reader.Remaining() < rasterBytes) {
                error = "image " + std::to_string(images.size() + 1) + ": raster cut short";
                return false;
            }
            image.raster = std::span<const std::uint8_t>(reader.Here(), rasterBytes);
            reader.Skip(rasterBytes);
        } else {
            // Every pixel takes at least one character of the input.
            const std::size_t pixels = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
            // Rejects a short input before the rows are allocated.
            if (reader.Remaining() < pixels) {
                error = "image " + std::to_string(images.size() + 1) + ": raster cut short";
                return false;
            }
            // Rows start zeroed, so only '1' pixels need setting; bits go most significant first,
            // e.g. x=10 sets 0x80 >> 2 = 0x20 in byte 1.
            image.rows.assign(rasterBytes, 0);
            for (int y = 0; y < image.height; ++y) {
                for (int x = 0; x < image.width; ++x) {
                    reader.SkipSpaceAndComments();
                    const int c = reader.Byte();
                    if (c != '0' && c != '1') {
                        error = "image " + std::to_string(images.size() + 1) + ": bad pixel in plain raster";
                        return false;
                    }
                    if (c == '1') {
                        image.rows[static_cast<std::size_t>(y) * rowBytes + static_cast<std::size_t>(x >> 3)] |=
                            static_cast<std::uint8_t>(0x80u >> (x & 7));
                    }
                }
            }
        }
        images.push_back(std::move(image));
        // Skipping trailing blanks lets the loop end after the last image instead of trying to
        // parse another.
        reader.SkipSpaceAndComments();
    }
    return true;
}

// Writes lineCount fax lines as a 1728-wide P4 image, inverting each byte back to PBM's
// black-is-one; lines must hold lineCount * 216 bytes.
std::string FaxLinesToP4(const std::uint8_t* lines, int lineCount) {
    std::string out = "P4\n" + std::to_string(kFaxLinePixels) + " " + std::to_string(lineCount) + "\n";
    const std::size_t header = out.size();
    const std::size_t bytes = static_cast<std::size_t>(lineCount) * kFaxLineBytes;
    out.resize(header + bytes);
    for (std::size_t i = 0; i < bytes; ++i) out[header + i] = static_cast<char>(~lines[i]);
    return out;
}

// Pixels past 1728 are dropped and a narrower row is padded with white, since the line starts as
// all 0xFF.
void ImageRowToFaxLine(const Image& image, int row, std::uint8_t* faxLine) {
    std::memset(faxLine, 0xFF, kFaxLineBytes);
    const int width = std::min(image.width, kFaxLinePixels);
    const std::uint8_t* source = image.Raster().data() + static_cast<std::size_t>(row) * image.RowBytes();
    const int wholeBytes = width / 8;
    for (int i = 0; i < wholeBytes; ++i) faxLine[i] = static_cast<std::uint8_t>(~source[i]);
    if (width % 8 != 0) {
        // Pixels past the image's width are white.
        const auto inside = static_cast<std::uint8_t>(0xFFu << (8 - width % 8));
        faxLine[wholeBytes] = static_cast<std::uint8_t>(~(source[wholeBytes] & inside));
    }
}

}  // namespace faxtiff::pbm
