// Feeds arbitrary bytes to the MIME reader of the inbound road, within
// bounds small enough for a fuzzer.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ovmapi/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ovmapi::mime::ParseLimits limits;
    limits.maxBytes = 1u << 20;
    limits.maxParts = 64;
    limits.maxDepth = 6;
    ovmapi::mime::IncomingMail mail;
    std::string error;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (ovmapi::mime::ParseMail(bytes, mail, error, limits)) {
        // What was read stays within what was given.
        if (mail.text.size() > size || mail.tnef.size() > size) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
