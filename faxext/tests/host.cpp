// The substitute mail client of the extension's tests.
#include "host.h"

#include <cstring>

#include "ovmapi/mapitags.h"

namespace faxtest {

// The three interfaces a form asks for on a message come back as this wrapper, with a reference
// added, so SetProps made through them is recorded. Any other interface is answered by the inner
// message itself, and calls through it are not recorded.
HRESULT RecordingMessage::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMessage || riid == IID_IMAPIProp) {
        *object = static_cast<IMessage*>(this);
        AddRef();
        return S_OK;
    }
    return inner_->QueryInterface(riid, object);
}

// The count starts at 1 from construction. At zero the private destructor runs, which also
// releases the inner message.
ULONG RecordingMessage::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

// The call is recorded before it is forwarded, so a write the inner message rejects still appears
// in setPropsCalls. Booleans go through std::to_string of the stored value, so TRUE stored as 1
// reads "1"; types other than string, long and boolean read "?".
HRESULT RecordingMessage::SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) {
    SetPropsCall call;
    for (ULONG i = 0; i < count; ++i) {
        call.tags.push_back(values[i].ulPropTag);
        switch (PROP_TYPE(values[i].ulPropTag)) {
            case PT_STRING8: call.values.emplace_back(values[i].Value.lpszA); break;
            case PT_LONG: call.values.push_back(std::to_string(values[i].Value.l)); break;
            case PT_BOOLEAN: call.values.push_back(std::to_string(values[i].Value.b)); break;
            default: call.values.emplace_back("?"); break;
        }
    }
    setPropsCalls.push_back(std::move(call));
    return inner_->SetProps(count, values, problems);
}

// The menu items carry the EECMDID host command numbers as their ids, which is what GetMenuPos
// searches for.
TestHost::TestHost(IMAPISession* session, IMsgStore* store, IMAPIFolder* folder)
    : session_(session), store_(store), folder_(folder) {
    window = CreateWindowExA(0, "STATIC", "Mail client", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 20, 1000, 700,
                             nullptr, nullptr, nullptr, nullptr);
    menuBar = CreateMenu();
    fileMenu = CreatePopupMenu();
    composeMenu = CreatePopupMenu();
    AppendMenuA(fileMenu, MF_STRING, EECMDID_FileOpen, "&Open");
    AppendMenuA(fileMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(fileMenu, MF_STRING, EECMDID_FileExit, "E&xit");
    AppendMenuA(composeMenu, MF_STRING, EECMDID_ComposeNewMessage, "New &Message");
    AppendMenuA(composeMenu, MF_STRING, EECMDID_ComposeReplyToSender, "&Reply to Sender");
    AppendMenuA(menuBar, MF_POPUP, reinterpret_cast<UINT_PTR>(fileMenu), "&File");
    AppendMenuA(menuBar, MF_POPUP, reinterpret_cast<UINT_PTR>(composeMenu), "&Compose");
    SetMenu(window, menuBar);
    AddToolbar(EETBID_STANDARD, 3);
}

// Drops the host's own reference on the last new message; a reference handed to a caller is the
// caller's to release.
TestHost::~TestHost() {
    if (lastMessage != nullptr) lastMessage->Release();
    DestroyWindow(window);
}

// The child window id is the toolbar's place in the list plus one, so the first toolbar gets 1.
// The entry records the toolbar id and buttonBase, with 0 between them.
HWND TestHost::AddToolbar(ULONG id, UINT buttonBase) {
    HWND toolbar = CreateWindowExA(0, TOOLBARCLASSNAMEA, "", WS_CHILD | WS_VISIBLE, 0, 0, 1000, 28, window,
                                   reinterpret_cast<HMENU>(static_cast<std::uintptr_t>(toolbars.size() + 1)),
                                   nullptr, nullptr);
    toolbars.push_back(TBENTRY{toolbar, id, 0, buttonBase});
    return toolbar;
}

// No reference is added, because AddRef and Release return constants: the host is not reference
// counted and lives as long as its owner keeps it.
HRESULT TestHost::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IExchExtCallback) {
        *object = static_cast<IExchExtCallback*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT TestHost::GetVersion(ULONG* version, ULONG flags) {
    // A failure set in versionResult is returned for both kinds of request.
    if (FAILED(versionResult)) return versionResult;
    // Only the exact flag values are accepted; any other value, including the two combined, gives
    // E_INVALIDARG.
    if (flags == EECBGV_GETVIRTUALVERSION) {
        *version = presentedVersion;
    } else if (flags == EECBGV_GETBUILDVERSION) {
        *version = buildVersion;
    } else {
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT TestHost::GetWindow(HWND* out) {
    *out = giveWindow ? window : nullptr;
    return giveWindow ? S_OK : E_FAIL;
}

HRESULT TestHost::GetMenu(HMENU* out) {
    *out = menuBar;
    return S_OK;
}

HRESULT TestHost::GetToolbar(ULONG id, HWND* out) {
    // Searched from the back, so when two toolbars share an id, the one added last is returned.
    for (auto it = toolbars.rbegin(); it != toolbars.rend(); ++it) {
        if (it->tbid == id) {
            *out = it->hwnd;
            return S_OK;
        }
    }
    *out = nullptr;
    return E_FAIL;
}

HRESULT TestHost::GetSession(LPMAPISESSION* session, LPADRBOOK* book) {
    // The address book is always answered with null. The session gets a reference that the caller
    // must release.
    if (book != nullptr) *book = nullptr;
    if (FAILED(sessionResult)) {
        *session = nullptr;
        return sessionResult;
    }
    session_->AddRef();
    *session = session_;
    return S_OK;
}

HRESULT TestHost::GetObject(LPMDB* store, LPMAPIPROP* object) {
    // Both outputs are cleared first, so a failure leaves nulls. Only the outputs asked for get a
    // referenced object, and the object is the viewer's folder.
    if (store != nullptr) *store = nullptr;
    if (object != nullptr) *object = nullptr;
    if (FAILED(objectResult)) return objectResult;
    if (store != nullptr) {
        store_->AddRef();
        *store = store_;
    }
    if (object != nullptr) {
        folder_->AddRef();
        *object = folder_;
    }
    return S_OK;
}

HRESULT TestHost::GetSelectionCount(ULONG* count) {
    *count = static_cast<ULONG>(selection.size());
    return S_OK;
}

HRESULT TestHost::GetSelectionItem(ULONG index, ULONG* size, LPENTRYID* entryId, ULONG* type, LPSTR, ULONG,
                                   ULONG*, ULONG) {
    // The entry id is copied into a MAPIAllocateBuffer block that the caller frees. The message
    // class and message-flag outputs are left untouched.
    if (index >= selection.size()) return MAPI_E_NOT_FOUND;
    const auto& [bytes, objectType] = selection[index];
    void* room = nullptr;
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(bytes.size()), &room))) return E_OUTOFMEMORY;
    std::memcpy(room, bytes.data(), bytes.size());
    *entryId = static_cast<LPENTRYID>(room);
    *size = static_cast<ULONG>(bytes.size());
    *type = objectType;
    return S_OK;
}

