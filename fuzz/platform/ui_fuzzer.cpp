// Dialog templates, bitmaps and the screen setting: any bytes.
#include <cstdint>
#include <string_view>

#include "ovplatform/ui.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    // Only a template that parses has its controls converted, each rectangle from dialog units to
    // pixels at the template's font size; the results are thrown away.
    if (auto parsed = ov::ParseDialogTemplate(bytes, &error)) {
        for (const auto& control : parsed->controls) {
            (void)ov::DialogUnitsToPixels(RECT{control.x, control.y, control.x + control.width,
                                               control.y + control.height},
                                          parsed->fontPoints);
        }
    }
    (void)ov::DecodeBitmap(bytes);
    (void)ov::ParseScreenSetting(bytes);
    return 0;
}
