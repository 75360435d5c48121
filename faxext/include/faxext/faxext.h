// faxext: the mail-client extension that adds New FAX, New FAX To Contact and
// Open FAX Report to the client's menus and its standard toolbar.
//
// The library exports ExchEntryPoint, which the mail client calls for each
// context it opens, and DllRegisterServer / DllUnregisterServer, which enter
// the library in (or remove it from) the mail client's extension list. The
// registration helpers below do the same for any library path.
#pragma once

#include <string>

#include "ovmapi/exchext.h"

extern "C" {
// A new extension object with one reference (its IExchExt face), or null.
__attribute__((visibility("default"))) LPEXCHEXT ExchEntryPoint();
}

namespace faxext {

// The mail client's extension list: one REG_SZ value per extension under
// HKEY_LOCAL_MACHINE, "<version>;<library path>;<entry point>".
inline constexpr const char* kExtensionsKey = "Software\\Orvane\\Mail Client\\Extensions";
inline constexpr const char* kExtensionValueName = "Orvane Send FAX";
inline constexpr const char* kExtensionVersion = "4.0";
inline constexpr const char* kEntryPointName = "ExchEntryPoint";

// The value's data for a library path.
std::string ExtensionEntry(const std::string& libraryPath);
// Writes the value for the library; ERROR_SUCCESS or a registry error.
LONG RegisterExtension(const std::string& libraryPath);
// Removes the value (ERROR_SUCCESS also when it was not there).
LONG UnregisterExtension();

}  // namespace faxext
