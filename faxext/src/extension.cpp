// The extension object: one reference count behind three faces (IExchExt,
// IExchExtCommands, IExchExtUserEvents). It decides whether to stay in a host
// context (the version gate), puts its three commands into the host's menus
// and its button on the standard toolbar, answers help texts and button
// information, and enables the contact and report commands as the selection
// changes.
#include <atomic>
#include <cstdlib>
#include <new>

#include "faxmsg/propset.h"
#include "internal.h"
#include "ovmapi/mapicode.h"
#include "ovmapi/mapitags.h"

namespace faxext {

namespace {

// The product a host must present when "ProductVer" is not configured, and
// the major build it must have.
constexpr ULONG kDefaultProduct = 0x01000000;
// Compared with the build version after EECBGV_BUILDVERSION_MAJOR_MASK, so minor build numbers do
// not matter.
constexpr ULONG kRequiredBuild = 0x000D0000;

// Case-insensitive prefix test; a text shorter than the prefix is false, and "IPM.Contact.X"
// against "IPM.Contact." is true.
bool SameClassPrefix(const char* text, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    return std::strlen(text) >= length && ov::EqualsNoCase(std::string_view(text, length), prefix);
}

// Each face shares references_, which starts at 1 for the creator's reference; the destructor is
// private so Release is the only way to destroy it.
class SendFaxExtension final : public IExchExt, public IExchExtCommands, public IExchExtUserEvents {
public:
    SendFaxExtension() = default;

