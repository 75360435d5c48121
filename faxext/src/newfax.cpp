// New FAX and New FAX To Contact: find the fax form through the session's
// form manager, have the host make a new message for it, stamp the message
// (class, an empty subject, a one-blank body, the fax property set's
// MS_EXCHANGE_01 when the whole set maps) and open the form next to the
// client's window; for a contact, its first complete fax address becomes the
// recipient.
#include <algorithm>
#include <cstring>
#include <vector>

#include "faxmsg/propset.h"
#include "internal.h"
#include "ovmapi/mapicode.h"
#include "ovmapi/mapitags.h"

namespace faxext {

namespace {

// Tags built here as PT_STRING8 so they can be both requested from the contact and written into
// the recipient row.
constexpr ULONG kTagDepartment = PROP_TAG(PT_STRING8, 0x3A18);
constexpr ULONG kTagBusinessTelephone = PROP_TAG(PT_STRING8, 0x3A08);

// The contact's sixteen address names (PSETID_Address, by number): the
// e-mail group, then Fax2, Fax3 and Fax1, each display name, address type,
// address and entry id.
constexpr LONG kContactNameIds[16] = {0x8084, 0x8082, 0x8083, 0x8085, 0x80C4, 0x80C2, 0x80C3, 0x80C5,
                                      0x80D4, 0x80D2, 0x80D3, 0x80D5, 0x80B4, 0x80B2, 0x80B3, 0x80B5};
// Each value is the index where a four-entry group (display name, address type, address, entry id)
// starts in kContactNameIds and in the fetched values; e.g. 4 covers Fax2 at 4..7. The e-mail
// group at 0 is never tried.
constexpr std::size_t kFaxGroups[] = {4, 8, 12};  // Fax2, Fax3, Fax1: the order they are tried in

// The copy is chained to parent by MAPIAllocateMore, so it is freed with parent. Once hr has
// failed, later calls do nothing and return null, so a caller can make several copies and check hr
// once. text must not be null.
char* CopyString(const char* text, void* parent, HRESULT& hr) {
    void* room = nullptr;
    const std::size_t length = std::strlen(text) + 1;
    if (FAILED(hr) || FAILED(hr = MAPIAllocateMore(static_cast<ULONG>(length), parent, &room))) return nullptr;
    std::memcpy(room, text, length);
    return static_cast<char*>(room);
}

// Null and "" both count as not given.
bool Given(const char* text) { return text != nullptr && *text != '\0'; }

}  // namespace

// E.g. owner (100,50,900,650), caption 20, maximized 1280x1024: moved to (120,70,920,670); the
// caps are 960 and 768, so the 800x600 size stays. Only right and bottom are cut, so the top-left
// corner always keeps its offset.
RECT FormRectangle(const RECT& ownerRect, int captionHeight, int maximizedWidth, int maximizedHeight) {
    RECT rect{ownerRect.left + captionHeight, ownerRect.top + captionHeight, ownerRect.right + captionHeight,
              ownerRect.bottom + captionHeight};
    const LONG maxWidth = maximizedWidth * 3 / 4;
    const LONG maxHeight = maximizedHeight * 3 / 4;
    if (rect.right - rect.left > maxWidth) rect.right = rect.left + maxWidth;
    if (rect.bottom - rect.top > maxHeight) rect.bottom = rect.top + maxHeight;
    return rect;
}

// Fills a ten-slot scratch row (five fixed values plus at most five optional ones, so ten is
// enough), copies the used part into one block and appends it to a newly allocated list.
HRESULT BuildFaxRecipient(const char* displayName, const char* addressType, const char* emailAddress,
                          const SBinary& entryId, const char* givenName, const char* surname,
                          const char* department, const char* company, const char* businessTelephone,
                          ULONG recipientType, LPADRLIST* addresses) {
    if (addresses == nullptr) return E_INVALIDARG;
    void* room = nullptr;
    if (FAILED(MAPIAllocateBuffer(10 * sizeof(SPropValue), &room))) return E_OUTOFMEMORY;
    Buffer<SPropValue> row(static_cast<LPSPropValue>(room));
    // Zeroing leaves the entry id's byte pointer null when there are no bytes or their copy fails.
    std::memset(room, 0, 10 * sizeof(SPropValue));
    HRESULT hr = S_OK;
    ULONG count = 0;
    // Null text is stored as an empty string; count advances even when the copy fails, and the
    // failure is checked once at the end.
    auto addString = [&](ULONG tag, const char* text) {
        row.get()[count].ulPropTag = tag;
        row.get()[count].Value.lpszA = CopyString(text != nullptr ? text : "", row.get(), hr);
        ++count;
    };
    addString(PR_EMAIL_ADDRESS_A, emailAddress);
    row.get()[count].ulPropTag = PR_RECIPIENT_TYPE;
    row.get()[count].Value.l = static_cast<LONG>(recipientType);
    ++count;
    addString(PR_DISPLAY_NAME_A, displayName);
    row.get()[count].ulPropTag = PR_ENTRYID;
    row.get()[count].Value.bin.cb = entryId.cb;
    // The byte count is always stored, but bytes are copied only when there are some and no
    // earlier copy has failed.
    if (entryId.cb > 0 && SUCCEEDED(hr)) {
        void* bytes = nullptr;
        if (SUCCEEDED(hr = MAPIAllocateMore(entryId.cb, row.get(), &bytes))) {
            std::memcpy(bytes, entryId.lpb, entryId.cb);
            row.get()[count].Value.bin.lpb = static_cast<LPBYTE>(bytes);
        }
    }
    ++count;
    addString(PR_ADDRTYPE_A, addressType);
    const std::pair<ULONG, const char*> optional[] = {{PR_GIVEN_NAME_A, givenName},
                                                      {PR_SURNAME_A, surname},
                                                      {kTagDepartment, department},
                                                      {PR_COMPANY_NAME_A, company},
                                                      {kTagBusinessTelephone, businessTelephone}};
    // Only non-empty optional values are added, so a row holds between five and ten values.
    for (const auto& [tag, text] : optional) {
        if (Given(text)) addString(tag, text);
    }
    // Any allocation failure while building the row is reported as E_OUTOFMEMORY; the scratch row
    // is freed by its Buffer.
    if (FAILED(hr)) return E_OUTOFMEMORY;

    LPSPropValue copy = nullptr;
    // ScDupPropset puts the values and their strings and bytes into one MAPIAllocateBuffer block,
    // so the row can later be freed as one piece with the list.
    if (FAILED(ScDupPropset(static_cast<int>(count), row.get(), MAPIAllocateBuffer, &copy))) return E_OUTOFMEMORY;
    const ULONG existing = *addresses != nullptr ? (*addresses)->cEntries : 0;
    void* listRoom = nullptr;
    // If the new list cannot be allocated, the copied row is freed and *addresses is left as it
    // was.
    if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(existing + 1)), &listRoom))) {
        MAPIFreeBuffer(copy);
        return E_OUTOFMEMORY;
    }
    auto* list = static_cast<LPADRLIST>(listRoom);
    // Entries are copied by value: the row pointers move to the new list and the rows themselves
    // are not copied.
    for (ULONG i = 0; i < existing; ++i) list->aEntries[i] = (*addresses)->aEntries[i];
    list->aEntries[existing] = ADRENTRY{0, count, copy};
    list->cEntries = existing + 1;
    // The old list's array goes; its rows now belong to the new list.
    if (*addresses != nullptr) MAPIFreeBuffer(*addresses);
    *addresses = list;
    return S_OK;
}

