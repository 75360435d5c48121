// The object model every layer shares: GUIDs, IUnknown, HRESULT and the
// result codes of the OLE runtime with their published 32-bit values. The
// mail-system layer builds its interfaces on these and the component-object
// layer its objects; both include this header, so a component that uses both
// sees each definition once.
#pragma once

#include <cstdint>
#include <cstring>

#include "ovplatform/win32.h"

#ifndef GUID_DEFINED
#define GUID_DEFINED
// The GUID_DEFINED guard lets a header that already defined GUID keep its definition, so a
// component sees it once.
struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};
// Compares the raw bytes of the whole struct; IID and CLSID are the same type, so they compare the
// same way.
inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
#endif
#ifndef OV_IID_DEFINED
#define OV_IID_DEFINED
using IID = GUID;
using CLSID = GUID;
using LPGUID = GUID*;
using LPIID = IID*;
using LPCLSID = CLSID*;
using LPCIID = const IID*;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;
#endif

#ifndef SUCCEEDED
// Any non-negative HRESULT is success, so S_FALSE (1) passes SUCCEEDED; only a code with bit 31
// set fails.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#endif
#ifndef FAILED
// E_FAIL, 0x80004005, becomes negative as an HRESULT, so FAILED holds for it.
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
#endif

// Constants rather than macros, so that they also live in namespaces that
// re-export them (ov::com).
inline constexpr HRESULT S_OK = static_cast<HRESULT>(0x00000000U);
// S_FALSE is a success that is not S_OK, so a test against S_OK alone treats it as failure while
// SUCCEEDED does not.
inline constexpr HRESULT S_FALSE = static_cast<HRESULT>(0x00000001U);
// Each code from here down has bit 31 set, so after the cast it is negative and FAILED holds for
// every one.
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFU);
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001U);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002U);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003U);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004U);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005U);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005U);
inline constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006U);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000EU);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057U);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110U);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111U);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154U);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3U);
inline constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8U);
inline constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9U);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005U);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003U);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005U);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006U);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000EU);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000BU);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = static_cast<HRESULT>(0x8002801DU);
inline constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802BU);
inline constexpr HRESULT TYPE_E_CANTLOADLIBRARY = static_cast<HRESULT>(0x80029C4AU);
inline constexpr HRESULT TYPE_E_INVDATAREAD = static_cast<HRESULT>(0x80028018U);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108U);
inline constexpr HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001010FU);
inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200U);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201U);

#ifndef OV_IID_IUNKNOWN_DEFINED
#define OV_IID_IUNKNOWN_DEFINED
// inline constexpr gives one definition shared by all translation units; the
// OV_IID_IUNKNOWN_DEFINED guard keeps another header's definitions from clashing with these.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ISupportErrorInfo = {0xDF0B3D60, 0x548F, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
inline constexpr IID IID_IErrorInfo = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
#endif

#ifndef __IUnknown_INTERFACE_DEFINED__
#define __IUnknown_INTERFACE_DEFINED__
// Objects are reference counted: AddRef and Release count, the last Release
// destroys. No destructor is reachable through an interface pointer.
struct IUnknown {
    // By COM rule, QueryInterface stores a counted pointer for riid in *ppvObject or returns
    // E_NOINTERFACE.
    virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Being non-virtual, it adds no table entry, so the table holds just these three functions in
    // declared order.
    ~IUnknown() = default;
};
#endif
using LPUNKNOWN = IUnknown*;
