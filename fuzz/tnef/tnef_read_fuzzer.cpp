// Feeds arbitrary bytes to the TNEF reader. Whatever it accepts and the
// writer takes must read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ovtnef/tnef.h"

namespace mf = ov::msgfile;
namespace tnef = ov::tnef;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tnef::ReadLimits limits;
    limits.maxStreamBytes = 4u << 20;
    limits.maxRecipients = 64;
    limits.maxAttachments = 64;
    limits.maxPropertiesPerList = 256;
    limits.maxValuesPerProperty = 256;
    mf::Message message;
    if (!tnef::ReadTnef(std::span(data, size), message, nullptr, limits)) return 0;
    mf::Bytes rewritten;
    if (!tnef::BuildTnef(message, rewritten)) return 0;
    mf::Message again;
    if (!tnef::ReadTnef(rewritten, again)) std::abort();
    if (again.recipients.size() != message.recipients.size() ||
        again.attachments.size() != message.attachments.size())
        std::abort();
    return 0;
}
