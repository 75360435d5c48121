// Conversion of the fax printer's output (the "ovk" stream of tagged commands
// and raw scan lines) into a fax file. The converter reads the stream from a
// file in large blocks or straight from memory, and hands each finished page
// to a page sink: the fax file's pages, or whatever a caller in memory wants.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "faxtiff/faxtiff.h"
#include "faxtiff/ovk_converter.h"
#include "guard.h"
#include "ovplatform/platform.h"
#include "unique_fd.h"

namespace faxtiff {
namespace {

constexpr int kLineBytes = FAX_LINE_BYTES;
constexpr std::uint64_t kBufferLines = 2733;  // the longest page: legal at fine resolution
constexpr int kPageLengthA4 = 2287, kPageLengthLetter = 2148, kPageLengthLegal = 2733;
constexpr std::size_t kTagTextLimit = 127;
constexpr std::uint64_t kNumberLimit = 0xFFFFFFFFu;
constexpr std::uint64_t kLinePositionLimit = std::uint64_t{1} << 40;

enum class Keyword {
    kSendBlock, kWhiteLines, kPortrait, kLandscape, kFine, kNormal, kA4, kLetter, kLegal,
    kStartFax, kStopFax, kStartPage, kStopPage, kAbort
};

struct KeywordName {
    const char* text;
    Keyword keyword;
};
// Matched by prefix in this order: the first that the tag text starts with wins.
constexpr KeywordName kKeywords[] = {
    {"sendblock", Keyword::kSendBlock}, {"whitelines", Keyword::kWhiteLines},
    {"portrait", Keyword::kPortrait},   {"landscape", Keyword::kLandscape},
    {"200x200", Keyword::kFine},        {"200x100", Keyword::kNormal},
    {"dina4", Keyword::kA4},            {"letter", Keyword::kLetter},
    {"legal", Keyword::kLegal},         {"startfax", Keyword::kStartFax},
    {"stopfax", Keyword::kStopFax},     {"startpage", Keyword::kStartPage},
    {"stoppage", Keyword::kStopPage},   {"abort", Keyword::kAbort},
};

struct Tag {
    Keyword keyword;
    std::uint64_t number;  // every digit of the tag text, saturated
};

class COvkConverter {
public:
    int Convert(const char* sourcePath, const char* destinationPath);
    int Convert(const std::uint8_t* data, std::size_t size, OvkPageSink& sink);

private:
    bool AllocatePage();
    // Works through the stream up to "stopfax" or its end; false when a page
    // cannot be handed on.
    bool Run();
    bool Refill();
    int ReadByte();
    bool NextTag(Tag& tag);
    bool TakeBlock(std::uint64_t count);
    void Discard(std::uint64_t count);
    bool WritePage();

