// Resources of our modules: a small table in an ELF section, found by reading
// the section headers of the file. Nothing here trusts the file: every offset
// and size is checked against what was read.
#include "ovplatform/resources.h"

#include <fstream>
#include <iterator>

#include "ovplatform/platform.h"

namespace ov {

namespace {

// Assembles a little-endian unsigned value from width bytes starting at offset, with the first
// byte as the lowest. It checks no bounds, so callers must already know that offset + width lies
// inside data; width above 8 would shift past 64 bits.
std::uint64_t Read(std::string_view data, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[offset + i])) << (8 * i);
    }
    return value;
}

// Checks that [offset, offset + size) lies inside data without ever computing offset + size, so
// huge values cannot wrap. Example: data of 100 bytes, offset 90, size 20 gives 20 > 10, so false.
bool Fits(std::string_view data, std::uint64_t offset, std::uint64_t size) {
    return offset <= data.size() && size <= data.size() - offset;
}

}  // namespace

std::optional<std::string> FindResourceInSection(std::string_view section, std::string_view type,
                                                 std::uint32_t id) {
    // Layout: "OVRS", a 4-byte entry count, then 32-byte entries holding a NUL-padded 16-byte
    // name, id at +16, offset at +20 and size at +24, with offset counted from the section start.
    if (section.size() < 8 || section.substr(0, 4) != "OVRS") return std::nullopt;
    const std::uint64_t count = Read(section, 4, 4);
    // Bounds the count by the bytes present, so every entry read below stays inside the section.
    // Example: a 72-byte section allows at most (72 - 8) / 32 = 2 entries.
    if (count > (section.size() - 8) / 32) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t entry = 8 + static_cast<std::size_t>(i) * 32;
        std::string_view name = section.substr(entry, 16);
        // A name that fills all 16 bytes has no NUL, and find's npos then keeps the whole name.
        name = name.substr(0, name.find('\0'));
        if (!EqualsNoCase(name, type) || Read(section, entry + 16, 4) != id) continue;
        const std::uint64_t offset = Read(section, entry + 20, 4);
        const std::uint64_t size = Read(section, entry + 24, 4);
        // The first matching entry decides the result: if its bounds fail, nothing is returned and
        // later entries are not tried.
        if (!Fits(section, offset, size)) return std::nullopt;
        return std::string(section.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
    }
    return std::nullopt;
}

std::optional<std::string_view> ResourceSectionOfImage(std::string_view image) {
    // Byte 5 must be 1 (little-endian), matching Read; byte 4 selects 32-bit (1) or 64-bit (2)
    // ELF, and a 64-bit header needs 64 bytes.
    if (image.size() < 52 || image.substr(0, 4) != "\x7f" "ELF" || image[5] != 1) return std::nullopt;
    const bool wide = image[4] == 2;
    if (!wide && image[4] != 1) return std::nullopt;
    if (wide && image.size() < 64) return std::nullopt;
    const std::uint64_t tableOffset = wide ? Read(image, 40, 8) : Read(image, 32, 4);
    const std::uint64_t entrySize = wide ? Read(image, 58, 2) : Read(image, 46, 2);
    const std::uint64_t entries = wide ? Read(image, 60, 2) : Read(image, 48, 2);
    const std::uint64_t namesIndex = wide ? Read(image, 62, 2) : Read(image, 50, 2);
    const std::uint64_t minimum = wide ? 64 : 40;
    // The minimum entry size covers the furthest field the lambda reads: +32 plus 8 bytes for
    // 64-bit, +20 plus 4 bytes for 32-bit. Both counts are 16-bit, so entrySize * entries cannot
    // overflow.
    if (entrySize < minimum || namesIndex >= entries ||
        !Fits(image, tableOffset, entrySize * entries)) {
        return std::nullopt;
    }
    auto header = [&](std::uint64_t index, std::uint64_t* nameOffset, std::uint64_t* offset,
                      std::uint64_t* size, std::uint64_t* type) {
        const std::size_t at = static_cast<std::size_t>(tableOffset + index * entrySize);
        *nameOffset = Read(image, at, 4);
        *type = Read(image, at + 4, 4);
        *offset = wide ? Read(image, at + 24, 8) : Read(image, at + 16, 4);
        *size = wide ? Read(image, at + 32, 8) : Read(image, at + 20, 4);
    };
    std::uint64_t unused = 0, namesOffset = 0, namesSize = 0, type = 0;
    // Locates the section-name string table first, because every section name is an offset into
    // it.
    header(namesIndex, &unused, &namesOffset, &namesSize, &type);
    if (!Fits(image, namesOffset, namesSize)) return std::nullopt;
    const std::string_view names = image.substr(static_cast<std::size_t>(namesOffset),
                                                static_cast<std::size_t>(namesSize));
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::uint64_t nameOffset = 0, offset = 0, size = 0;
        header(i, &nameOffset, &offset, &size, &type);
        // Skips sections whose name offset lies outside the string table instead of failing.
        if (nameOffset >= names.size()) continue;
        std::string_view name = names.substr(static_cast<std::size_t>(nameOffset));
        name = name.substr(0, name.find('\0'));
        // Only the first section named ".ovrsrc" is looked at; its checks decide the result.
        if (name != ".ovrsrc") continue;
        const std::uint32_t kNoBits = 8;  // a section with no data in the file
        if (type == kNoBits || size > kMaxResourceSection || !Fits(image, offset, size)) {
            return std::nullopt;
        }
        return image.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size));
    }
    return std::nullopt;
}

// Reads the whole module into memory and then searches it. Files over 256 MiB or that cannot be
// fully read give no result.
std::optional<std::string> ReadModuleResource(const std::filesystem::path& module,
                                              std::string_view type, std::uint32_t id) {
    std::ifstream in(module, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto length = static_cast<std::uint64_t>(in.tellg());
    if (!in || length > (std::uint64_t{256} << 20)) return std::nullopt;
    in.seekg(0);
    std::string image(static_cast<std::size_t>(length), '\0');
    if (!in.read(image.data(), static_cast<std::streamsize>(image.size()))) return std::nullopt;
    auto section = ResourceSectionOfImage(image);
    if (!section) return std::nullopt;
    return FindResourceInSection(*section, type, id);
}

}  // namespace ov
