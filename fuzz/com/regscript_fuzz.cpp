// Registry scripts from a module's resources: any text is read within the
// depth and size bounds, never applied here.
#include <cstdint>
#include <string_view>

#include "ovcom/regscript.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    (void)ov::com::ParseRegistryScript(text, {{"MODULE", "C:\\x\\ovexcsub.dll"}}, &error);
    return 0;
}
