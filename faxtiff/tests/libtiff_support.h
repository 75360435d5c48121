// Reading fax files with libtiff, software nobody here wrote, for the tests
// that check what this library writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace faxtest {

// Collects every warning and error libtiff reports while it lives.
class LibtiffMessages {
public:
    LibtiffMessages();
    ~LibtiffMessages();
    LibtiffMessages(const LibtiffMessages&) = delete;
    LibtiffMessages& operator=(const LibtiffMessages&) = delete;

    bool empty() const;
    // The first message, or "" when there is none.
    std::string first() const;
};

struct LibtiffPage {
    std::uint32_t width = 0, length = 0, group3Options = 0;
    std::uint16_t compression = 0, fillOrder = 0, photometric = 0;
    float yResolution = 0;
    Bytes bitmap;  // as libtiff decodes it, the first 1728 pixels a line: 1 = black
};

// Every page libtiff finds in the file, each decoded line by line.
std::vector<LibtiffPage> ReadWithLibtiff(const std::filesystem::path& path);

// A bitmap with black and white exchanged (libtiff's WhiteIsZero lines
// against this library's 1 = white).
Bytes Inverted(Bytes bytes);

}  // namespace faxtest