// The values point at messageClass and at local arrays, so they are valid only until this function
// returns; SetProps is called while they are still live. Importance 1 is normal and sensitivity 0
// is none.
HRESULT StampFaxMessage(IMAPIProp* focus, IMessage* message, const std::string& messageClass) {
    std::vector<SPropValue> props(7);
    props[0].ulPropTag = PR_MESSAGE_CLASS_A;
    props[0].Value.lpszA = const_cast<char*>(messageClass.c_str());
    char blank[] = " ";
    char empty[] = "";
    props[1].ulPropTag = PR_BODY_A;
    props[1].Value.lpszA = blank;
    props[2].ulPropTag = PR_SUBJECT_A;
    props[2].Value.lpszA = empty;
    props[3].ulPropTag = PR_NORMALIZED_SUBJECT_A;
    props[3].Value.lpszA = empty;
    props[4].ulPropTag = PR_SENSITIVITY;
    props[4].Value.l = 0;
    props[5].ulPropTag = PR_IMPORTANCE;
    props[5].Value.l = 1;
    ULONG count = 6;
    faxmsg::FaxPropTags tags;
    // The seventh value is added only when there is a focus object and the fax property set maps
    // completely; its tag is forced to boolean type and its value to false.
    if (focus != nullptr && SUCCEEDED(faxmsg::MapFaxPropertySet(focus, tags)) && tags.mapped) {
        props[6].ulPropTag = CHANGE_PROP_TYPE(tags[faxmsg::kMsExchange01], PT_BOOLEAN);
        props[6].Value.b = 0;
        count = 7;
    }
    // The problem array is freed whatever happens; only SetProps' own result is returned.
    LPSPropProblemArray problems = nullptr;
    const HRESULT hr = message->SetProps(count, props.data(), &problems);
    MAPIFreeBuffer(problems);
    return hr;
}

