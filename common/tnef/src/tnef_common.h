// What the TNEF writer and reader share: the property tags they look at, the
// DTR date record and hexadecimal numbers for error texts.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "ovmsgfile/msgfile.h"

namespace ov::tnef::detail {

namespace mf = ov::msgfile;
using Tag = mf::PropTag;

constexpr std::uint16_t kIdMessageClass = 0x001A;
constexpr std::uint16_t kIdSubject = 0x0037;
constexpr std::uint16_t kIdBody = 0x1000;
constexpr std::uint16_t kIdAttachFilename = 0x3704;
constexpr std::uint16_t kIdAttachLongFilename = 0x3707;
constexpr Tag kPrImportance = 0x00170003;
constexpr Tag kPrClientSubmitTime = 0x00390040;
constexpr Tag kPrCreationTime = 0x30070040;
constexpr Tag kPrLastModificationTime = 0x30080040;
constexpr Tag kPrRenderingPosition = 0x370B0003;
constexpr Tag kPrAttachDataBin = 0x37010102;
constexpr Tag kPrAttachMethod = 0x37050003;

// year, month, day, hour, minute, second, day of week (0 = Sunday).
struct Dtr {
    std::array<std::uint16_t, 7> fields{};
};
Dtr DtrFromFileTime(mf::FileTime time);
// Nothing for a date that is no date.
bool FileTimeFromDtr(const Dtr& dtr, mf::FileTime& out);

std::string Hex(std::uint32_t value);

}  // namespace ov::tnef::detail
