// Resend: a new message in the Outbox to the fax number an earlier message
// went to ("OriginalFax"), with its subject, billing code and attachments
// by value, marked with the fax signature, saved and submitted. Any failure
// gives 0 without a word; a message that was not yet saved is dropped.
#include <cstring>

#include "mapi_session.h"
#include "ovexcsub/submit.h"
#include "ovplatform/platform.h"

namespace ovexcsub {

namespace {

// Builds a new Outbox message from a stored one. DoResend decodes the hex entry id, opens the
// session, the default store and the source message through MapiCall, then builds the new message
// with the helpers above it. NamedTag, SetString and SetNamedString write plain and named string
// properties. StringProp and BinaryProp read values back with a type check. CopyStream moves one
// property as a stream, and CopyAttachments rebuilds each by-value attachment. Every step returns
// at the first failing HRESULT, so the message is saved and submitted only when all earlier steps
// succeeded.
constexpr ULONG kAttachMethod = PROP_TAG(PT_LONG, 0x3705);
constexpr ULONG kAttachFilename = PROP_TAG(PT_STRING8, 0x3704);
constexpr ULONG kAttachExtension = PROP_TAG(PT_STRING8, 0x3703);
constexpr ULONG kAttachPathname = PROP_TAG(PT_STRING8, 0x3708);
constexpr ULONG kAttachSize = PROP_TAG(PT_LONG, 0x0E20);
constexpr ULONG kSubject = PROP_TAG(PT_STRING8, 0x0037);
constexpr ULONG kMessageClass = PROP_TAG(PT_STRING8, 0x001A);

// The PT_STRING8 tag of a string-named public property on object.
HRESULT NamedTag(IMAPIProp* object, const char* name, ULONG* tag) {
    std::u16string wide = ov::AnsiToUtf16(name);
    GUID set = PS_PUBLIC_STRINGS;
    MAPINAMEID id{};
    id.lpguid = &set;
    id.ulKind = MNID_STRING;
    id.Kind.lpwstrName = wide.data();
    LPMAPINAMEID ids[1] = {&id};
    LPSPropTagArray tags = nullptr;
    // MAPI_CREATE makes the store register the name when it has no id for it yet, so even the
    // first use on a store yields a tag.
    HRESULT hr = object->GetIDsFromNames(1, ids, MAPI_CREATE, &tags);
    Buffer<SPropTagArray> held(tags);
    if (FAILED(hr)) return hr;
    // Mapped ids come back typed PT_UNSPECIFIED, so the type is set to PT_STRING8 on the next
    // line. A PT_ERROR entry means the name could not be mapped and is reported as E_FAIL.
    if (tags == nullptr || tags->cValues != 1 || PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR) return E_FAIL;
    *tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_STRING8);
    return S_OK;
}

HRESULT SetString(IMAPIProp* object, ULONG tag, const char* text) {
    SPropValue value{};
    value.ulPropTag = tag;
    // The cast is needed because SPropValue's string member is a non-const char pointer.
    value.Value.lpszA = const_cast<char*>(text);
    return HrSetOneProp(object, &value);
}

HRESULT SetNamedString(IMAPIProp* object, const char* name, const char* text) {
    ULONG tag = 0;
    // The name is mapped first, and a mapping failure returns before any value is written.
    if (HRESULT hr = NamedTag(object, name, &tag); FAILED(hr)) return hr;
    return SetString(object, tag, text);
}

// Copies the whole stream of property tag from one object to the other.
HRESULT CopyStream(IMAPIProp* from, IMAPIProp* to, ULONG tag, ULONG writeMode, ULONG createFlags) {
    IUnknown* rawFrom = nullptr;
    // The source is opened with no access flags. writeMode and createFlags let the caller decide
    // how the target may be created: attachments pass STGM_CREATE with MAPI_CREATE | MAPI_MODIFY,
    // and the subject passes only STGM_WRITE with MAPI_CREATE.
    HRESULT hr = from->OpenProperty(tag, &IID_IStream, 0, 0, &rawFrom);
    if (FAILED(hr)) return hr;
    Ptr<IStream> source(reinterpret_cast<IStream*>(rawFrom));
    IUnknown* rawTo = nullptr;
    hr = to->OpenProperty(tag, &IID_IStream, writeMode, createFlags, &rawTo);
    if (FAILED(hr)) return hr;
    Ptr<IStream> target(reinterpret_cast<IStream*>(rawTo));
    ULARGE_INTEGER all{};
    // With all bits set, CopyTo copies to the end of the source stream, whatever its size.
    all.QuadPart = ~0ull;
    ULARGE_INTEGER read{}, written{};
    if (hr = source->CopyTo(target.get(), all, &read, &written); FAILED(hr)) return hr;
    // A byte count that differs between read and written is a failure. Only a full copy reaches
    // Commit, which makes the written data part of the target property.
    if (read.QuadPart != written.QuadPart) return E_FAIL;
    return target->Commit(STGC_DEFAULT);
}

HRESULT CopyAttachments(IMessage* source, IMessage* target) {
    Ptr<IMAPITable> table;
    HRESULT hr = source->GetAttachmentTable(0, table.Receive());
    if (FAILED(hr)) return hr;
    LPSPropTagArray columns = nullptr;
    // The attachment-number column's position in the table is not fixed, so the loop below
    // searches the reported columns for its index.
    if (hr = table->QueryColumns(0, &columns); FAILED(hr)) return hr;
    Buffer<SPropTagArray> heldColumns(columns);
    long numberColumn = -1;
    for (ULONG i = 0; i < columns->cValues; ++i) {
        if (columns->aulPropTag[i] == PR_ATTACH_NUM) numberColumn = static_cast<long>(i);
    }
    if (numberColumn < 0) return E_FAIL;
    ULONG count = 0;
    if (hr = table->GetRowCount(0, &count); FAILED(hr)) return hr;
    // With no attachments there is nothing to copy, and QueryRows is skipped.
    if (count == 0) return S_OK;
    LPSRowSet raw = nullptr;
    if (hr = table->QueryRows(static_cast<LONG>(count), 0, &raw); FAILED(hr)) return hr;
    Rows rows(raw);
    for (ULONG r = 0; r < rows->cRows; ++r) {
        const SRow& row = rows->aRow[r];
        // Every row must hold the number column at that same index, or the whole copy fails.
        if (static_cast<ULONG>(numberColumn) >= row.cValues ||
            row.lpProps[numberColumn].ulPropTag != PR_ATTACH_NUM) {
            return E_FAIL;
        }
        Ptr<IAttach> attachment;
        hr = source->OpenAttach(static_cast<ULONG>(row.lpProps[numberColumn].Value.l), nullptr,
                                MAPI_BEST_ACCESS, attachment.Receive());
        if (FAILED(hr)) return hr;
        SizedSPropTagArray(5, tags) = {
            5, {kAttachMethod, kAttachFilename, kAttachExtension, kAttachPathname, kAttachSize}};
        ULONG n = 0;
        LPSPropValue values = nullptr;
        hr = attachment->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &values);
        Buffer<SPropValue> held(values);
        if (FAILED(hr)) return hr;
        // GetProps returns one value per requested tag, in request order, so values[0] is the
        // method and values[1] the file name. A method that is absent or comes back as an error
        // aborts the copy.
        if (n < 2 || values[0].ulPropTag != kAttachMethod) return E_FAIL;
        const LONG method = values[0].Value.l;
        // Methods 0 to 6 other than by-value are skipped without error; for example, 5 is simply
        // left out of the new message. A value outside that range, such as 7 or -1, fails the
        // whole resend.
        if (method >= 0 && method <= 6 && method != ATTACH_BY_VALUE) continue;
        if (method != ATTACH_BY_VALUE) return E_FAIL;
        Ptr<IAttach> copy;
        ULONG number = 0;
        if (hr = target->CreateAttach(nullptr, 0, &number, copy.Receive()); FAILED(hr)) return hr;
        // Only the file name and the by-value method are set on the copy; the data follows by
        // stream.
        if (hr = HrSetOneProp(copy.get(), &values[1]); FAILED(hr)) return hr;
        SPropValue byValue{};
        byValue.ulPropTag = kAttachMethod;
        byValue.Value.l = ATTACH_BY_VALUE;
        if (hr = HrSetOneProp(copy.get(), &byValue); FAILED(hr)) return hr;
        hr = CopyStream(attachment.get(), copy.get(), PR_ATTACH_DATA_BIN, STGM_CREATE | STGM_WRITE,
                        MAPI_CREATE | MAPI_MODIFY);
        if (FAILED(hr)) return hr;
        // Each attachment is saved before the next row is handled. The message itself is saved
        // later, in DoResend.
        if (hr = copy->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT BinaryProp(IMAPIProp* object, ULONG tag, std::vector<BYTE>* bytes) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &value);
    Buffer<SPropValue> held(value);
    if (FAILED(hr)) return hr;
    // Only a PT_BINARY value is accepted, and its bytes are copied out so the result outlives the
    // MAPI buffer.
    if (PROP_TYPE(value->ulPropTag) != PT_BINARY) return E_FAIL;
    bytes->assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    return S_OK;
}

HRESULT StringProp(IMAPIProp* object, ULONG tag, std::string* text) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(object, tag, &value);
    Buffer<SPropValue> held(value);
    if (FAILED(hr)) return hr;
    // A null string pointer fails just like a wrong type, so callers never receive an empty string
    // for an absent value.
    if (PROP_TYPE(value->ulPropTag) != PT_STRING8 || value->Value.lpszA == nullptr) return E_FAIL;
    *text = value->Value.lpszA;
    return S_OK;
}

