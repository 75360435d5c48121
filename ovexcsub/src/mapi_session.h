// The mail-system state of one SendFax or Resend call: opened at the start,
// released in the documented order at the end, on every path.
#pragma once

#include <memory>
#include <vector>

#include "ovmapi/mapiutil.h"
#include "ovmapi/mapix.h"

namespace ovexcsub {

template <class T>
class Ptr {
public:
    Ptr() = default;
    explicit Ptr(T* p) : p_(p) {}
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    Ptr(Ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ptr& operator=(Ptr&& o) noexcept {
        reset(o.p_);
        o.p_ = nullptr;
        return *this;
    }
    ~Ptr() { reset(); }
    void reset(T* p = nullptr) {
        if (p_ != nullptr) p_->Release();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what is held first.
    T** Receive() {
        reset();
        return &p_;
    }

private:
    T* p_ = nullptr;
};

struct RowsFree {
    void operator()(SRowSet* rows) const { FreeProws(rows); }
};
using Rows = std::unique_ptr<SRowSet, RowsFree>;
struct AdrListFree {
    void operator()(ADRLIST* list) const { FreePadrlist(list); }
};
using AdrList = std::unique_ptr<ADRLIST, AdrListFree>;
template <class T>
struct BufferFree {
    void operator()(T* block) const { MAPIFreeBuffer(block); }
};
template <class T>
using Buffer = std::unique_ptr<T, BufferFree<T>>;

struct MapiCall {
    MapiCall() = default;
    MapiCall(const MapiCall&) = delete;
    MapiCall& operator=(const MapiCall&) = delete;
    ~MapiCall();

    HRESULT LogOn();
    // The store whose PR_RESOURCE_FLAGS has STATUS_DEFAULT_STORE.
    HRESULT OpenDefaultStore();
    HRESULT OpenAllStores();
    HRESULT OpenMessage(const std::vector<BYTE>& entryId);

    bool initialised = false;
    Ptr<IMAPISession> session;
    Ptr<IMsgStore> defaultStore;
    std::vector<Ptr<IMsgStore>> stores;
    Ptr<IAddrBook> book;
    std::vector<Ptr<IMAPIContainer>> containers;
    Ptr<IMAPITable> recipients;
    Ptr<IMessage> message;
};

}  // namespace ovexcsub
