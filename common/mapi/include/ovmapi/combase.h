// What the mail-system interfaces add to the shared object model
// (ovplatform/objbase.h): the basic Windows types they use and IStream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ovplatform/objbase.h"
#include "ovplatform/win32.h"

#ifndef OV_COM_BASIC_TYPES_DEFINED
#define OV_COM_BASIC_TYPES_DEFINED
using SCODE = LONG;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LPVOID = void*;
using LPBYTE = BYTE*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = WCHAR*;
using HGLOBAL = void*;
#endif

#ifndef OV_LARGE_INTEGER_DEFINED
#define OV_LARGE_INTEGER_DEFINED
// u views the same 64 bits as two halves. HighPart is signed here, so QuadPart keeps its sign.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
// The unsigned counterpart, used by IStream for sizes, offsets and byte counts.
union ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
};
#endif

#ifndef HR_SUCCEEDED
// Defined only when absent, so an earlier definition from a platform header takes precedence; the
// STG_E_ codes below follow the same rule.
#define HR_SUCCEEDED(hr) SUCCEEDED(hr)
#endif
#ifndef HR_FAILED
#define HR_FAILED(hr) FAILED(hr)
#endif
#ifndef STG_E_INVALIDFUNCTION
#define STG_E_INVALIDFUNCTION (static_cast<HRESULT>(0x80030001L))
#endif
#ifndef STG_E_FILENOTFOUND
#define STG_E_FILENOTFOUND (static_cast<HRESULT>(0x80030002L))
#endif
#ifndef STG_E_ACCESSDENIED
#define STG_E_ACCESSDENIED (static_cast<HRESULT>(0x80030005L))
#endif
#ifndef STG_E_INSUFFICIENTMEMORY
#define STG_E_INSUFFICIENTMEMORY (static_cast<HRESULT>(0x80030008L))
#endif
#ifndef STG_E_INVALIDPOINTER
#define STG_E_INVALIDPOINTER (static_cast<HRESULT>(0x80030009L))
#endif
#ifndef STG_E_INVALIDPARAMETER
#define STG_E_INVALIDPARAMETER (static_cast<HRESULT>(0x80030057L))
#endif
#ifndef STG_E_MEDIUMFULL
#define STG_E_MEDIUMFULL (static_cast<HRESULT>(0x80030070L))
#endif

#ifndef __IStream_INTERFACE_DEFINED__
#define __IStream_INTERFACE_DEFINED__
// Several flags are zero: STGM_DIRECT, STGM_READ and STGM_FAILIFTHERE. Testing them with & always
// yields false, so they hold only as the absence of their alternatives, such as no WRITE or
// READWRITE bit meaning read access.
constexpr DWORD STGM_DIRECT = 0x00000000;
constexpr DWORD STGM_TRANSACTED = 0x00010000;
constexpr DWORD STGM_SIMPLE = 0x08000000;
constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
constexpr DWORD STGM_PRIORITY = 0x00040000;
constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;
constexpr DWORD STGM_NOSCRATCH = 0x00100000;
constexpr DWORD STGM_CREATE = 0x00001000;
constexpr DWORD STGM_CONVERT = 0x00020000;
constexpr DWORD STGM_FAILIFTHERE = 0x00000000;
constexpr DWORD STGM_NOSNAPSHOT = 0x00200000;
constexpr DWORD STGM_DIRECT_SWMR = 0x00400000;
// Values for Seek's dwOrigin: the move is counted from the start, the current position or the end.
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr DWORD STGC_DEFAULT = 0;
constexpr DWORD STATFLAG_DEFAULT = 0;
// Passed as grfStatFlag so that Stat does not fill pwcsName.
constexpr DWORD STATFLAG_NONAME = 1;
constexpr DWORD STGTY_STREAM = 2;

// Filled by IStream::Stat; cbSize is the stream length and type is STGTY_STREAM for streams.
struct STATSTG {
    LPOLESTR pwcsName;  // allocated with MAPIAllocateBuffer when asked for; else null
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

// Abstract stream interface. The destructor is protected, so callers cannot delete through an
// IStream pointer and must release it through IUnknown.
struct IStream : public IUnknown {
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
    // dlibMove is signed so that moves from the current position or the end can go backwards.
    virtual HRESULT Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER libNewSize) = 0;
    virtual HRESULT CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead,
                           ULARGE_INTEGER* pcbWritten) = 0;
    virtual HRESULT Commit(DWORD grfCommitFlags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
    virtual HRESULT Stat(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
    virtual HRESULT Clone(IStream** ppstm) = 0;

protected:
    ~IStream() = default;
};
#endif
using LPSTREAM = IStream*;
