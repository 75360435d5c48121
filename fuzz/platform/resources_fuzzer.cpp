// Module files read for their resources: any bytes, as an ELF image and as
// a bare resource table.
#include <cstdint>
#include <string_view>

#include "ovplatform/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view image(reinterpret_cast<const char*>(data), size);
    if (auto section = ov::ResourceSectionOfImage(image)) {
        (void)ov::FindResourceInSection(*section, "REGISTRY", 103);
        (void)ov::FindResourceInSection(*section, "TYPELIB", 1);
    }
    (void)ov::FindResourceInSection(image, "registry", 103);
    return 0;
}
