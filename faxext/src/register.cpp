// The extension's entry in the mail client's extension list.
#include <cstring>

#include "faxext/faxext.h"
#include "ovplatform/platform.h"

namespace faxext {

// Joins the version, the library path and the entry-point name with semicolons, in that order, to
// form the single string value stored in the registry.
std::string ExtensionEntry(const std::string& libraryPath) {
    return std::string(kExtensionVersion) + ";" + libraryPath + ";" + kEntryPointName;
}

// Creates the extensions key under HKEY_LOCAL_MACHINE if it is absent, or opens it if it exists,
// and writes the entry as a REG_SZ value. It returns the create status if that fails, and
// otherwise the status of the write.
LONG RegisterExtension(const std::string& libraryPath) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_WRITE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return status;
    const std::string entry = ExtensionEntry(libraryPath);
    // The size passed counts the terminating null, because REG_SZ data is expected to include it.
    status = RegSetValueExA(key, kExtensionValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.c_str()),
                            static_cast<DWORD>(entry.size() + 1));
    // The key is closed whether or not the write succeeded, so the status returned is always the
    // write's.
    RegCloseKey(key);
    return status;
}

// A missing key or a missing value both count as success, so uninstalling twice, or before any
// registration, returns ERROR_SUCCESS.
LONG UnregisterExtension() {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kExtensionsKey, 0, KEY_WRITE, &key);
    if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    status = RegDeleteValueA(key, kExtensionValueName);
    RegCloseKey(key);
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

}  // namespace faxext
