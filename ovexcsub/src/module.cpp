// The component binding of the submit control: the module's four exports,
// the class factory, the object with its IUnknown (aggregatable),
// IDispatch driven by the registered type library, and ISupportErrorInfo.
// The members' logic is SubmitControl's.
#include <atomic>
#include <mutex>

#include "ovcom/com.h"
#include "ovcom/regscript.h"
#include "ovcom/typelib.h"
#include "ovexcsub/submit.h"
#include "ovexcsub/identity.h"
#include "ovplatform/platform.h"
#include "ovplatform/resources.h"

using namespace ov::com;

extern "C" {
HRESULT DllCanUnloadNow();
HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object);
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
}

namespace ovexcsub {

namespace {

// Counts live objects, factory references and LockServer locks. DllCanUnloadNow allows unloading
// only at zero.
std::atomic<long> gLockCount{0};

std::mutex gTypeInfoMutex;
std::shared_ptr<const TypeInfo> gTypeInfo;

// The type information of IOVFaxExchSubmit from the registered library,
// loaded once.
HRESULT SubmitTypeInfo(DWORD lcid, std::shared_ptr<const TypeInfo>* info) {
    // The lock is held across the load, so concurrent first calls load the library once.
    std::lock_guard lock(gTypeInfoMutex);
    if (!gTypeInfo) {
        std::shared_ptr<const TypeLibrary> library;
        // A failed load is not cached, so the next call tries again. The locale of the first
        // successful call is the one kept.
        HRESULT hr = LoadRegTypeLib(kLibraryId, 1, 0, lcid, &library);
        if (FAILED(hr)) return hr;
        gTypeInfo = TypeInfo::OfInterface(library, kInterfaceId);
        // gTypeInfo stays null here as well, so a missing interface is looked up again next time.
        if (!gTypeInfo) return TYPE_E_ELEMENTNOTFOUND;
    }
    *info = gTypeInfo;
    return S_OK;
}

class SubmitObject final : public IDispatch, public ISupportErrorInfo, private SlotTarget {
public:
    // Without an outer object, outer_ is the object's own inner unknown, so delegation reaches the
    // same reference count. Each instance holds one module lock until it is destroyed.
    explicit SubmitObject(IUnknown* outer) : inner_(this), outer_(outer ? outer : &inner_) {
        ++gLockCount;
    }
    SubmitObject(const SubmitObject&) = delete;
    SubmitObject& operator=(const SubmitObject&) = delete;
    ~SubmitObject() { --gLockCount; }

    IUnknown* Inner() { return &inner_; }

    // Every interface but the inner unknown delegates to the controlling one.
    HRESULT QueryInterface(const IID& iid, void** object) override {
        return outer_->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

    HRESULT GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, DWORD lcid, std::shared_ptr<const TypeInfo>* info) override {
        if (info == nullptr) return E_POINTER;
        // The caller's pointer is cleared before any check, so it is empty on every failure.
        info->reset();
        if (index != 0) return DISP_E_BADINDEX;
        return SubmitTypeInfo(lcid, info);
    }
    HRESULT GetIDsOfNames(const std::vector<std::string>& names, std::vector<DISPID>* ids) override {
        std::shared_ptr<const TypeInfo> info;
        if (HRESULT hr = SubmitTypeInfo(kLocale, &info); FAILED(hr)) return hr;
        return info->GetIDsOfNames(names, ids);
    }
    HRESULT Invoke(DISPID member, WORD flags, const std::vector<Variant>& args,
                   Variant* result) override {
        // Error information from an earlier call is cleared before each invocation.
        SetErrorInfo(nullptr);
        std::shared_ptr<const TypeInfo> info;
        if (HRESULT hr = SubmitTypeInfo(kLocale, &info); FAILED(hr)) return hr;
        // The type information dispatches the member back through CallSlot on this object.
        return info->Invoke(this, member, flags, args, result);
    }

    HRESULT InterfaceSupportsErrorInfo(const IID& iid) override {
        return iid == kInterfaceId ? S_OK : S_FALSE;
    }

private:
    // The object's own unknown: the one an aggregating outer object holds.
    struct InnerUnknown final : IUnknown {
        explicit InnerUnknown(SubmitObject* self) : self_(self) {}
        // The custom interface and IDispatch give the same pointer. AddRef on it goes through
        // outer_, so an aggregate counts only on the outer object.
        HRESULT QueryInterface(const IID& iid, void** object) override {
            if (object == nullptr) return E_POINTER;
            *object = nullptr;
            if (iid == IID_IUnknown) {
                *object = static_cast<IUnknown*>(this);
            } else if (iid == IID_IDispatch || iid == kInterfaceId) {
                *object = static_cast<IDispatch*>(self_);
            } else if (iid == IID_ISupportErrorInfo) {
                *object = static_cast<ISupportErrorInfo*>(self_);
            } else {
                return E_NOINTERFACE;
            }
            static_cast<IUnknown*>(*object)->AddRef();
            return S_OK;
        }
        ULONG AddRef() override { return ++references_; }
        ULONG Release() override {
            ULONG left = --references_;
            // Deleting self_ destroys this inner unknown too, so nothing after it may touch
            // members; left is a local copy.
            if (left == 0) delete self_;
            return left;
        }
        SubmitObject* self_;
        ULONG references_ = 0;  // plain: an instance serves one thread at a time
    };

