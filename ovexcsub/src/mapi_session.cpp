// Opening and closing the mail-system state of one call.
#include "mapi_session.h"

namespace ovexcsub {

// Releases in a fixed order: containers, stores, address book, recipients and message first, then
// the default store's logoff, then the session logoff, and MAPIUninitialize last.
MapiCall::~MapiCall() {
    containers.clear();
    stores.clear();
    book.reset();
    recipients.reset();
    message.reset();
    if (defaultStore) {
        ULONG flags = LOGOFF_NO_WAIT;
        defaultStore->StoreLogoff(&flags);
        defaultStore.reset();
    }
    if (session) {
        session->Logoff(0, 0, 0);
        session.reset();
    }
    // initialised is set only after MAPIInitialize succeeded, so a failed initialise is never
    // paired with an uninitialise.
    if (initialised) MAPIUninitialize();
}

HRESULT MapiCall::LogOn() {
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) return hr;
    initialised = true;
    // Writable empty buffers, because the logon call takes non-const character pointers.
    char empty[] = "";
    return MAPILogonEx(0, empty, empty, MAPI_EXTENDED | MAPI_ALLOW_OTHERS | MAPI_LOGON_UI,
                       session.Receive());
}

HRESULT MapiCall::OpenDefaultStore() {
    Ptr<IMAPITable> table;
    HRESULT hr = session->GetMsgStoresTable(0, table.Receive());
    if (FAILED(hr)) return hr;
    SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
    SRestriction restriction{};
    restriction.rt = RES_BITMASK;
    // Only rows whose resource flags have the default-store bit set pass; the first such row is
    // used.
    restriction.res.resBitMask = {BMR_NEZ, PR_RESOURCE_FLAGS, STATUS_DEFAULT_STORE};
    LPSRowSet raw = nullptr;
    hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), &restriction,
                        nullptr, 0, &raw);
    if (FAILED(hr)) return hr;
    // Rows frees the row set on every return below.
    Rows rows(raw);
    // No default store, or an entry id that is not binary, both report MAPI_E_NOT_FOUND.
    if (rows->cRows == 0 || PROP_TYPE(rows->aRow[0].lpProps[0].ulPropTag) != PT_BINARY) {
        return MAPI_E_NOT_FOUND;
    }
    const SBinary& id = rows->aRow[0].lpProps[0].Value.bin;
    return session->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr,
                                 MDB_NO_DIALOG | MAPI_DEFERRED_ERRORS | MDB_WRITE | MAPI_BEST_ACCESS,
                                 defaultStore.Receive());
}

HRESULT MapiCall::OpenAllStores() {
    Ptr<IMAPITable> table;
    HRESULT hr = session->GetMsgStoresTable(0, table.Receive());
    if (FAILED(hr)) return hr;
    SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
    if (hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), 0); FAILED(hr)) return hr;
    ULONG count = 0;
    if (hr = table->GetRowCount(0, &count); FAILED(hr)) return hr;
    LPSRowSet raw = nullptr;
    if (hr = table->QueryRows(static_cast<LONG>(count), 0, &raw); FAILED(hr)) return hr;
    Rows rows(raw);
    // stores is sized to the rows, so a row with a non-binary id leaves a null entry at its index.
    stores.resize(rows->cRows);
    for (ULONG i = 0; i < rows->cRows; ++i) {
        const SPropValue& id = rows->aRow[i].lpProps[0];
        if (PROP_TYPE(id.ulPropTag) != PT_BINARY) continue;
        hr = session->OpenMsgStore(0, id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb),
                                   &IID_IMsgStore, MAPI_BEST_ACCESS, stores[i].Receive());
        // Stores opened before a failure stay in stores and are released by the destructor.
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT MapiCall::OpenMessage(const std::vector<BYTE>& entryId) {
    // OpenEntry takes a non-const entry id, hence the copy.
    std::vector<BYTE> id = entryId;
    ULONG type = 0;
    IUnknown* raw = nullptr;
    HRESULT hr = session->OpenEntry(static_cast<ULONG>(id.size()),
                                    reinterpret_cast<LPENTRYID>(id.data()), &IID_IMessage,
                                    MAPI_MODIFY | MAPI_BEST_ACCESS, &type, &raw);
    if (FAILED(hr)) return hr;
    // The cast matches the IID_IMessage that OpenEntry was asked for.
    message.reset(reinterpret_cast<IMessage*>(raw));
    return S_OK;
}

}  // namespace ovexcsub
