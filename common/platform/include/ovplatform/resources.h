// Resources held in a module as data. A module built by us carries them in
// the ELF section ".ovrsrc" (cmake: ov_add_resources), which is laid out as:
//
//   "OVRS" magic, then a 32-bit little-endian count, then per resource a
//   32-byte entry: type name (16 bytes, NUL padded, upper case), 32-bit id,
//   32-bit offset from the start of the section, 32-bit size, 4 bytes zero;
//   then the data.
//
// The readers take any file: everything is bounds-checked and a file that is
// not such a module simply has no resources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

constexpr std::size_t kMaxResourceSection = 16u << 20;

// The bytes of resource (type, id) in a resource section; the type compares
// without regard to case.
std::optional<std::string> FindResourceInSection(std::string_view section, std::string_view type,
                                                 std::uint32_t id);
// The ".ovrsrc" section of an ELF file's bytes (64- or 32-bit, little-endian).
std::optional<std::string_view> ResourceSectionOfImage(std::string_view image);
// Reads the module file and looks the resource up.
std::optional<std::string> ReadModuleResource(const std::filesystem::path& module,
                                              std::string_view type, std::uint32_t id);

}  // namespace ov
