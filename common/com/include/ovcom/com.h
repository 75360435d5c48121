// The component-object layer: GUIDs, result codes, reference-counted objects
// and dispatch by name, for the automation object and the submit control.
#pragma once

#include <atomic>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovplatform/objbase.h"
#include "ovplatform/win32.h"

namespace ov::com {

// The shared object model (ovplatform/objbase.h), under this layer's names.
using ::GUID;
using ::CLSID;
using ::IID;
using ::IUnknown;
using ::S_OK;
using ::S_FALSE;
using ::E_NOTIMPL;
using ::E_NOINTERFACE;
using ::E_POINTER;
using ::E_FAIL;
using ::E_UNEXPECTED;
using ::E_OUTOFMEMORY;
using ::E_INVALIDARG;
using ::DISP_E_MEMBERNOTFOUND;
using ::DISP_E_TYPEMISMATCH;
using ::DISP_E_UNKNOWNNAME;
using ::DISP_E_BADPARAMCOUNT;
using ::DISP_E_BADINDEX;
using ::REGDB_E_CLASSNOTREG;
using ::CO_E_CLASSSTRING;
using ::CO_E_SERVER_EXEC_FAILURE;
using ::RPC_E_DISCONNECTED;
using ::RPC_E_INVALID_DATA;
using ::IID_IUnknown;
using ::IID_IDispatch;
using ::CLASS_E_CLASSNOTAVAILABLE;
using ::CLASS_E_NOAGGREGATION;

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// "{F3D77976-D084-11D2-B01E-0080C84AD146}"; braces required, any letter case.
std::optional<GUID> ParseGuid(std::string_view text);
std::string FormatGuid(const GUID& guid);  // upper case, with braces

// A value crossing the dispatch interface. Texts are UTF-8 (automation
// strings are Unicode); the object converts them to the system code page
// where it stores them in its records.
using Variant = std::variant<std::monostate, std::int32_t, bool, double, std::string>;

using DISPID = LONG;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;

class TypeInfo;  // ovcom/typelib.h

class IDispatch : public IUnknown {
public:
    // Objects described by a type library give its information of their
    // interface (one); others have none.
    virtual HRESULT GetTypeInfoCount(UINT* count) {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    virtual HRESULT GetTypeInfo(UINT /*index*/, DWORD /*lcid*/,
                                std::shared_ptr<const TypeInfo>* info) {
        if (info != nullptr) info->reset();
        return DISP_E_BADINDEX;
    }
    // One id per name, DISPID_UNKNOWN and DISP_E_UNKNOWNNAME for names the
    // object does not have.
    virtual HRESULT GetIDsOfNames(const std::vector<std::string>& names,
                                  std::vector<DISPID>* ids) = 0;
    // Arguments in call order (not reversed as on the wire of the original
    // runtime); result may be null.
    virtual HRESULT Invoke(DISPID member, WORD flags, const std::vector<Variant>& args,
                           Variant* result) = 0;
};

// Reference counting shared by the objects of this layer.
template <typename Interface>
class RefCounted : public Interface {
public:
    virtual ~RefCounted() = default;
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> references_{1};
};

// Owns one reference.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* adopted) : p_(adopted) {}
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { ComPtr().swap(*this); }
    void swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

private:
    T* p_ = nullptr;
};

// A member of a dispatch interface: its id, its name (matched without regard
// to case) and what it may be called as.
struct DispatchMember {
    DISPID id;
    const char* name;
    WORD kinds;  // DISPATCH_METHOD, or DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT
};

// Name lookup over a member table, for objects that bind by name at run time.
HRESULT LookUpNames(const DispatchMember* members, std::size_t count,
                    const std::vector<std::string>& names, std::vector<DISPID>* ids);
const DispatchMember* FindMember(const DispatchMember* members, std::size_t count, DISPID id);

// Argument conversions as automation does them: numbers and booleans convert
// into each other, texts convert to numbers when they hold one.
std::optional<std::int32_t> ToInt(const Variant& value);
std::optional<bool> ToBool(const Variant& value);
std::optional<std::string> ToText(const Variant& value);

// ------------------------------------------------------ in-process objects
// A module that serves classes in-process exports DllGetClassObject,
// DllCanUnloadNow, DllRegisterServer and DllUnregisterServer; the class is
// registered as HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 = the module's
// full path (value "ThreadingModel" beside it).
class IClassFactory : public IUnknown {
public:
    // outer non-null aggregates the new object: then iid must be IID_IUnknown
    // and the object's own (non-delegating) unknown is returned.
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

class ISupportErrorInfo : public IUnknown {
public:
    virtual HRESULT InterfaceSupportsErrorInfo(const IID& iid) = 0;
};

using DllGetClassObjectFunction = HRESULT (*)(const CLSID&, const IID&, void**);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER;

// The class factory of a registered class: in-process only (the module is
// loaded once and kept until CoFreeUnusedLibraries finds it unused).
// REGDB_E_CLASSNOTREG without an InprocServer32 entry, CO_E_DLLNOTFOUND when
// the module does not load, CO_E_ERRORINDLL when it lacks DllGetClassObject.
HRESULT CoGetClassObject(const CLSID& clsid, DWORD context, const IID& iid, void** object);
// Creates an object of a registered class: in-process when the context allows
// it and the class has an InprocServer32 entry, else its local server
// (which cannot be aggregated: CLASS_E_NOAGGREGATION).
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** object);
// Unloads every in-process module whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();
// How many in-process modules are loaded now.
std::size_t LoadedServerModules();

// The one creation call for clients and scripts: by program id
// ("Ovfaxapi.Application") or class id text ("{...}"), in-process or local
// server as the registration says, preferring in-process as COM does.
HRESULT CreateObject(const CLSID& clsid, IDispatch** object);
HRESULT CreateObject(const std::string& progIdOrClassId, IDispatch** object);

// Loads a module by path and calls its DllRegisterServer or
// DllUnregisterServer, as installers do. CO_E_DLLNOTFOUND when it does not
// load, CO_E_ERRORINDLL when it lacks the entry, else the entry's result.
HRESULT RegisterServerModule(const std::string& modulePath);
HRESULT UnregisterServerModule(const std::string& modulePath);

// ---------------------------------------------------------- error information
// Per thread, as the automation runtime keeps it: a member that fails sets
// it, Invoke clears it before it dispatches, a caller takes it (which clears
// it).
struct ErrorInfo {
    GUID interfaceId{};
    std::string source;
    std::string description;
};
void SetErrorInfo(const ErrorInfo* info);  // null clears
bool GetErrorInfo(ErrorInfo* info);        // false when there is none

}  // namespace ov::com