HRESULT LaunchFaxForm(FormLaunch& launch, IMAPISession* session, LPEXCHEXTCALLBACK callback,
                      LPADRLIST addresses) {
    LPMAPIFORMMGR rawManager = nullptr;
    HRESULT hr = MAPIOpenFormMgr(session, &rawManager);
    if (FAILED(hr) || rawManager == nullptr) {
        ShowStringMessage(launch.owner, kStrLaunchingFailed);
        return FAILED(hr) ? hr : E_FAIL;
    }
    Ref<IMAPIFormMgr> manager(rawManager);

    LPMAPIFORMINFO rawInfo = nullptr;
    // Tries the requested class with an exact match, then the older form class, then the note
    // class without requiring an exact match. launch.messageClass keeps the class that resolved,
    // and StampFaxMessage later writes that class.
    hr = manager->ResolveMessageClass(launch.messageClass.c_str(), MAPIFORM_EXACTMATCH, nullptr, &rawInfo);
    if (FAILED(hr)) {
        launch.messageClass = faxmsg::kClassOlderForm;
        hr = manager->ResolveMessageClass(launch.messageClass.c_str(), MAPIFORM_EXACTMATCH, nullptr, &rawInfo);
    }
    if (FAILED(hr)) {
        launch.messageClass = faxmsg::kClassNote;
        hr = manager->ResolveMessageClass(launch.messageClass.c_str(), 0, nullptr, &rawInfo);
    }
    if (FAILED(hr)) {
        ShowMapiError(launch.owner, manager.get(), hr, kStrLaunchingContext);
        return hr;
    }
    Ref<IMAPIFormInfo> info(rawInfo);

    void* rawPersist = nullptr;
    // The form is created with the owner window as its parent; the IMAPIForm interface is needed
    // later for SetViewContext and DoVerb.
    hr = manager->CreateForm(reinterpret_cast<ULONG_PTR>(launch.owner.Window()), MAPI_DIALOG, info.get(),
                             IID_IPersistMessage, &rawPersist);
    if (FAILED(hr) || rawPersist == nullptr) {
        ShowMapiError(launch.owner, manager.get(), FAILED(hr) ? hr : E_FAIL, kStrLaunchingContext);
        return FAILED(hr) ? hr : E_FAIL;
    }
    Ref<IPersistMessage> persist(static_cast<IPersistMessage*>(rawPersist));
    void* rawForm = nullptr;
    hr = persist->QueryInterface(IID_IMAPIForm, &rawForm);
    if (FAILED(hr) || rawForm == nullptr) {
        ShowMapiError(launch.owner, persist.get(), FAILED(hr) ? hr : E_NOINTERFACE, kStrLaunchingContext);
        return FAILED(hr) ? hr : E_NOINTERFACE;
    }
    Ref<IMAPIForm> form(static_cast<IMAPIForm*>(rawForm));

    LPMESSAGE rawMessage = nullptr;
    LPMAPIMESSAGESITE rawSite = nullptr;
    LPMAPIVIEWCONTEXT rawView = nullptr;
    // The host supplies the new message, its site and a view context for this form; only an
    // E_INVALIDARG answer leads to one retry with 1 as the last argument.
    hr = callback->GetNewMessageSite(0, nullptr, persist.get(), &rawMessage, &rawSite, &rawView, 0);
    if (hr == E_INVALIDARG) {
        hr = callback->GetNewMessageSite(0, nullptr, persist.get(), &rawMessage, &rawSite, &rawView, 1);
    }
    // The results are wrapped before they are checked, so anything the host returned is released
    // on every path.
    Ref<IMessage> message(rawMessage);
    Ref<IMAPIMessageSite> site(rawSite);
    Ref<IMAPIViewContext> view(rawView);
    if (FAILED(hr) || !message) {
        ShowStringMessage(launch.owner, kStrInitializingFailed);
        return FAILED(hr) ? hr : E_FAIL;
    }

    // The form is bound to the new message and then let go, so recipients and properties are
    // written while it holds no message; Load below binds it again as an unsent message. These
    // early returns show no message box.
    if (FAILED(hr = persist->InitNew(site.get(), message.get()))) return hr;
    if (FAILED(hr = persist->HandsOffMessage())) return hr;
    if (addresses != nullptr && FAILED(hr = message->ModifyRecipients(0, addresses))) return hr;

    hr = StampFaxMessage(launch.focus, message.get(), launch.messageClass);
    if (FAILED(hr)) {
        ShowMapiError(launch.owner, message.get(), hr, kStrInitializingContext);
        return hr;
    }

    hr = persist->Load(site.get(), message.get(), 0, MSGFLAG_UNSENT);
    if (FAILED(hr)) {
        ShowMapiError(launch.owner, persist.get(), hr, kStrLaunchingContext);
        return hr;
    }
    // The rectangle is the host window's, or the desktop's when there is no host window.
    RECT ownerRect{};
    GetWindowRect(launch.owner.Window(), &ownerRect);
    RECT position = FormRectangle(ownerRect, GetSystemMetrics(SM_CYCAPTION), GetSystemMetrics(SM_CXMAXIMIZED),
                                  GetSystemMetrics(SM_CYMAXIMIZED));
    // DoVerb runs only after SetViewContext succeeds; a failure of either shows the error box and
    // shuts the form down without saving.
    hr = form->SetViewContext(view.get());
    if (SUCCEEDED(hr)) {
        hr = form->DoVerb(EXCHIVERB_OPEN, nullptr, reinterpret_cast<ULONG_PTR>(launch.owner.Window()), &position);
    }
    if (FAILED(hr)) {
        ShowMapiError(launch.owner, form.get(), hr, kStrLaunchingContext);
        form->ShutdownForm(SAVEOPTS_NOSAVE);
    }
    return hr;
}

