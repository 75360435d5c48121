// Owners for what the mail-system layer hands out: interface references,
// buffers and row sets, released on every path.
#pragma once

#include <memory>
#include <string>

#include "ovmapi/mapiutil.h"
#include "ovmapi/mapix.h"

namespace mailclient {

struct Releaser {
    void operator()(IUnknown* object) const {
        if (object) object->Release();
    }
};
template <class T>
using Ptr = std::unique_ptr<T, Releaser>;

struct BufferFree {
    void operator()(void* block) const { MAPIFreeBuffer(block); }
};
template <class T>
using Buffer = std::unique_ptr<T, BufferFree>;

struct RowsFree {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
using Rows = std::unique_ptr<SRowSet, RowsFree>;

struct AdrListFree {
    void operator()(ADRLIST* list) const { FreePadrlist(list); }
};
using AdrList = std::unique_ptr<ADRLIST, AdrListFree>;

// "0x80004005 MAPI_E_CALL_FAILED" and the like.
std::string ResultText(HRESULT hr);

}  // namespace mailclient
