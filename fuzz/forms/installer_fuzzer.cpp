// The installer's reading of the registered opener command: whatever the
// registry holds, a program found is the text up to an ".exe" ending,
// without opening quotes or surrounding white space.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formsetup/installer.h"
#include "ovplatform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1u << 16) return 0;
    const std::string_view command(reinterpret_cast<const char*>(data), size);
    if (const auto client = formsetup::ClientFromCommand(command)) {
        if (client->size() < 4 || !ov::EqualsNoCase(std::string_view(*client).substr(client->size() - 4), ".exe") ||
            client->front() == '"' || client->front() == ' ' || client->front() == '\t' || client->front() == '\n') {
            std::abort();
        }
    }
    return 0;
}
