// Class registration in HKEY_CLASSES_ROOT, as clients look it up.
#include <string>

#include "internal.h"
#include "ovcom/remote.h"
#include "ovplatform/platform.h"

namespace ov::com {

namespace detail {

// Keeps the low 16 bits of the Win32 code under the failure bit and facility 7:
// ERROR_FILE_NOT_FOUND (2) becomes 0x80070002. Higher bits of the code are lost.
HRESULT FromWin32(LONG error) {
    if (error == ERROR_SUCCESS) return S_OK;
    return static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(error) & 0xFFFFu));
}

// Returns a Win32 code, not an HRESULT; callers convert it with FromWin32. The key is created when
// missing. The size counts the terminating NUL, so the stored text ends in one.
LONG SetClassesText(const std::string& subKey, const char* valueName, const std::string& text) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    return rc;
}

std::optional<std::string> GetClassesText(const std::string& subKey, const char* valueName) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::string> text;
    // The first query only reads type and size. A value that is not REG_SZ or is larger than 4096
    // bytes reads as absent, the same as a missing key.
    if (RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ && size <= 4096) {
        std::string buffer(size, '\0');
        if (RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                             &size) == ERROR_SUCCESS) {
            // Clamped to the size the second query reports. Trailing NULs are dropped, so "abc\0"
            // with size 4 reads as "abc", the same as a value stored without its terminator.
            buffer.resize(std::min<std::size_t>(size, buffer.size()));
            while (!buffer.empty() && buffer.back() == '\0') buffer.pop_back();
            text = std::move(buffer);
        }
    }
    RegCloseKey(key);
    return text;
}

std::optional<std::string> LocalServerCommand(const CLSID& clsid) {
    // Returned as stored, quotes from ServerCommand included; splitting the command line is left
    // to the caller.
    return GetClassesText("CLSID\\" + FormatGuid(clsid) + "\\LocalServer32");
}

std::optional<std::string> InprocServerPath(const CLSID& clsid) {
    auto path = GetClassesText("CLSID\\" + FormatGuid(clsid) + "\\InprocServer32");
    // Only one pair of quotes around the whole text is removed: "\"C:\\x.dll\"" gives C:\x.dll. A
    // value of "\"\"" becomes empty and, like an empty value, counts as unregistered.
    if (path && path->size() >= 2 && path->front() == '"' && path->back() == '"') {
        *path = path->substr(1, path->size() - 2);
    }
    if (path && path->empty()) return std::nullopt;
    return path;
}

}  // namespace detail

using namespace detail;

// A server path with blanks is quoted, as Windows writes it, so that the
// command line splits into the whole path.
static std::string ServerCommand(const std::string& path) {
    return path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
}

HRESULT RegisterLocalServer(const CLSID& clsid, const std::string& progId,
                            const std::string& serverPath, const std::string& description) {
    const std::string clsidText = FormatGuid(clsid);
    const std::string classKey = "CLSID\\" + clsidText;
    // Five default values are written in order, the program id's default being the description.
    // The first failure returns at once and leaves the keys already written in place.
    for (auto [key, value] : {std::pair{progId, description},
                              std::pair{progId + "\\CLSID", clsidText},
                              std::pair{classKey, description},
                              std::pair{classKey + "\\ProgID", progId},
                              std::pair{classKey + "\\LocalServer32", ServerCommand(serverPath)}}) {
        if (LONG rc = SetClassesText(key, nullptr, value); rc != ERROR_SUCCESS) return FromWin32(rc);
    }
    return S_OK;
}

HRESULT UnregisterLocalServer(const CLSID& clsid, const std::string& progId) {
    // Both deletions run before either result is checked, so a failure on the class key still
    // removes the program id key. A missing key counts as success, so unregistering twice returns
    // S_OK.
    LONG a = RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + FormatGuid(clsid)).c_str());
    LONG b = RegDeleteTreeA(HKEY_CLASSES_ROOT, progId.c_str());
    if (a != ERROR_SUCCESS && a != ERROR_FILE_NOT_FOUND) return FromWin32(a);
    if (b != ERROR_SUCCESS && b != ERROR_FILE_NOT_FOUND) return FromWin32(b);
    return S_OK;
}

HRESULT CLSIDFromProgID(const std::string& progId, CLSID* clsid) {
    // A missing key, a value that is not text and text that is not a GUID all give
    // CO_E_CLASSSTRING, and *clsid is left unchanged on failure.
    if (clsid == nullptr) return E_POINTER;
    auto text = GetClassesText(progId + "\\CLSID");
    if (!text) return CO_E_CLASSSTRING;
    auto guid = ParseGuid(*text);
    if (!guid) return CO_E_CLASSSTRING;
    *clsid = *guid;
    return S_OK;
}

}  // namespace ov::com