// The menu holding the command, and the position just after it.
HRESULT TestHost::GetMenuPos(ULONG command, HMENU* menu, ULONG* first, ULONG* position, ULONG) {
    // File is searched before Compose, and the first match wins. For example, EECMDID_FileExit is
    // item 2 (Open 0, separator 1), which gives first 2 and position 3.
    for (HMENU candidate : {fileMenu, composeMenu}) {
        const int count = GetMenuItemCount(candidate);
        for (int i = 0; i < count; ++i) {
            if (GetMenuItemID(candidate, i) == command) {
                *menu = candidate;
                if (first != nullptr) *first = static_cast<ULONG>(i);
                *position = static_cast<ULONG>(i + 1);
                return S_OK;
            }
        }
    }
    return MAPI_E_NOT_FOUND;
}

HRESULT TestHost::GetNewMessageSite(ULONG, LPMAPIFOLDER, LPPERSISTMESSAGE, LPMESSAGE* message,
                                    LPMAPIMESSAGESITE* site, LPMAPIVIEWCONTEXT* view, ULONG flags) {
    // Flags are recorded even for calls that are refused.
    newMessageSiteFlags.push_back(flags);
    *message = nullptr;
    *site = nullptr;
    *view = nullptr;
    // Refusals are used up one per call, in the order queued, and no message is created for a
    // refused call.
    if (!newMessageSiteRefusals.empty()) {
        const HRESULT refusal = newMessageSiteRefusals.front();
        newMessageSiteRefusals.pop_front();
        return refusal;
    }
    LPMESSAGE created = nullptr;
    HRESULT hr = folder_->CreateMessage(nullptr, 0, &created);
    if (FAILED(hr)) return hr;
    // The wrapper's initial reference becomes the host's lastMessage, replacing and releasing the
    // previous one. The AddRef below is the reference handed to the caller.
    auto* recording = new RecordingMessage(created);
    if (lastMessage != nullptr) lastMessage->Release();
    lastMessage = recording;
    recording->AddRef();
    hr = ovmapi::CreateMessageSite(session_, store_, folder_, recording, site);
    if (SUCCEEDED(hr)) hr = ovmapi::CreateViewContext(view);
    // On failure, only the caller's reference is dropped, so lastMessage still holds the message
    // that was created.
    if (FAILED(hr)) {
        recording->Release();
        if (*site != nullptr) (*site)->Release();
        *site = nullptr;
        return hr;
    }
    *message = recording;
    return S_OK;
}

}  // namespace faxtest
