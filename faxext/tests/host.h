// A substitute mail client for the extension's tests: it serves
// IExchExtCallback over a real profile and store, with a window, a menu bar
// that holds the host commands extensions look for, standard toolbars, a
// selection, and new messages for forms whose property writes it records.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "mapi_fixture.h"
#include "ovmapi/exchext.h"

namespace faxtest {

// One SetProps call on the new message: each property's tag and its value
// as text (strings as they are, longs and booleans in decimal).
struct SetPropsCall {
    std::vector<ULONG> tags;
    std::vector<std::string> values;
};

// A message that forwards every call and records SetProps.
class RecordingMessage final : public IMessage {
public:
    explicit RecordingMessage(IMessage* inner) : inner_(inner) {}
    std::vector<SetPropsCall> setPropsCalls;
    IMessage* Inner() const { return inner_; }

    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override;
    HRESULT GetLastError(HRESULT hr, ULONG flags, LPMAPIERROR* error) override { return inner_->GetLastError(hr, flags, error); }
    HRESULT SaveChanges(ULONG flags) override { return inner_->SaveChanges(flags); }
    HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override {
        return inner_->GetProps(tags, flags, count, values);
    }
    HRESULT GetPropList(ULONG flags, LPSPropTagArray* tags) override { return inner_->GetPropList(flags, tags); }
    HRESULT OpenProperty(ULONG tag, LPCIID iid, ULONG options, ULONG flags, LPUNKNOWN* unknown) override {
        return inner_->OpenProperty(tag, iid, options, flags, unknown);
    }
    HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override;
    HRESULT DeleteProps(LPSPropTagArray tags, LPSPropProblemArray* problems) override {
        return inner_->DeleteProps(tags, problems);
    }
    HRESULT GetNamesFromIDs(LPSPropTagArray* tags, LPGUID set, ULONG flags, ULONG* count, LPMAPINAMEID** names) override {
        return inner_->GetNamesFromIDs(tags, set, flags, count, names);
    }
    HRESULT GetIDsFromNames(ULONG count, LPMAPINAMEID* names, ULONG flags, LPSPropTagArray* tags) override {
        return inner_->GetIDsFromNames(count, names, flags, tags);
    }
    HRESULT GetAttachmentTable(ULONG flags, LPMAPITABLE* table) override { return inner_->GetAttachmentTable(flags, table); }
    HRESULT OpenAttach(ULONG number, LPCIID iid, ULONG flags, LPATTACH* attach) override {
        return inner_->OpenAttach(number, iid, flags, attach);
    }
    HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* number, LPATTACH* attach) override {
        return inner_->CreateAttach(iid, flags, number, attach);
    }
    HRESULT DeleteAttach(ULONG number, ULONG_PTR parent, LPMAPIPROGRESS progress, ULONG flags) override {
        return inner_->DeleteAttach(number, parent, progress, flags);
    }
    HRESULT GetRecipientTable(ULONG flags, LPMAPITABLE* table) override { return inner_->GetRecipientTable(flags, table); }
    HRESULT ModifyRecipients(ULONG flags, LPADRLIST list) override { return inner_->ModifyRecipients(flags, list); }
    HRESULT SubmitMessage(ULONG flags) override { return inner_->SubmitMessage(flags); }
    HRESULT SetReadFlag(ULONG flags) override { return inner_->SetReadFlag(flags); }

private:
    ~RecordingMessage() { inner_->Release(); }
    IMessage* inner_;
    ULONG references_ = 1;
};

class TestHost final : public IExchExtCallback {
public:
    // The host's window with its menu bar (File: Open, Exit; Compose: New
    // Message, Reply) and one standard toolbar; the viewer shows folder.
    TestHost(IMAPISession* session, IMsgStore* store, IMAPIFolder* folder);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // Another toolbar window in the list offered to InstallCommands.
    HWND AddToolbar(ULONG id, UINT buttonBase);

    // ---- what the host answers
    ULONG presentedVersion = 0x01000002;
    ULONG buildVersion = 0x000D0C10;
    HRESULT versionResult = S_OK;
    bool giveWindow = true;
    HRESULT sessionResult = S_OK;
    HRESULT objectResult = S_OK;
    std::vector<std::pair<std::vector<BYTE>, ULONG>> selection;  // entry id, object type
    std::deque<HRESULT> newMessageSiteRefusals;  // answered before a new message is made

    // ---- what the host saw
    std::vector<ULONG> newMessageSiteFlags;
    RecordingMessage* lastMessage = nullptr;  // referenced by the host

    HWND window = nullptr;
    HMENU menuBar = nullptr;
    HMENU fileMenu = nullptr;
    HMENU composeMenu = nullptr;
    std::vector<TBENTRY> toolbars;

    // IExchExtCallback
    HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT GetVersion(ULONG* version, ULONG flags) override;
    HRESULT GetWindow(HWND* out) override;
    HRESULT GetMenu(HMENU* out) override;
    HRESULT GetToolbar(ULONG id, HWND* out) override;
    HRESULT GetSession(LPMAPISESSION* session, LPADRBOOK* book) override;
    HRESULT GetObject(LPMDB* store, LPMAPIPROP* object) override;
    HRESULT GetSelectionCount(ULONG* count) override;
    HRESULT GetSelectionItem(ULONG index, ULONG* size, LPENTRYID* entryId, ULONG* type, LPSTR messageClass,
                             ULONG classSize, ULONG* messageFlags, ULONG flags) override;
    HRESULT GetMenuPos(ULONG command, HMENU* menu, ULONG* first, ULONG* position, ULONG flags) override;
    HRESULT GetSharedExtsDir(LPSTR, ULONG, ULONG) override { return E_NOTIMPL; }
    HRESULT GetRecipients(LPADRLIST*) override { return E_NOTIMPL; }
    HRESULT SetRecipients(LPADRLIST) override { return E_NOTIMPL; }
    HRESULT GetNewMessageSite(ULONG composeInFolder, LPMAPIFOLDER folder, LPPERSISTMESSAGE persist,
                              LPMESSAGE* message, LPMAPIMESSAGESITE* site, LPMAPIVIEWCONTEXT* view,
                              ULONG flags) override;
    HRESULT RegisterModeless(LPEXCHEXTMODELESS, HWND) override { return E_NOTIMPL; }
    HRESULT UnregisterModeless(LPEXCHEXTMODELESS) override { return E_NOTIMPL; }
    HRESULT ChooseFolder(LPMDB*, LPMAPIFOLDER*, ULONG) override { return E_NOTIMPL; }

private:
    IMAPISession* session_;
    IMsgStore* store_;
    IMAPIFolder* folder_;
};

}  // namespace faxtest
