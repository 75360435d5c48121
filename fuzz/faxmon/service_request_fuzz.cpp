// The request lines the spooler service reads from its socket.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ovspooler/service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Requests longer than 4096 bytes are skipped.
    if (size > 4096) return 0;
    const auto request =
        ov::spool::ParseServiceRequest(std::string(reinterpret_cast<const char*>(data), size));
    // A parsed print request must carry a nonzero job and a block size from 1 to 1 << 24
    // (16777216) bytes.
    if (request && request->kind == ov::spool::ServiceRequest::Kind::kPrint &&
        (request->job == 0 || request->blockSize == 0 || request->blockSize > (1u << 24))) {
        std::abort();
    }
    return 0;
}
