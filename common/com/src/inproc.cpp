// In-process objects: modules loaded with the platform's library loader,
// asked for a class factory through DllGetClassObject and unloaded when
// their DllCanUnloadNow says nothing of theirs is alive. Also the one
// creation call that picks in-process or local server from the registration,
// and the per-thread error information.
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "ovcom/remote.h"
#include "ovplatform/platform.h"

namespace ov::com {

namespace {

// One loaded module and the two entries taken from it. Entries in Modules() are copied out by
// value, and the map entry keeps the handle until CoFreeUnusedLibraries frees it. A module without
// DllCanUnloadNow keeps a null canUnloadNow and is never unloaded.
struct ServerModule {
    HMODULE handle = nullptr;
    DllGetClassObjectFunction getClassObject = nullptr;
    DllCanUnloadNowFunction canUnloadNow = nullptr;
};

// Guards every access to Modules(). The map is a function-local static, so it exists on first use
// whatever the order of static initialization.
std::mutex gModulesMutex;
std::map<std::string, ServerModule>& Modules() {
    static std::map<std::string, ServerModule> modules;
    return modules;
}

// The module at path, loaded once.
HRESULT LoadServerModule(const std::string& path, ServerModule* out) {
    // Lookup and load run under one lock, so concurrent requests for one path add one entry. Keys
    // are the path text as given, so two spellings of one file make two entries.
    std::lock_guard lock(gModulesMutex);
    auto& modules = Modules();
    if (auto it = modules.find(path); it != modules.end()) {
        *out = it->second;
        return S_OK;
    }
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) return CO_E_DLLNOTFOUND;
    ServerModule module;
    module.handle = handle;
    module.getClassObject =
        reinterpret_cast<DllGetClassObjectFunction>(GetProcAddress(handle, "DllGetClassObject"));
    module.canUnloadNow =
        reinterpret_cast<DllCanUnloadNowFunction>(GetProcAddress(handle, "DllCanUnloadNow"));
    // A module without DllGetClassObject is freed at once and never cached, so each later request
    // loads and rejects it again.
    if (module.getClassObject == nullptr) {
        FreeLibrary(handle);
        return CO_E_ERRORINDLL;
    }
    modules.emplace(path, module);
    *out = module;
    return S_OK;
}

// Bypasses the Modules() cache. It loads the module for this one call and frees it afterwards,
// whether or not the entry was found.
HRESULT CallModuleEntry(const std::string& path, const char* entry) {
    HMODULE handle = LoadLibraryA(path.c_str());
    if (handle == nullptr) return CO_E_DLLNOTFOUND;
    auto function = reinterpret_cast<DllRegisterServerFunction>(GetProcAddress(handle, entry));
    HRESULT hr = function != nullptr ? function() : CO_E_ERRORINDLL;
    FreeLibrary(handle);
    return hr;
}

// Each thread has its own slot; an empty optional means no error information is set.
thread_local std::optional<ErrorInfo> tErrorInfo;

}  // namespace

HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Only in-process classes are served here. A context without CLSCTX_INPROC_SERVER is answered
    // as not registered; no local server is tried.
    if ((context & CLSCTX_INPROC_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    auto path = detail::InprocServerPath(clsid);
    if (!path) return REGDB_E_CLASSNOTREG;
    ServerModule module;
    if (HRESULT hr = LoadServerModule(*path, &module); Failed(hr)) return hr;
    // The module's DllGetClassObject gives the result, and the module stays cached even when that
    // call fails.
    return module.getClassObject(clsid, iid, object);
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // In-process wins whenever the context allows it. CLSCTX_SERVER with an InprocServer32 entry
    // loads the module, while CLSCTX_LOCAL_SERVER alone goes to the local server even when that
    // entry exists.
    if ((context & CLSCTX_INPROC_SERVER) != 0 && detail::InprocServerPath(clsid)) {
        IClassFactory* factory = nullptr;
        HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory));
        if (Failed(hr)) return hr;
        hr = factory->CreateInstance(outer, iid, object);
        // The factory reference is dropped whether or not CreateInstance succeeded; the new object
        // holds its own references.
        factory->Release();
        return hr;
    }
    if ((context & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
    // Checked after the context, so an aggregating call without CLSCTX_LOCAL_SERVER gets
    // REGDB_E_CLASSNOTREG instead.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    IDispatch* remote = nullptr;
    HRESULT hr = detail::StartLocalServer(clsid, &remote);
    if (Failed(hr)) return hr;
    // The caller gets its own reference from QueryInterface. The one StartLocalServer gave is
    // released, so when the interface is refused the proxy is destroyed.
    hr = remote->QueryInterface(iid, object);
    remote->Release();
    return hr;
}

void CoFreeUnusedLibraries() {
    std::lock_guard lock(gModulesMutex);
    auto& modules = Modules();
    // erase returns the next iterator, so the loop visits each module once while it removes some.
    for (auto it = modules.begin(); it != modules.end();) {
        if (it->second.canUnloadNow != nullptr && it->second.canUnloadNow() == S_OK) {
            FreeLibrary(it->second.handle);
            it = modules.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t LoadedServerModules() {
    std::lock_guard lock(gModulesMutex);
    return Modules().size();
}

HRESULT CreateObject(const CLSID& clsid, IDispatch** object) {
    // CLSCTX_SERVER lets CoCreateInstance prefer in-process and fall back to a local server, never
    // aggregated.
    return CoCreateInstance(clsid, nullptr, CLSCTX_SERVER, IID_IDispatch,
                            reinterpret_cast<void**>(object));
}

HRESULT CreateObject(const std::string& progIdOrClassId, IDispatch** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    CLSID clsid{};
    // A leading brace means class id text: "{bad" gives CO_E_CLASSSTRING. Other texts, empty ones
    // included, are program ids. An unregistered one such as "Ovfaxapi.Application" turns
    // CLSIDFromProgID's CO_E_CLASSSTRING into REGDB_E_CLASSNOTREG.
    if (!progIdOrClassId.empty() && progIdOrClassId.front() == '{') {
        auto parsed = ParseGuid(progIdOrClassId);
        if (!parsed) return CO_E_CLASSSTRING;
        clsid = *parsed;
    } else if (HRESULT hr = CLSIDFromProgID(progIdOrClassId, &clsid); Failed(hr)) {
        return hr == CO_E_CLASSSTRING ? REGDB_E_CLASSNOTREG : hr;
    }
    return CreateObject(clsid, object);
}

HRESULT RegisterServerModule(const std::string& modulePath) {
    return CallModuleEntry(modulePath, "DllRegisterServer");
}

HRESULT UnregisterServerModule(const std::string& modulePath) {
    return CallModuleEntry(modulePath, "DllUnregisterServer");
}

void SetErrorInfo(const ErrorInfo* info) {
    if (info == nullptr) {
        tErrorInfo.reset();
    } else {
        tErrorInfo = *info;
    }
}

// Taking the information moves it out and clears the slot, even when info is null, so a second
// call returns false.
bool GetErrorInfo(ErrorInfo* info) {
    if (!tErrorInfo) return false;
    if (info != nullptr) *info = std::move(*tErrorInfo);
    tErrorInfo.reset();
    return true;
}

}  // namespace ov::com