    UniqueFd source_;  // not open when converting memory
    OvkPageSink* sink_ = nullptr;
    int pageLength_ = kPageLengthA4;
    bool fine_ = true;
    bool landscape_ = false;
    std::uint64_t linePosition_ = 0;
    bool readError_ = false;
    std::array<char, kTagTextLimit + 1> tagText_{};
    std::vector<std::uint8_t> fileBuffer_;  // the printer output in large reads
    const std::uint8_t* readBuffer_ = nullptr;  // the block at hand: read, or the caller's memory
    std::size_t readPosition_ = 0;
    std::size_t readFill_ = 0;
    // The page as the printer sends it (1 = black). Only lines below
    // usedLines_ hold what was sent; every line from there on is blank and
    // its memory is not even touched until a block lands there, so a page
    // costs only the lines that carry ink.
    std::unique_ptr<std::uint8_t[]> page_;
    std::uint64_t usedLines_ = 0;
};

bool COvkConverter::Refill() {
    // Memory is handed over whole: its end is the stream's end.
    if (!source_.valid()) return false;
    const long got = source_.Read(fileBuffer_.data(), fileBuffer_.size());
    if (got < 0) readError_ = true;
    if (got <= 0) return false;
    readBuffer_ = fileBuffer_.data();
    readFill_ = static_cast<std::size_t>(got);
    readPosition_ = 0;
    return true;
}

int COvkConverter::ReadByte() {
    if (readPosition_ == readFill_ && !Refill()) return -1;
    return readBuffer_[readPosition_++];
}

bool COvkConverter::NextTag(Tag& tag) {
    for (;;) {
        // Past the bytes before the next tag in large steps.
        for (;;) {
            if (readPosition_ == readFill_ && !Refill()) return false;
            const auto* start = readBuffer_ + readPosition_;
            const auto* open = static_cast<const std::uint8_t*>(
                std::memchr(start, '<', readFill_ - readPosition_));
            if (open != nullptr) {
                readPosition_ += static_cast<std::size_t>(open - start) + 1;
                break;
            }
            readPosition_ = readFill_;
        }
        int c;
        std::size_t length = 0;
        while (length < kTagTextLimit) {
            c = ReadByte();
            if (c < 0) return false;
            if (c == '>') break;
            if (c == '<') {
                length = 0;
                continue;
            }
            tagText_[length++] = static_cast<char>(c);
        }
        // Lower case, letters and digits only: "SendBlock 216" is "sendblock216".
        std::size_t cleaned = 0;
        std::uint64_t number = 0;
        for (std::size_t i = 0; i < length; ++i) {
            char ch = tagText_[i];
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
                tagText_[cleaned++] = ch;
                if (ch >= '0' && ch <= '9') number = std::min(number * 10 + static_cast<std::uint64_t>(ch - '0'), kNumberLimit);
            }
        }
        if (cleaned == 0) continue;
        const std::string_view text(tagText_.data(), cleaned);
        for (const KeywordName& name : kKeywords) {
            if (text.starts_with(name.text)) {
                tag = {name.keyword, number};
                return true;
            }
        }
    }
}

void COvkConverter::Discard(std::uint64_t count) {
    while (count > 0) {
        if (readPosition_ == readFill_ && !Refill()) return;
        const auto step = std::min(static_cast<std::uint64_t>(readFill_ - readPosition_), count);
        readPosition_ += static_cast<std::size_t>(step);
        count -= step;
    }
}

bool COvkConverter::TakeBlock(std::uint64_t count) {
    if (linePosition_ >= kBufferLines) {
        Discard(count);
        return true;
    }
    const std::uint64_t stored = std::min<std::uint64_t>(count, kLineBytes);
    if (linePosition_ >= usedLines_) {
        // The blank lines skipped up to here, and this one, become real.
        std::memset(page_.get() + usedLines_ * kLineBytes, 0,
                    static_cast<std::size_t>((linePosition_ + 1 - usedLines_) * kLineBytes));
        usedLines_ = linePosition_ + 1;
    }
    std::uint8_t* line = page_.get() + linePosition_ * kLineBytes;
    for (std::uint64_t copied = 0; copied < stored;) {
        if (readPosition_ == readFill_ && !Refill()) return false;
        const auto step =
            std::min(static_cast<std::uint64_t>(readFill_ - readPosition_), stored - copied);
        std::memcpy(line + copied, readBuffer_ + readPosition_, step);
        readPosition_ += static_cast<std::size_t>(step);
        copied += step;
    }
    ++linePosition_;
    Discard(count - stored);
    return true;
}

bool COvkConverter::WritePage() {
    const std::uint64_t lines = fine_ ? static_cast<std::uint64_t>(pageLength_)
                                      : static_cast<std::uint64_t>(pageLength_ / 2);
    // Landscape content is centred vertically on the page.
    std::uint64_t shift = 0;
    if (landscape_ && linePosition_ < kBufferLines && linePosition_ < lines) {
        shift = (lines - linePosition_) / 2;
    }
    if (!sink_->BeginPage(fine_, static_cast<int>(lines))) return false;
    // The buffer itself stays as the printer filled it, so that a second
    // "stoppage" before the next "startpage" repeats the page rather than
    // writing its negative.
    std::array<std::uint8_t, kLineBytes> coded{};
    for (std::uint64_t i = 0; i < lines; ++i) {
        if (i < shift || i - shift >= usedLines_) {
            coded.fill(0xFF);
        } else {
            const std::uint8_t* source = page_.get() + (i - shift) * kLineBytes;
            for (int b = 0; b < kLineBytes; ++b) coded[b] = static_cast<std::uint8_t>(~source[b]);
        }
        if (!sink_->Line(coded.data())) return false;
    }
    return true;
}

bool COvkConverter::AllocatePage() {
    try {
        page_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferLines * kLineBytes);
        usedLines_ = 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool COvkConverter::Run() {
    bool ok = true;
    Tag tag{};
    bool stopped = false;
    while (ok && !stopped && NextTag(tag)) {
        switch (tag.keyword) {
            case Keyword::kStopFax: stopped = true; break;
            case Keyword::kStartPage:
                usedLines_ = 0;  // blank again
                linePosition_ = 0;
                break;
            case Keyword::kStopPage: ok = WritePage(); break;
            case Keyword::kSendBlock: ok = TakeBlock(tag.number); break;
            case Keyword::kWhiteLines:
                linePosition_ = std::min(linePosition_ + tag.number / (fine_ ? 6 : 12), kLinePositionLimit);
                break;
            case Keyword::kFine: fine_ = true; break;
            case Keyword::kNormal: fine_ = false; break;
            case Keyword::kPortrait: landscape_ = false; break;
            case Keyword::kLandscape: landscape_ = true; break;
            case Keyword::kA4: pageLength_ = kPageLengthA4; break;
            case Keyword::kLetter: pageLength_ = kPageLengthLetter; break;
            case Keyword::kLegal: pageLength_ = kPageLengthLegal; break;
            case Keyword::kStartFax:
            case Keyword::kAbort: break;
        }
    }
    // A read error is not the end of the stream.
    return ok && !readError_;
}

// The pages of a fax file being written: standard pages, each line coded as
// it comes.
class FaxFilePages final : public OvkPageSink {
public:
    explicit FaxFilePages(int handle) : handle_(handle) {}
    bool BeginPage(bool fine, int /*lines*/) override {
        const tagFaxPageInfo page = FaxStandardPage(fine ? 1 : 0);
        return tiffAppendPage(handle_, &page) == 0;
    }
    bool Line(const std::uint8_t* line) override {
        return tiffEncodeLine(handle_, line, kLineBytes, 1) == 0;
    }

private:
    int handle_;
};

int COvkConverter::Convert(const char* sourcePath, const char* destinationPath) {
    if (sourcePath == nullptr || destinationPath == nullptr) return -1;
    if (!AllocatePage()) return -1;
    try {
        fileBuffer_.resize(64 * 1024);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    bool ok = false;
    bool created = false;
    int output = -1;
    source_ = OpenForReadingUnshared(sourcePath);
    if (source_.valid() && tiffCreateFile(destinationPath, &output) == 0) {
        created = true;
        FaxFilePages pages(output);
        sink_ = &pages;
        ok = Run();
        sink_ = nullptr;
    }
    source_.Reset();
    if (output >= 0 && tiffCloseFile(output) != 0) ok = false;
    // Only a file this call created is removed: a missing source must not
    // cost the user a file that was already at the destination.
    if (!ok && created) ::unlink(ov::MapPath(destinationPath).c_str());
    return ok ? 0 : -1;
}

int COvkConverter::Convert(const std::uint8_t* data, std::size_t size, OvkPageSink& sink) {
    if (data == nullptr && size > 0) return -1;
    if (!AllocatePage()) return -1;
    readBuffer_ = data;
    readPosition_ = 0;
    readFill_ = data != nullptr ? size : 0;
    sink_ = &sink;
    const bool ok = Run();
    sink_ = nullptr;
    return ok ? 0 : -1;
}

}  // namespace

int ConvertOvkBytes(const std::uint8_t* data, std::size_t size, OvkPageSink& sink) {
    return Guarded(-1, [&] {
        auto converter = std::make_unique<COvkConverter>();
        return converter->Convert(data, size, sink);
    });
}

}  // namespace faxtiff

extern "C" int tiffConvertOvk(const char* sourcePath, const char* destinationPath) {
    return faxtiff::Guarded(-1, [&] {
        auto converter = std::make_unique<faxtiff::COvkConverter>();
        return converter->Convert(sourcePath, destinationPath);
    });
}