// In the viewer context the focus is the viewer's object, elsewhere the message store;
// StampFaxMessage uses it only to map the fax property set.
void NewFax(const Owner& owner, LPEXCHEXTCALLBACK callback, ULONG context) {
    LPMAPISESSION rawSession = nullptr;
    if (FAILED(callback->GetSession(&rawSession, nullptr)) || rawSession == nullptr) {
        ShowStringMessage(owner, kStrNoSession);
        return;
    }
    Ref<IMAPISession> session(rawSession);
    LPMDB rawStore = nullptr;
    LPMAPIPROP rawFocus = nullptr;
    // Only the pointer that is asked for gets filled, so the other one stays null and focus takes
    // the one that matches the context.
    HRESULT hr = context == EECONTEXT_VIEWER ? callback->GetObject(nullptr, &rawFocus)
                                             : callback->GetObject(&rawStore, nullptr);
    Ref<IMAPIProp> focus(context == EECONTEXT_VIEWER ? rawFocus : static_cast<IMAPIProp*>(rawStore));
    if (FAILED(hr) || !focus) {
        ShowStringMessage(owner, kStrNoElementaryInfo);
        return;
    }
    FormLaunch launch;
    launch.owner = owner;
    launch.focus = focus.get();
    // The result is not used here.
    LaunchFaxForm(launch, session.get(), callback, nullptr);
}

