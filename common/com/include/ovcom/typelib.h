// Type libraries as data, and dispatch driven by them.
//
// A type library is a small UTF-8 text, one element per line, embedded in a
// module as its "TYPELIB" resource 1 or kept in a ".tlb" file beside it:
//
//   ovtlb 1
//   library {LIBID} MAJOR.MINOR LCID-HEX NAME "help"
//   importlib "stdole2.tlb"
//   interface {IID} NAME FLAG,FLAG... "help"        (flags: dual, oleautomation,
//                                                      dispatchable, hidden)
//   member SLOT DISPID NAME KIND "help" PARAM...    (kind: method, propget, propput;
//                                                      after its interface)
//   coclass {CLSID} NAME FLAG,FLAG... "help" INTERFACE...   (flag: creatable)
//
// A PARAM is DIRECTION:TYPE:NAME with DIRECTION in, out, out+retval or none
// and TYPE BSTR, I4, BOOL or VARIANT. Texts are in double quotes ("" for a
// quote); "#" starts a comment line; blanks separate. Anything else is a
// damaged library: the reader says which line and why.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovcom/com.h"

namespace ov::com {

constexpr std::size_t kMaxTypeLibraryBytes = 1 << 16;

enum class VarType { Bstr, I4, Bool, Variant };

struct ParamDesc {
    std::string name;
    VarType type = VarType::Variant;
    bool in = false;
    bool out = false;
    bool retval = false;
};

struct FuncDesc {
    int slot = 0;  // index in the interface's function table
    DISPID id = 0;
    std::string name;
    WORD kind = DISPATCH_METHOD;  // DISPATCH_METHOD, _PROPERTYGET or _PROPERTYPUT
    std::string help;
    std::vector<ParamDesc> params;
};

struct InterfaceDesc {
    IID iid{};
    std::string name;
    std::vector<std::string> flags;
    std::string help;
    std::vector<FuncDesc> functions;
};

struct CoclassDesc {
    CLSID clsid{};
    std::string name;
    std::vector<std::string> flags;
    std::string help;
    std::vector<std::string> interfaces;  // the first is the default
};

struct TypeLibrary {
    GUID libid{};
    WORD major = 0;
    WORD minor = 0;
    DWORD lcid = 0;
    std::string name;
    std::string help;
    std::vector<std::string> imports;
    std::vector<InterfaceDesc> interfaces;
    std::vector<CoclassDesc> coclasses;
};

std::optional<TypeLibrary> ParseTypeLibrary(std::string_view text, std::string* error = nullptr);
std::string FormatTypeLibrary(const TypeLibrary& library);

// Loads a type library from a module's "TYPELIB" resource 1, or from a file
// that is a type library itself. TYPE_E_CANTLOADLIBRARY when there is
// neither, TYPE_E_INVDATAREAD when it is damaged.
HRESULT LoadTypeLib(const std::string& path, std::shared_ptr<const TypeLibrary>* library);
// HKEY_CLASSES_ROOT\TypeLib\{libid}\M.m = help; \M.m\FLAGS = "0";
// \M.m\HELPDIR = helpDir; \M.m\LCID-HEX\win32 = path; and for each interface
// Interface\{iid} = name with its TypeLib and ProxyStubClsid32 keys.
HRESULT RegisterTypeLib(const TypeLibrary& library, const std::string& path,
                        const std::string& helpDir);
HRESULT UnRegisterTypeLib(const GUID& libid, WORD major, WORD minor, DWORD lcid);
// The registered library: the path for lcid, else for the neutral locale 0.
// TYPE_E_LIBNOTREGISTERED when none is registered.
HRESULT LoadRegTypeLib(const GUID& libid, WORD major, WORD minor, DWORD lcid,
                       std::shared_ptr<const TypeLibrary>* library);

// What a type-information driven Invoke calls: the member in slot of the
// object's function table, with the in-arguments converted to the declared
// types, writing its out value (the retval parameter) to retval.
class SlotTarget {
public:
    virtual HRESULT CallSlot(int slot, const std::vector<Variant>& args, Variant* retval) = 0;

protected:
    ~SlotTarget() = default;
};

// The type information of one interface of a library.
class TypeInfo {
public:
    TypeInfo(std::shared_ptr<const TypeLibrary> library, const InterfaceDesc* interface)
        : library_(std::move(library)), interface_(interface) {}
    static std::shared_ptr<const TypeInfo> OfInterface(std::shared_ptr<const TypeLibrary> library,
                                                       const IID& iid);

    const InterfaceDesc& Interface() const { return *interface_; }
    const TypeLibrary& Library() const { return *library_; }
    const FuncDesc* FindFunction(DISPID id, WORD flags) const;
    HRESULT GetIDsOfNames(const std::vector<std::string>& names, std::vector<DISPID>* ids) const;
    // DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH, or
    // what the member returned.
    HRESULT Invoke(SlotTarget* target, DISPID id, WORD flags, const std::vector<Variant>& args,
                   Variant* result) const;

private:
    std::shared_ptr<const TypeLibrary> library_;
    const InterfaceDesc* interface_;
};

}  // namespace ov::com
