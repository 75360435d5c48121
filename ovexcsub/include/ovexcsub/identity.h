// Identity of the submit control: its class, interface and type library.
#pragma once

#include "ovplatform/objbase.h"

namespace ovexcsub {

// The class, interface and library identifiers differ only in their first field.
inline constexpr CLSID kClassId = {0xDD02EA92, 0xE82F, 0x11D2, {0x8F, 0x21, 0x00, 0x80, 0xC8, 0x77, 0x39, 0xDA}};
inline constexpr IID kInterfaceId = {0xDD02EA90, 0xE82F, 0x11D2, {0x8F, 0x21, 0x00, 0x80, 0xC8, 0x77, 0x39, 0xDA}};
inline constexpr GUID kLibraryId = {0xDD02EA91, 0xE82F, 0x11D2, {0x8F, 0x21, 0x00, 0x80, 0xC8, 0x77, 0x39, 0xDA}};
// module.cpp uses this locale for name lookups and calls, whatever locale the caller passes.
inline constexpr DWORD kLocale = 0x0409;
inline constexpr const char* kProgId = "Ovfaxexchsub.ovfaxexchsubmit.1";
inline constexpr const char* kVersionIndependentProgId = "Ovfaxexchsub.ovfaxexchsubmit";
// The resource number of the registry script that registration reads.
inline constexpr unsigned kRegistryResource = 103;
inline constexpr unsigned kTypeLibraryResource = 1;

}  // namespace ovexcsub
