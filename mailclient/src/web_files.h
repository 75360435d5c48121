// The page's files (mailclient/web/), built into the program: the build
// turns each into a byte array (mailclient/web/embed.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace mailclient {

struct WebFile {
    const char* name;  // "index.html"
    const char* type;  // its media type
    const unsigned char* data;
    std::size_t size;
};

// Nothing for a name that is not one of the page's files.
const WebFile* FindWebFile(std::string_view name);

}  // namespace mailclient