    // Slot numbers come from the type library's member order. args.at throws when an argument is
    // missing, and std::get throws when it has another type.
    HRESULT CallSlot(int slot, const std::vector<Variant>& args, Variant* retval) override {
        auto text = [&](std::size_t i) { return ov::Utf8ToAnsi(std::get<std::string>(args.at(i))); };
        switch (slot) {
            case 7: *retval = static_cast<std::int32_t>(control_.SendFax(text(0))); return S_OK;
            case 8: *retval = static_cast<std::int32_t>(control_.Installing()); return S_OK;
            case 9:
                *retval = static_cast<std::int32_t>(
                    control_.SignalInstallEnd(std::get<std::int32_t>(args.at(0))));
                return S_OK;
            case 10: case 11: case 12: case 13: case 14: {
                // Slots 10 to 14 map to buffers 1 to 5, so slot 10 reads FaxInfo(1).
                auto value = control_.FaxInfo(slot - 9);
                if (value) {
                    *retval = ov::AnsiToUtf8(*value);
                } else {
                    *retval = std::monostate();
                }
                return S_OK;
            }
            case 15: *retval = static_cast<std::int32_t>(control_.Resend(text(0))); return S_OK;
            default: return DISP_E_MEMBERNOTFOUND;
        }
    }

    InnerUnknown inner_;
    IUnknown* outer_;
    SubmitControl control_;
};

class SubmitFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The factory lives as long as the module; its references count as
    // server locks, so the module stays while a client holds it.
    ULONG AddRef() override { return static_cast<ULONG>(++gLockCount); }
    // The factory is never deleted here; gFactory owns it.
    ULONG Release() override { return static_cast<ULONG>(--gLockCount); }

    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // An aggregated object may only be created through its inner IUnknown.
        if (outer != nullptr && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        auto* instance = new (std::nothrow) SubmitObject(outer);
        if (instance == nullptr) return E_OUTOFMEMORY;
        // The count goes from 0 to 1 before the query, 2 after a successful query, and back to 1
        // held by the caller. A failed query drops it to 0 and deletes the instance.
        IUnknown* inner = instance->Inner();
        inner->AddRef();
        HRESULT hr = inner->QueryInterface(iid, object);
        inner->Release();  // destroys the instance when the query failed
        return hr;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) {
            ++gLockCount;
        } else {
            --gLockCount;
        }
        return S_OK;
    }
};

std::mutex gFactoryMutex;
// Created on first request under gFactoryMutex and kept until the module unloads.
std::unique_ptr<SubmitFactory> gFactory;

std::string ModulePath() {
    char path[4096];
    DWORD n = GetModuleFileNameA(reinterpret_cast<HMODULE>(&DllRegisterServer), path, sizeof path);
    // A result that fills the whole buffer may be truncated, so it also yields the empty path.
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

HRESULT LoadRegistryScript(const std::string& modulePath, RegistryScript* script) {
    auto text = ov::ReadModuleResource(modulePath, "REGISTRY", kRegistryResource);
    if (!text) return SELFREG_E_CLASS;
    // MODULE in the script is replaced by the module's path. A missing resource and a script that
    // fails to parse both give SELFREG_E_CLASS.
    auto parsed = ParseRegistryScript(*text, {{"MODULE", modulePath}});
    if (!parsed) return SELFREG_E_CLASS;
    *script = std::move(*parsed);
    return S_OK;
}

}  // namespace

}  // namespace ovexcsub

using namespace ovexcsub;

extern "C" {

HRESULT DllCanUnloadNow() { return gLockCount.load() == 0 ? S_OK : S_FALSE; }

HRESULT DllGetClassObject(const CLSID& clsid, const IID& iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (clsid != kClassId) return CLASS_E_CLASSNOTAVAILABLE;
    SubmitFactory* factory = nullptr;
    {
        std::lock_guard lock(gFactoryMutex);
        if (!gFactory) gFactory = std::make_unique<SubmitFactory>();
        factory = gFactory.get();
    }
    // The query runs outside the lock; the factory lives as long as the module.
    return factory->QueryInterface(iid, object);
}

HRESULT DllRegisterServer() {
    const std::string path = ModulePath();
    if (path.empty()) return E_UNEXPECTED;
    RegistryScript script;
    if (HRESULT hr = LoadRegistryScript(path, &script); FAILED(hr)) return hr;
    // The registry entries are written before the type library is looked for.
    if (HRESULT hr = ApplyRegistryScript(script, true); FAILED(hr)) return hr;
    // The type library: the module's own, else the ".tlb" file beside it.
    std::shared_ptr<const TypeLibrary> library;
    std::string libraryPath = path;
    HRESULT hr = LoadTypeLib(libraryPath, &library);
    if (FAILED(hr)) {
        // "dir/sub.dll" becomes "dir/sub.tlb". In "dir.v/sub" the dot comes before the last slash,
        // so nothing is erased and the result is "dir.v/sub.tlb".
        auto dot = libraryPath.find_last_of('.');
        auto slash = libraryPath.find_last_of("/\\");
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
            libraryPath.erase(dot);
        }
        libraryPath += ".tlb";
        hr = LoadTypeLib(libraryPath, &library);
        if (FAILED(hr)) return hr;
    }
    // Registers the library under the path it was actually loaded from, with the module's
    // directory as the third argument.
    return RegisterTypeLib(*library, libraryPath, std::string(ov::DirName(path)));
}

HRESULT DllUnregisterServer() {
    RegistryScript script;
    // Failures are ignored, and the result is always S_OK. Without a readable script nothing is
    // removed.
    if (SUCCEEDED(LoadRegistryScript(ModulePath(), &script))) ApplyRegistryScript(script, false);
    return S_OK;
}

}  // extern "C"
