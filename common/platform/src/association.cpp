// The program registered to open a kind of file, as the registry records it:
// HKEY_CLASSES_ROOT\<extension> names a file type, and that type's
// "shell\open\command" is the command line of the program.
#include <cstdio>
#include <vector>

#include "internal.h"
#include "ovplatform/platform.h"

namespace {

// The default value of a key of HKEY_CLASSES_ROOT: REG_SZ of at most maxBytes
// bytes with its NUL; nothing otherwise.
std::optional<std::string> ReadDefaultString(const std::string& subKey, DWORD maxBytes) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::vector<BYTE> data(maxBytes + 1, 0);
    DWORD type = REG_NONE;
    DWORD size = maxBytes;
    LONG status = RegQueryValueExA(key, nullptr, nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(data.data()));
}

}  // namespace

namespace ov {

std::string_view TrimBlanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::string> ReadOpenCommand(std::string_view extension, DWORD maxBytes) {
    return detail::NoThrow<std::optional<std::string>>(std::nullopt, [&]() -> std::optional<std::string> {
        auto fileType = ReadDefaultString(std::string(extension), maxBytes);
        if (!fileType) {
            return std::nullopt;
        }
        char subKey[1200];
        if (std::snprintf(subKey, sizeof subKey, "%s\\shell\\open\\command", fileType->c_str()) >=
            static_cast<int>(sizeof subKey)) {
            return std::nullopt;
        }
        return ReadDefaultString(subKey, maxBytes);
    });
}

}  // namespace ov
