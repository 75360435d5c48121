// Any bytes read as one line of the scripted front end: a request is either
// refused with a reason or has a non-empty text operation.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mailclient/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    mailclient::Request request;
    std::string error;
    if (mailclient::ParseRequest(line, request, error)) {
        if (request.op.empty() || !request.args.is_object()) {
            std::fprintf(stderr, "request fuzz: an accepted request without an operation\n");
            std::abort();
        }
    } else if (error.empty()) {
        std::fprintf(stderr, "request fuzz: a refusal without a reason\n");
        std::abort();
    }
    return 0;
}
