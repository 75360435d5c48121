// Any bytes as bitmap lines (216 bytes each, what is left over as one shorter
// line): every line coded with room to spare, with exactly the room its code
// takes and a little more, and with the rooms around the least with which
// the encoder stops checking bounds, gives the same bytes; one byte less is
// refused; stretches of empty lines coded in one go give the bytes of one at
// a time; and the coded lines decode back to themselves through the
// bit-by-bit code-tree walk, in both bit orders.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "faxtiff/t4_coding.h"
#include "memory_source.h"

namespace {

constexpr std::size_t kLineBytes = FAX_LINE_BYTES;
constexpr std::size_t kMostLines = 32;


// Codes a line with plenty of room, then into buffers of exactly the room
// given (a store past it is caught by the address sanitizer): the bytes the
// code takes and a few more, and the sizes around the least room with which
// the encoder stops checking bounds on the way. All must give the same
// bytes, and one byte less than the code takes must fail.
std::vector<std::uint8_t> Code(const std::uint8_t* line, std::size_t lineBytes) {
    std::vector<std::uint8_t> roomy(8 * lineBytes + 64);
    const int length = faxtiff::EncodeLineLsbFirst(line, lineBytes, roomy.data(), roomy.size());
    // Every run of a line of at most 1728 pixels can be coded.
    if (length <= 0) std::abort();
    roomy.resize(static_cast<std::size_t>(length));
    std::vector<std::size_t> rooms;
    for (std::size_t extra = 0; extra <= 8; ++extra) rooms.push_back(roomy.size() + extra);
    for (std::size_t extra = 0; extra <= 16; ++extra) rooms.push_back(6 * lineBytes + extra);
    for (const std::size_t room : rooms) {
        if (room < roomy.size()) continue;
        const auto exact = std::make_unique<std::uint8_t[]>(room);
        if (faxtiff::EncodeLineLsbFirst(line, lineBytes, exact.get(), room) != length ||
            !std::equal(roomy.begin(), roomy.end(), exact.get())) {
            std::abort();
        }
    }
    std::vector<std::uint8_t> tight(roomy.size() - 1);
    if (faxtiff::EncodeLineLsbFirst(line, lineBytes, tight.data(), tight.size()) != -1) std::abort();
    return roomy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t fullLines = std::min(size / kLineBytes, kMostLines);
    const std::size_t restBytes = size > kMostLines * kLineBytes ? 0 : size % kLineBytes;

    std::vector<std::vector<std::uint8_t>> coded;
    for (std::size_t i = 0; i < fullLines; ++i) coded.push_back(Code(data + i * kLineBytes, kLineBytes));
    if (restBytes > 0) coded.push_back(Code(data + fullLines * kLineBytes, restBytes));

    // The empty lines at the start, in one go.
    if (fullLines > 0) {
        std::vector<std::uint8_t> out(fullLines * faxtiff::kEmptyLineCodedBytes);
        const int empty = faxtiff::EncodeEmptyLinesLsbFirst(data, kLineBytes, static_cast<int>(fullLines),
                                                            out.data(), out.size());
        std::size_t expected = 0;
        while (expected < fullLines && coded[expected].size() == faxtiff::kEmptyLineCodedBytes &&
               std::all_of(data + expected * kLineBytes, data + (expected + 1) * kLineBytes,
                           [](std::uint8_t b) { return b == 0xFF; })) {
            ++expected;
        }
        if (static_cast<std::size_t>(empty) != expected) std::abort();
        for (std::size_t i = 0; i < expected; ++i) {
            if (std::memcmp(out.data() + i * faxtiff::kEmptyLineCodedBytes, coded[i].data(),
                            faxtiff::kEmptyLineCodedBytes) != 0) {
                std::abort();
            }
        }
    }

    // The page's leading EOL, then the lines; decoded one bit at a time.
    for (const bool lsbFirst : {true, false}) {
        std::vector<std::uint8_t> stream = {0x00, 0x80};
        for (const auto& line : coded) stream.insert(stream.end(), line.begin(), line.end());
        if (!lsbFirst) faxtiff::ReverseBits(stream.data(), stream.size());
        faxfuzz::MemorySource source{stream.data(), stream.size(), 0};
        faxtiff::T4LineDecoder decoder;
        decoder.Reset(&faxfuzz::FetchFromMemory, &source, lsbFirst);
        std::uint8_t decoded[kLineBytes];
        for (std::size_t i = 0; i < coded.size(); ++i) {
            if (decoder.DecodeLineReference(decoded, sizeof decoded) != static_cast<int>(kLineBytes)) std::abort();
            const std::size_t bytes = i < fullLines ? kLineBytes : restBytes;
            // A shorter line is completed in white.
            if (std::memcmp(decoded, data + i * kLineBytes, bytes) != 0 ||
                !std::all_of(decoded + bytes, decoded + kLineBytes, [](std::uint8_t b) { return b == 0xFF; })) {
                std::abort();
            }
        }
    }
    return 0;
}
