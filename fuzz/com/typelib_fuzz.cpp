// Type libraries read from any file: the reader either refuses the text or
// gives a library that writes and reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ovcom/typelib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto library = ov::com::ParseTypeLibrary(text);
    if (!library) return 0;
    const std::string written = ov::com::FormatTypeLibrary(*library);
    auto again = ov::com::ParseTypeLibrary(written);
    if (!again || ov::com::FormatTypeLibrary(*again) != written) std::abort();
    return 0;
}