void NewFaxToContact(const Owner& owner, LPEXCHEXTCALLBACK callback) {
    ULONG selected = 0;
    // Ends without a message unless exactly one item is selected.
    if (FAILED(callback->GetSelectionCount(&selected)) || selected != 1) return;
    LPMAPISESSION rawSession = nullptr;
    if (FAILED(callback->GetSession(&rawSession, nullptr)) || rawSession == nullptr) {
        ShowStringMessage(owner, kStrNoSession);
        return;
    }
    Ref<IMAPISession> session(rawSession);
    ULONG entryIdSize = 0;
    LPENTRYID rawEntryId = nullptr;
    ULONG type = 0;
    HRESULT hr = callback->GetSelectionItem(0, &entryIdSize, &rawEntryId, &type, nullptr, 0, nullptr, 0);
    Buffer<ENTRYID> entryId(rawEntryId);
    if (FAILED(hr) || type != MAPI_MESSAGE) return;
    LPMDB rawStore = nullptr;
    LPMAPIPROP rawFolder = nullptr;
    hr = callback->GetObject(&rawStore, &rawFolder);
    Ref<IMsgStore> store(rawStore);
    Ref<IMAPIProp> folder(rawFolder);
    if (FAILED(hr) || !store || !folder) return;
    ULONG objectType = 0;
    LPUNKNOWN opened = nullptr;
    // The opened item goes on only if IsContactItem accepts it.
    store->OpenEntry(entryIdSize, entryId.get(), &IID_IMessage, 0, &objectType, &opened);
    Ref<IMessage> contact(reinterpret_cast<IMessage*>(opened));
    if (!IsContactItem(contact.get())) return;

    // Sixteen numeric named-property requests in PSETID_Address; each lpguid points at the local
    // copy addressSet.
    MAPINAMEID names[16];
    LPMAPINAMEID namePointers[16];
    GUID addressSet = PSETID_Address;
    for (std::size_t i = 0; i < 16; ++i) {
        names[i].lpguid = &addressSet;
        names[i].ulKind = MNID_ID;
        names[i].Kind.lID = kContactNameIds[i];
        namePointers[i] = &names[i];
    }
    LPSPropTagArray rawIds = nullptr;
    // With MAPI_CREATE, missing names are created rather than failing; a short result or any
    // PT_ERROR tag ends the command quietly.
    hr = contact->GetIDsFromNames(16, namePointers, MAPI_CREATE, &rawIds);
    Buffer<SPropTagArray> ids(rawIds);
    if (FAILED(hr) || !ids || ids->cValues != 16) return;
    SizedSPropTagArray(22, wanted);
    wanted.cValues = 22;
    for (std::size_t i = 0; i < 16; ++i) {
        if (PROP_TYPE(ids->aulPropTag[i]) == PT_ERROR) return;
        // Indices 3, 7, 11 and 15 are the entry ids and are requested as binary; e.g. i = 7 is
        // Fax2's entry id. All the others are strings.
        wanted.aulPropTag[i] = CHANGE_PROP_TYPE(ids->aulPropTag[i], i % 4 == 3 ? PT_BINARY : PT_STRING8);
    }
    const ULONG tail[6] = {PR_DISPLAY_NAME_A, PR_GIVEN_NAME_A, PR_SURNAME_A, kTagDepartment, PR_COMPANY_NAME_A,
                           kTagBusinessTelephone};
    // Indices 16 to 21 follow; the recipient uses 17 to 21 (given name through business
    // telephone).
    for (std::size_t i = 0; i < 6; ++i) wanted.aulPropTag[16 + i] = tail[i];

    ULONG count = 0;
    LPSPropValue rawValues = nullptr;
    hr = contact->GetProps(reinterpret_cast<LPSPropTagArray>(&wanted), 0, &count, &rawValues);
    Buffer<SPropValue> values(rawValues);
    // Exactly 22 values are required, so index i of values lines up with index i of wanted.
    if (FAILED(hr) || count == 0 || !values || count != 22) return;
    // A value the contact lacks comes back with a PT_ERROR tag, so a tag that differs from the
    // requested one means the value is absent.
    auto came = [&](std::size_t i) { return values.get()[i].ulPropTag == wanted.aulPropTag[i]; };
    const SPropValue* group = nullptr;
    // The first group whose four values all came wins; e.g. if Fax2 lacks its entry id but Fax3 is
    // complete, values 8..11 are used.
    for (std::size_t first : kFaxGroups) {
        if (came(first) && came(first + 1) && came(first + 2) && came(first + 3)) {
            group = &values.get()[first];
            break;
        }
    }
    if (group == nullptr) {
        ShowStringMessage(owner, kStrContactNoFax);
        return;
    }
    // Absent optional values are passed as null, so BuildFaxRecipient leaves them out.
    auto optional = [&](std::size_t i) -> const char* { return came(i) ? values.get()[i].Value.lpszA : nullptr; };
    LPADRLIST rawList = nullptr;
    hr = BuildFaxRecipient(group[0].Value.lpszA, group[1].Value.lpszA, group[2].Value.lpszA, group[3].Value.bin,
                           optional(17), optional(18), optional(19), optional(20), optional(21), MAPI_TO, &rawList);
    if (FAILED(hr)) {
        FreePadrlist(rawList);
        return;
    }
    FormLaunch launch;
    launch.owner = owner;
    // The focus is the folder the contact came from; it is used to map the fax property set when
    // stamping.
    launch.focus = folder.get();
    LaunchFaxForm(launch, session.get(), callback, rawList);
    // The list is freed here whether or not the launch succeeded.
    FreePadrlist(rawList);
}

}  // namespace faxext