    // ------------------------------------------------------------ IUnknown
    HRESULT QueryInterface(REFIID riid, void** object) override {
        // The out pointer is cleared first so a caller sees null on E_NOINTERFACE.
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        // IUnknown hands out the IExchExt face, so every query for IUnknown yields the same
        // pointer.
        if (riid == IID_IUnknown || riid == IID_IExchExt) {
            *object = static_cast<IExchExt*>(this);
        } else if (riid == IID_IExchExtCommands) {
            *object = static_cast<IExchExtCommands*>(this);
        } else if (riid == IID_IExchExtUserEvents) {
            *object = static_cast<IExchExtUserEvents*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG Release() override {
        // The count is kept in a local because members must not be read after delete.
        const LONG left = --references_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // ------------------------------------------------------------ IExchExt
    HRESULT Install(LPEXCHEXTCALLBACK callback, ULONG context, ULONG) override {
        // Stored before the context check; the command and event methods read it.
        context_ = context;
        if (context != EECONTEXT_VIEWER && context != EECONTEXT_READNOTEMESSAGE &&
            context != EECONTEXT_READPOSTMESSAGE) {
            return S_FALSE;
        }
        char build[33] = {}, product[33] = {}, major[33] = {}, minor[33] = {};
        GetPrivateProfileStringA("Exchange Settings", "BuildVer", "", build, sizeof build, "ovprog.ini");
        GetPrivateProfileStringA("Exchange Settings", "ProductVer", "", product, sizeof product, "ovprog.ini");
        GetPrivateProfileStringA("Exchange Settings", "MajorVer", "", major, sizeof major, "ovprog.ini");
        GetPrivateProfileStringA("Exchange Settings", "MinorVer", "", minor, sizeof minor, "ovprog.ini");
        // ProductVer is read as a decimal number; a non-numeric setting gives 0, and an empty one
        // falls back to kDefaultProduct.
        const ULONG expected =
            product[0] != '\0' ? static_cast<ULONG>(std::strtoul(product, nullptr, 10)) : kDefaultProduct;
        ULONG presented = 0;
        ULONG buildVersion = 0;
        // Without a callback or either version the extension declines and says why.
        if (callback == nullptr || FAILED(callback->GetVersion(&presented, EECBGV_GETVIRTUALVERSION)) ||
            FAILED(callback->GetVersion(&buildVersion, EECBGV_GETBUILDVERSION))) {
            ShowStringMessage(Owner{}, kStrNoElementaryInfo);
            return S_FALSE;
        }
        // Only the product part of the presented version and the major part of the build are
        // compared.
        if ((presented & EECBGV_VERSION_PRODUCT_MASK) == expected &&
            (buildVersion & EECBGV_BUILDVERSION_MAJOR_MASK) == kRequiredBuild) {
            return S_OK;
        }
        // The flag lives in the module, so the warning appears once however many contexts refuse.
        if (!Module().versionWarningShown) {
            ShowStringMessage(Owner{}, kStrUnsupportedVersion);
            Module().versionWarningShown = true;
        }
        return S_FALSE;
    }

    // ---------------------------------------------------- IExchExtCommands
    HRESULT InstallCommands(LPEXCHEXTCALLBACK callback, HWND window, HMENU, UINT* commandBase,
                            LPTBENTRY toolbars, UINT toolbarCount, ULONG) override {
        // Flags are reset on each call so ids from an earlier installation never match commands.
        contactInstalled_ = newFaxInstalled_ = buttonInstalled_ = reportInstalled_ = false;
        if (callback == nullptr || commandBase == nullptr) return S_FALSE;
        const bool mayNewFax = FaxFormInstalled(callback);
        HMENU menu = nullptr;
        ULONG position = 0;
        if (SUCCEEDED(callback->GetMenuPos(EECMDID_ComposeNewMessage, &menu, nullptr, &position, 0))) {
            if (mayNewFax) {
                char text[80] = {};
                LoadLanguageString(kStrNewFaxMenu, text, sizeof text);
                // Inserted at Compose New Message's position, so it lands just before it;
                // *commandBase is advanced to claim the id for this command only after insertion
                // succeeds.
                if (InsertMenuA(menu, position, MF_BYPOSITION | MF_STRING, *commandBase, text)) {
                    newFaxId_ = (*commandBase)++;
                    DrawMenuBar(window);
                    newFaxInstalled_ = true;
                    // The toolbar button is added only together with the menu item, so it always
                    // has newFaxId_ as its command.
                    AddButton(toolbars, toolbarCount);
                }
            }
            if (context_ == EECONTEXT_VIEWER) {
                char text[80] = {};
                LoadLanguageString(kStrContactMenu, text, sizeof text);
                // The contact command goes to the top of the same menu, only in the viewer.
                if (InsertMenuA(menu, 0, MF_BYPOSITION | MF_STRING, *commandBase, text)) {
                    contactId_ = (*commandBase)++;
                    contactInstalled_ = true;
                }
            }
        }
        if (context_ == EECONTEXT_VIEWER) {
            HMENU fileMenu = nullptr;
            ULONG filePosition = 0;
            if (SUCCEEDED(callback->GetMenuPos(EECMDID_FileOpen, &fileMenu, nullptr, &filePosition, 0))) {
                char text[80] = {};
                LoadLanguageString(kStrReportMenu, text, sizeof text);
                // The insertion result is not checked here; the id is claimed and the command
                // marked installed once the position is found.
                InsertMenuA(fileMenu, filePosition, MF_BYPOSITION | MF_STRING, *commandBase, text);
                reportId_ = (*commandBase)++;
                reportInstalled_ = true;
            }
        }
        // S_FALSE when nothing was added.
        return contactInstalled_ || newFaxInstalled_ || buttonInstalled_ || reportInstalled_ ? S_OK : S_FALSE;
    }

    // Applies the enabled states last computed by OnSelectionChange; newFaxEnabled_ is never
    // assigned in this class, so New FAX stays enabled.
    void InitMenu(LPEXCHEXTCALLBACK callback) override {
        if (context_ != EECONTEXT_VIEWER || callback == nullptr) return;
        HMENU menu = nullptr;
        if (FAILED(callback->GetMenu(&menu))) return;
        auto apply = [&](bool installed, UINT id, bool enabled) {
            if (installed) EnableMenuItem(menu, id, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
        };
        apply(newFaxInstalled_, newFaxId_, newFaxEnabled_);
        apply(contactInstalled_, contactId_, contactEnabled_);
        apply(reportInstalled_, reportId_, reportEnabled_);
    }

    // Each id is tested only with its installed flag, since an uninstalled id stays 0 and could
    // equal another command; S_FALSE leaves unknown commands to the host.
    HRESULT DoCommand(LPEXCHEXTCALLBACK callback, UINT command) override {
        if (newFaxInstalled_ && command == newFaxId_) {
            NewFax(OwnerOf(callback), callback, context_);
        } else if (contactInstalled_ && command == contactId_) {
            if (context_ == EECONTEXT_VIEWER) NewFaxToContact(OwnerOf(callback), callback);
        } else if (reportInstalled_ && command == reportId_) {
            OpenFaxReport(OwnerOf(callback), callback, context_);
        } else {
            return S_FALSE;
        }
        return S_OK;
    }

    HRESULT Help(LPEXCHEXTCALLBACK callback, UINT command) override {
        if (!IsOurCommand(command)) return S_FALSE;
        ShowStringMessage(OwnerOf(callback), kStrNoHelp);
        return S_OK;
    }

    // Any of the three commands gets S_OK even when nothing is written because the kind is neither
    // status nor tooltip or the buffer is missing.
    HRESULT QueryHelpText(UINT command, ULONG kind, LPSTR buffer, UINT size) override {
        UINT status = 0;
        UINT tooltip = 0;
        if (newFaxInstalled_ && command == newFaxId_) {
            status = kStrNewFaxStatus;
            tooltip = kStrNewFaxTooltip;
        } else if (contactInstalled_ && command == contactId_) {
            status = kStrContactStatus;
            tooltip = kStrContactTooltip;
        } else if (reportInstalled_ && command == reportId_) {
            status = kStrReportStatus;
            tooltip = kStrReportTooltip;
        } else {
            return S_FALSE;
        }
        if (buffer != nullptr && size > 0 && (kind == EECQHT_STATUS || kind == EECQHT_TOOLTIP)) {
            LoadLanguageString(kind == EECQHT_STATUS ? status : tooltip, buffer, static_cast<int>(size));
        }
        return S_OK;
    }

    HRESULT QueryButtonInfo(ULONG, UINT buttonIndex, LPTBBUTTON button, LPSTR description, UINT size,
                            ULONG) override {
        // Answers only for the index AddButton reserved.
        if (!buttonInstalled_ || buttonIndex != buttonIndex_ || button == nullptr) return S_FALSE;
        *button = TBBUTTON{};
        button->iBitmap = bitmapIndex_;
        // The button sends the New FAX menu command, so DoCommand handles both alike.
        button->idCommand = static_cast<int>(newFaxId_);
        button->fsState = TBSTATE_ENABLED;
        button->fsStyle = TBSTYLE_BUTTON;
        button->dwData = 0;
        button->iString = -1;
        if (description != nullptr && size > 0) {
            LoadLanguageString(kStrButtonDescription, description, static_cast<int>(size));
        }
        return S_OK;
    }

    HRESULT ResetToolbar(ULONG toolbar, ULONG) override { return toolbar == EETBID_STANDARD ? S_OK : S_FALSE; }

    // -------------------------------------------------- IExchExtUserEvents
    void OnSelectionChange(LPEXCHEXTCALLBACK callback) override {
        if (context_ != EECONTEXT_VIEWER || callback == nullptr) return;
        if (reportInstalled_) {
            reportEnabled_ = false;
            SelectedMessage selected;
            if (OpenSelectedMessage(callback, selected)) reportEnabled_ = IsFaxReport(selected.message.get());
        }
        HWND toolbar = nullptr;
        if (buttonInstalled_ && SUCCEEDED(callback->GetToolbar(EETBID_STANDARD, &toolbar))) {
            // Sent every time the selection changes; the state sent comes from newFaxEnabled_.
            SendMessageA(toolbar, TB_ENABLEBUTTON, newFaxId_, MAKELPARAM(newFaxEnabled_ ? TRUE : FALSE, 0));
        }
        if (contactInstalled_) {
            contactEnabled_ = false;
            SelectedMessage selected;
            if (OpenSelectedMessage(callback, selected)) contactEnabled_ = IsContactItem(selected.message.get());
        }
    }

    void OnObjectChange(LPEXCHEXTCALLBACK) override {}

private:
    ~SendFaxExtension() = default;

    bool IsOurCommand(UINT command) const {
        return (newFaxInstalled_ && command == newFaxId_) || (contactInstalled_ && command == contactId_) ||
               (reportInstalled_ && command == reportId_);
    }

    // New FAX goes in only when the session's form registry has a fax form.
    static bool FaxFormInstalled(LPEXCHEXTCALLBACK callback) {
        LPMAPISESSION rawSession = nullptr;
        if (FAILED(callback->GetSession(&rawSession, nullptr)) || rawSession == nullptr) return false;
        Ref<IMAPISession> session(rawSession);
        LPMAPIFORMMGR rawManager = nullptr;
        if (FAILED(MAPIOpenFormMgr(session.get(), &rawManager)) || rawManager == nullptr) return false;
        Ref<IMAPIFormMgr> manager(rawManager);
        for (const char* messageClass : {faxmsg::kClassSubmitForm, faxmsg::kClassOlderForm}) {
            LPMAPIFORMINFO rawInfo = nullptr;
            if (SUCCEEDED(manager->ResolveMessageClass(messageClass, MAPIFORM_EXACTMATCH, nullptr, &rawInfo))) {
                Ref<IMAPIFormInfo> info(rawInfo);
                return true;
            }
        }
        return false;
    }

    // The button goes on the last standard toolbar of the list.
    void AddButton(LPTBENTRY toolbars, UINT count) {
        if (toolbars == nullptr) return;
        // Walks the list from the end so the last standard toolbar wins.
        for (UINT i = count; i-- > 0;) {
            if (toolbars[i].tbid != EETBID_STANDARD) continue;
            // Takes the toolbar's next free index and advances itbbBase so later buttons get other
            // indexes.
            buttonIndex_ = toolbars[i].itbbBase++;
            TBADDBITMAP bitmap{Module().instance, kBitmapNewFax};
            // TB_ADDBITMAP with one bitmap returns that bitmap's index in the toolbar's image
            // list.
            bitmapIndex_ = static_cast<LONG>(
                SendMessageA(toolbars[i].hwnd, TB_ADDBITMAP, 1, reinterpret_cast<LPARAM>(&bitmap)));
            buttonInstalled_ = true;
            return;
        }
    }

    std::atomic<LONG> references_{1};
    ULONG context_ = 0;
    bool contactInstalled_ = false;
    bool newFaxInstalled_ = false;
    bool buttonInstalled_ = false;
    bool reportInstalled_ = false;
    UINT contactId_ = 0;
    UINT newFaxId_ = 0;
    UINT reportId_ = 0;
    UINT buttonIndex_ = 0;
    LONG bitmapIndex_ = 0;
    bool newFaxEnabled_ = true;
    bool contactEnabled_ = false;
    bool reportEnabled_ = false;
};

}  // namespace

bool OpenSelectedMessage(LPEXCHEXTCALLBACK callback, SelectedMessage& selected) {
    // Cleared first so every false return leaves nothing behind from an earlier call.
    selected = SelectedMessage{};
    ULONG count = 0;
    // Only a selection of exactly one item is opened.
    if (callback == nullptr || FAILED(callback->GetSelectionCount(&count)) || count != 1) return false;
    ULONG entryIdSize = 0;
    LPENTRYID entryId = nullptr;
    ULONG type = 0;
    if (FAILED(callback->GetSelectionItem(0, &entryIdSize, &entryId, &type, nullptr, 0, nullptr, 0))) {
        return false;
    }
    // Owned before the type check so the entry id is freed on the early returns below.
    selected.entryId.reset(entryId);
    if (type != MAPI_MESSAGE) return false;
    LPMDB store = nullptr;
    if (FAILED(callback->GetObject(&store, nullptr)) || store == nullptr) return false;
    // The store is kept in selected alongside the message.
    selected.store.reset(store);
    ULONG objectType = 0;
    LPUNKNOWN opened = nullptr;
    // The result is not looked at: a failed open leaves no message.
    store->OpenEntry(entryIdSize, entryId, &IID_IMessage, 0, &objectType, &opened);
    selected.message.reset(reinterpret_cast<IMessage*>(opened));
    return selected.message != nullptr;
}

bool IsContactItem(IMessage* message) {
    if (message == nullptr) return false;
    SizedSPropTagArray(1, tags) = {1, {PR_MESSAGE_CLASS_A}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // Buffer frees the returned array on every return path.
    const HRESULT hr = message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    Buffer<SPropValue> owned(values);
    // A missing property comes back under another tag, so the tag is checked before the string is
    // read.
    if (FAILED(hr) || values == nullptr || count < 1 || values[0].ulPropTag != PR_MESSAGE_CLASS_A ||
        values[0].Value.lpszA == nullptr) {
        return false;
    }
    const char* messageClass = values[0].Value.lpszA;
    return ov::EqualsNoCase(messageClass, faxmsg::kClassContact) || SameClassPrefix(messageClass, "IPM.Contact.");
}

bool IsFaxReport(IMessage* message) {
    if (message == nullptr) return false;
    SizedSPropTagArray(5, tags) = {5, {PR_MESSAGE_CLASS_A, PR_OBJECT_TYPE, PROP_TAG(PT_LONG, 0x6A00),
                                       PROP_TAG(PT_LONG, 0x6A01), PROP_TAG(PT_LONG, 0x6A02)}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    const HRESULT hr = message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &values);
    Buffer<SPropValue> owned(values);
    // All five tags must come back as requested; a property the message lacks returns another tag
    // and fails the loop below.
    if (FAILED(hr) || values == nullptr || count != 5) return false;
    for (ULONG i = 0; i < 5; ++i) {
        if (values[i].ulPropTag != tags.aulPropTag[i]) return false;
    }
    const char* messageClass = values[0].Value.lpszA;
    if (messageClass == nullptr) return false;
    // Object type must be MAPI_MESSAGE, 0x6A00 equal 6, 0x6A01 non-negative and 0x6A02 equal 1,
    // and the class must match the report prefix or equal the document class.
    return values[1].Value.l == static_cast<LONG>(MAPI_MESSAGE) && values[2].Value.l == 6 && values[3].Value.l >= 0 &&
           values[4].Value.l == 1 &&
           (SameClassPrefix(messageClass, faxmsg::kClassFaxReportPrefix) ||
            ov::EqualsNoCase(messageClass, faxmsg::kClassDocument));
}

LPEXCHEXT CreateExtension() {
    // nothrow keeps allocation failure a null return; the new object already holds its one
    // reference, handed out through the IExchExt face.
    auto* extension = new (std::nothrow) SendFaxExtension();
    return extension != nullptr ? static_cast<IExchExt*>(extension) : nullptr;
}

}  // namespace faxext
