// The command lines of `faxprint` and of the `kestrinfax` backend, and the
// device URI CUPS hands the backend. Input: arguments separated by NUL bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend_args.h"
#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Inputs longer than 4096 bytes are skipped, which keeps each run short.
    if (size > 4096) return 0;
    std::vector<std::string> args;
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        // Each NUL ends one argument, so two NULs in a row give an empty argument.
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // The last argument needs no closing NUL: "a\0" gives "a" and an empty string, and an empty
    // input gives no arguments at all.
    if (size > 0) args.push_back(current);

    auto command = faxprint::ParseArguments(args);
    if (auto* parsed = std::get_if<faxprint::Command>(&command)) {
        // A parsed print command must name both a file and a printer, and a block size, when one
        // is given, must not be zero.
        if (parsed->action == faxprint::Command::Action::Print &&
            (parsed->file.empty() || parsed->printer.empty())) {
            std::abort();
        }
        if (parsed->blockSize && *parsed->blockSize == 0) std::abort();
    }
    auto job = kestrinfax::ParseBackendArguments(args);
    if (auto* parsed = std::get_if<kestrinfax::BackendJob>(&job)) {
        // Outside discovery a backend job must ask for at least one copy.
        if (!parsed->discovery && parsed->copies < 1) std::abort();
    }
    for (const auto& arg : args) {
        auto port = kestrinfax::PortFromDeviceUri(arg);
        // Any argument that yields a port yields exactly "KESTRINFAX:".
        if (port && *port != "KESTRINFAX:") std::abort();
    }
    return 0;
}