HRESULT DoResend(std::string_view msgId, MapiCall& call) {
    // The id text must decode before any MAPI work starts. Log-on, default store and message are
    // then opened in that order, stopping at the first failure.
    auto entryId = DecodeEntryId(msgId);
    if (!entryId) return E_FAIL;
    if (HRESULT hr = call.LogOn(); FAILED(hr)) return hr;
    if (HRESULT hr = call.OpenDefaultStore(); FAILED(hr)) return hr;
    if (HRESULT hr = call.OpenMessage(*entryId); FAILED(hr)) return hr;
    IMessage* source = call.message.get();

    std::vector<BYTE> outboxId;
    // The new message is created in the Outbox, which is found through the entry id the default
    // store publishes.
    if (HRESULT hr = BinaryProp(call.defaultStore.get(), PR_IPM_OUTBOX_ENTRYID, &outboxId); FAILED(hr)) {
        return hr;
    }
    ULONG type = 0;
    IUnknown* rawOutbox = nullptr;
    HRESULT hr = call.defaultStore->OpenEntry(static_cast<ULONG>(outboxId.size()),
                                              reinterpret_cast<LPENTRYID>(outboxId.data()),
                                              &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, &rawOutbox);
    if (FAILED(hr)) return hr;
    Ptr<IMAPIFolder> outbox(reinterpret_cast<IMAPIFolder*>(rawOutbox));
    Ptr<IMessage> message;
    if (hr = outbox->CreateMessage(&IID_IMessage, 0, message.Receive()); FAILED(hr)) return hr;

    ULONG originalTag = 0;
    std::string faxNumber;
    // The fax number is read from a named string property on the source message; a source without
    // it ends the resend.
    if (hr = NamedTag(source, "OriginalFax", &originalTag); FAILED(hr)) return hr;
    if (hr = StringProp(source, originalTag, &faxNumber); FAILED(hr)) return hr;

    // The one recipient: the fax number as name and address.
    void* block = nullptr;
    // The list and its value array are separate MAPI buffers. The number text is allocated with
    // MAPIAllocateMore on the value array, so it lives as long as those values do.
    if (MAPIAllocateBuffer(CbNewADRLIST(1), &block) != S_OK) return E_OUTOFMEMORY;
    AdrList list(static_cast<LPADRLIST>(block));
    list->cEntries = 1;
    list->aEntries[0].ulReserved1 = 0;
    list->aEntries[0].cValues = 4;
    void* values = nullptr;
    if (MAPIAllocateBuffer(4 * sizeof(SPropValue), &values) != S_OK) return E_OUTOFMEMORY;
    list->aEntries[0].rgPropVals = static_cast<LPSPropValue>(values);
    void* number = nullptr;
    if (MAPIAllocateMore(static_cast<ULONG>(faxNumber.size() + 1), values, &number) != S_OK) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(number, faxNumber.c_str(), faxNumber.size() + 1);
    // A string literal cannot bind to the char pointer SPropValue holds, so the address type is
    // kept in a static writable array.
    static char kFaxType[] = "FAX";
    LPSPropValue recipient = list->aEntries[0].rgPropVals;
    // The same fax number serves as both display name and address.
    recipient[0].ulPropTag = PR_DISPLAY_NAME_A;
    recipient[0].Value.lpszA = static_cast<char*>(number);
    recipient[1].ulPropTag = PR_EMAIL_ADDRESS_A;
    recipient[1].Value.lpszA = static_cast<char*>(number);
    recipient[2].ulPropTag = PR_ADDRTYPE_A;
    recipient[2].Value.lpszA = kFaxType;
    recipient[3].ulPropTag = PR_RECIPIENT_TYPE;
    recipient[3].Value.l = MAPI_TO;
    if (hr = message->ModifyRecipients(MODRECIP_ADD, list.get()); FAILED(hr)) return hr;

    ULONG billSource = 0;
    std::string billCode;
    // The billing code is copied from the same-named property on the source, and a source without
    // one ends the resend. TMPLName and CVRPageName are set to the literal none.
    if (hr = NamedTag(source, "BillCode", &billSource); FAILED(hr)) return hr;
    if (hr = StringProp(source, billSource, &billCode); FAILED(hr)) return hr;
    if (hr = SetNamedString(message.get(), "BillCode", billCode.c_str()); FAILED(hr)) return hr;
    if (hr = SetNamedString(message.get(), "TMPLName", "none"); FAILED(hr)) return hr;
    if (hr = SetNamedString(message.get(), "CVRPageName", "none"); FAILED(hr)) return hr;
    if (hr = SetNamedString(message.get(), "OrvaneSign", "Orvane Extended Properties"); FAILED(hr)) {
        return hr;
    }
    if (hr = CopyAttachments(source, message.get()); FAILED(hr)) return hr;

    LPSPropValue subject = nullptr;
    hr = HrGetOneProp(source, kSubject, &subject);
    Buffer<SPropValue> heldSubject(subject);
    if (FAILED(hr)) return hr;
    // A PT_STRING8 subject is set directly; any other type is copied across as a stream instead.
    if (PROP_TYPE(subject->ulPropTag) == PT_STRING8) {
        if (hr = SetString(message.get(), kSubject, subject->Value.lpszA); FAILED(hr)) return hr;
    } else {
        hr = CopyStream(source, message.get(), kSubject, STGM_WRITE, MAPI_CREATE);
        if (FAILED(hr)) return hr;
    }
    if (hr = SetString(message.get(), kMessageClass, "IPM.Note"); FAILED(hr)) return hr;
    std::vector<BYTE> sentItems;
    // PR_SENTMAIL_ENTRYID names the folder the submitted message is moved to afterwards, here the
    // store's Sent Items.
    if (hr = BinaryProp(call.defaultStore.get(), PR_IPM_SENTMAIL_ENTRYID, &sentItems); FAILED(hr)) {
        return hr;
    }
    SPropValue sent{};
    sent.ulPropTag = PR_SENTMAIL_ENTRYID;
    sent.Value.bin.cb = static_cast<ULONG>(sentItems.size());
    sent.Value.bin.lpb = sentItems.data();
    if (hr = HrSetOneProp(message.get(), &sent); FAILED(hr)) return hr;
    // KEEP_OPEN_READWRITE keeps the object usable, so the same message can be submitted right
    // after saving.
    if (hr = message->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) return hr;
    return message->SubmitMessage(FORCE_SUBMIT);
}

}  // namespace

// The MapiCall lives only for this call. Any success code from DoResend gives -1, and any failure
// gives 0.
LONG SubmitControl::Resend(std::string_view msgId) {
    MapiCall call;
    return SUCCEEDED(DoResend(msgId, call)) ? -1 : 0;
}

}  // namespace ovexcsub
