// The library's load-time set-up and its registration exports.
#include "internal.h"
#include "ovmapi/mapicode.h"

namespace {

// An address inside this library names it as the module instance.
HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(reinterpret_cast<void*>(&ThisModule)); }

__attribute__((constructor)) void AttachLibrary() { faxext::InitializeModule(ThisModule()); }

// Returns an empty string when GetModuleFileNameA fails or when the path fills the whole 4096-byte
// buffer, since a length equal to the buffer size means the path was cut short.
std::string ThisLibraryPath() {
    char path[4096] = {};
    const DWORD length = GetModuleFileNameA(reinterpret_cast<HMODULE>(ThisModule()), path, sizeof path);
    return length > 0 && length < sizeof path ? std::string(path, length) : std::string();
}

}  // namespace

extern "C" LPEXCHEXT ExchEntryPoint() { return faxext::CreateExtension(); }

// Registration needs the library's own path; an unknown path gives E_FAIL, and any registry result
// other than ERROR_SUCCESS becomes E_ACCESSDENIED, as in DllUnregisterServer.
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
    const std::string path = ThisLibraryPath();
    if (path.empty()) return E_FAIL;
    return faxext::RegisterExtension(path) == ERROR_SUCCESS ? S_OK : E_ACCESSDENIED;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
    return faxext::UnregisterExtension() == ERROR_SUCCESS ? S_OK : E_ACCESSDENIED;
}
