// SendFax: re-resolves every recipient of a message against the address
// book, expands distribution lists (ten levels at most, so a list that holds
// itself ends) and gathers a record for each fax recipient, looking its
// details up in the address-book containers. The message is only read.
#include <cstdio>
#include <cstring>
#include <memory>

#include "mapi_session.h"
#include "ovexcsub/submit.h"

namespace ovexcsub {

namespace {

// SendFax opens MAPI through one MapiCall: the session, the stores, the message's recipient table,
// the address book and each address-book container. It then hands them to Collector.
// Collector::Run first re-resolves every recipient row in place, then walks the rows, expanding
// distribution lists through Expand and passing each fax recipient to Record. Record fills details
// from the first container that knows the entry and appends the result through
// SubmitControl::AppendRecord. Any failing HRESULT stops the whole run, and SendFax then returns
// 0.
constexpr int kMaxListDepth = 10;


// Builds an ANSI string tag from a property id.
#define S8(id) PROP_TAG(PT_STRING8, id)
constexpr ULONG kAddrType = S8(0x3002);
constexpr ULONG kEmail = S8(0x3003);
constexpr ULONG kDisplayName = S8(0x3001);
constexpr ULONG kEntryId = PROP_TAG(PT_BINARY, 0x0FFF);
constexpr ULONG kCompany = S8(0x3A16);
constexpr ULONG kDepartment = S8(0x3A18);
constexpr ULONG kTelephone = S8(0x3A08);
constexpr ULONG kGivenName = S8(0x3A06);
constexpr ULONG kSurname = S8(0x3A11);
constexpr ULONG kObjectType = PROP_TAG(PT_LONG, 0x0FFE);

// The 18 columns every re-resolved recipient row starts with.
SizedSPropTagArray(18, kRecipientColumns) = {
    18,
    {kAddrType, kEmail, kDisplayName, kEntryId, kCompany, kDepartment, kTelephone, kGivenName,
     kSurname, kObjectType, PROP_TAG(PT_LONG, 0x3900), PROP_TAG(PT_BINARY, 0x0FF8),
     PROP_TAG(PT_BINARY, 0x0FF9), PROP_TAG(PT_BOOLEAN, 0x3A40), PROP_TAG(PT_BINARY, 0x300B),
     PROP_TAG(PT_LONG, 0x3000), PROP_TAG(PT_BINARY, 0x0FF6), PROP_TAG(PT_LONG, 0x0C15)}};
// SetColumns fixes this order, and Expand reads by index: 1 display name, 3 address, 4 entry id, 5
// company, 6 department, 7 telephone, 8 given name, 9 surname.
SizedSPropTagArray(10, kMemberColumns) = {
    10, {kObjectType, kDisplayName, kAddrType, kEmail, kEntryId, kCompany, kDepartment, kTelephone,
         kGivenName, kSurname}};
// OpenContainers reads the entry id at index 1.
SizedSPropTagArray(2, kContainerColumns) = {2, {kDisplayName, kEntryId}};
// The order matches the targets array in Record, which copies value i into target i.
SizedSPropTagArray(5, kDetailColumns) = {5, {kCompany, kDepartment, kGivenName, kSurname, kTelephone}};

// Anything other than a non-null ANSI string, PT_ERROR values included, reads as empty.
std::string Text(const SPropValue& value) {
    if (PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA != nullptr) {
        return value.Value.lpszA;
    }
    return {};
}

// The match against the two accepted address types is exact and case-sensitive. A value that is
// absent or error-typed is not treated as fax.
bool IsFax(const SPropValue& addrType) {
    if (PROP_TYPE(addrType.ulPropTag) != PT_STRING8 || addrType.Value.lpszA == nullptr) return false;
    return std::strcmp(addrType.Value.lpszA, "FAX") == 0 ||
           std::strcmp(addrType.Value.lpszA, "ORVANE") == 0;
}

// The binary member is read without checking the type, so callers test for PT_BINARY first.
std::vector<BYTE> Bytes(const SPropValue& value) {
    return {value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb};
}

// Matching is by property id alone, so a value whose type was changed to PT_ERROR is still found.
// Returns null when the id is absent.
LPSPropValue FindProp(LPSPropValue values, ULONG count, ULONG tag) {
    for (ULONG i = 0; i < count; ++i) {
        if (PROP_ID(values[i].ulPropTag) == PROP_ID(tag)) return &values[i];
    }
    return nullptr;
}

// Holds references to the SubmitControl that gathers records and to the MapiCall whose recipient
// table, address book and containers it uses; it owns neither.
class Collector {
public:
    Collector(SubmitControl& control, MapiCall& call) : control_(control), call_(call) {}

    // Every row is re-resolved before any row is walked, so a resolution failure ends the run
    // before any record is appended.
    HRESULT Run() {
        ULONG count = 0;
        if (HRESULT hr = call_.recipients->GetRowCount(0, &count); FAILED(hr)) return hr;
        LPSRowSet raw = nullptr;
        if (HRESULT hr = call_.recipients->QueryRows(static_cast<LONG>(count), 0, &raw); FAILED(hr)) {
            return hr;
        }
        Rows rows(raw);
        for (ULONG i = 0; i < rows->cRows; ++i) {
            if (HRESULT hr = Reresolve(rows->aRow[i]); FAILED(hr)) return hr;
        }
        for (ULONG i = 0; i < rows->cRows; ++i) {
            if (HRESULT hr = Walk(rows->aRow[i]); FAILED(hr)) return hr;
        }
        return S_OK;
    }

private:
    // Leaves the row holding the resolved recipient, with kRecipientColumns as its first 18
    // values. The row's values move into a one-entry list for the MAPI calls and come back at the
    // end. On an early return they stay with the list.
    HRESULT Reresolve(SRow& row) {
        std::string noted[3];
        const ULONG notedTags[3] = {kAddrType, kEmail, kDisplayName};
        std::optional<std::vector<BYTE>> notedId;
        for (int i = 0; i < 3; ++i) {
            LPSPropValue value = FindProp(row.lpProps, row.cValues, notedTags[i]);
            if (value != nullptr) noted[i] = Text(*value);
            // A noted string over 255 characters fails the row; for example, a 300-character
            // display name ends the run.
            if (noted[i].size() > 255) return E_FAIL;
        }
        if (LPSPropValue id = FindProp(row.lpProps, row.cValues, kEntryId);
            id != nullptr && PROP_TYPE(id->ulPropTag) == PT_BINARY) {
            notedId = Bytes(*id);
            // Marking the entry id as not found makes ResolveName treat the entry as unresolved,
            // so it looks the name up again rather than keeping the old id.
            id->ulPropTag = CHANGE_PROP_TYPE(kEntryId, PT_ERROR);
            id->Value.err = MAPI_E_NOT_FOUND;
        }
        // A one-entry address list that takes over the row's values.
        void* block = nullptr;
        if (MAPIAllocateBuffer(CbNewADRLIST(1), &block) != S_OK) return E_OUTOFMEMORY;
        AdrList list(static_cast<LPADRLIST>(block));
        list->cEntries = 1;
        list->aEntries[0].ulReserved1 = 0;
        list->aEntries[0].cValues = row.cValues;
        list->aEntries[0].rgPropVals = row.lpProps;
        // The row is emptied so the values have a single holder while ResolveName may replace the
        // array.
        row.lpProps = nullptr;
        row.cValues = 0;

        HRESULT hr = call_.book->ResolveName(0, 0, nullptr, list.get());
        bool resolved = false;
        // S_OK counts as resolved. A positive warning code fails the row. Not-found and ambiguous
        // results leave the entry unresolved but continue, and any other error is returned.
        if (hr == S_OK) {
            resolved = true;
        } else if (hr > 0) {
            return E_FAIL;
        } else if (hr != MAPI_E_NOT_FOUND && hr != MAPI_E_AMBIGUOUS_RECIP) {
            return hr;
        }
        ADRENTRY& entry = list->aEntries[0];
        LPSPropValue found[4];
        const ULONG tags[4] = {kAddrType, kEmail, kDisplayName, kEntryId};
        for (int i = 0; i < 4; ++i) {
            found[i] = FindProp(entry.rgPropVals, entry.cValues, tags[i]);
            // After resolution, type, address, name and entry id must all be present, of any type,
            // or the row fails.
            if (found[i] == nullptr) return E_FAIL;
        }
        if (PROP_TYPE(found[3]->ulPropTag) == PT_BINARY) {
            ULONG verdict = 0;
            std::vector<BYTE> other = notedId.value_or(std::vector<BYTE>());
            // A binary id is compared with the noted one, or with an empty id when none was noted;
            // a failing comparison ends the run.
            hr = call_.book->CompareEntryIDs(found[3]->Value.bin.cb,
                                             reinterpret_cast<LPENTRYID>(found[3]->Value.bin.lpb),
                                             static_cast<ULONG>(other.size()),
                                             reinterpret_cast<LPENTRYID>(other.data()), 0, &verdict);
            if (FAILED(hr)) return hr;
        }
        // The resolved values are kept only when resolution succeeded and type, address and name
        // each come back as ANSI strings equal to the noted ones. If, for example, a display name
        // resolves to a longer form, the noted name is put back.
        bool same = resolved;
        for (int i = 0; i < 3 && same; ++i) {
            same = PROP_TYPE(found[i]->ulPropTag) == PT_STRING8 && Text(*found[i]) == noted[i];
        }
        if (!same) {
            // Put back what the row said, in memory linked to the entry.
            for (int i = 0; i < 3; ++i) {
                void* text = nullptr;
                // MAPIAllocateMore ties each copy to the entry's value array, so it is released
                // together with that array.
                if (MAPIAllocateMore(static_cast<ULONG>(noted[i].size() + 1), entry.rgPropVals,
                                     &text) != S_OK) {
                    return E_OUTOFMEMORY;
                }
                std::memcpy(text, noted[i].c_str(), noted[i].size() + 1);
                found[i]->ulPropTag = tags[i];
                found[i]->Value.lpszA = static_cast<char*>(text);
            }
            // A noted entry id also replaces the resolved one; when none was noted, the resolved
            // id stays.
            if (notedId) {
                void* bytes = nullptr;
                if (MAPIAllocateMore(static_cast<ULONG>(notedId->size() + 1), entry.rgPropVals,
                                     &bytes) != S_OK) {
                    return E_OUTOFMEMORY;
                }
                if (!notedId->empty()) std::memcpy(bytes, notedId->data(), notedId->size());
                found[3]->ulPropTag = kEntryId;
                found[3]->Value.bin.cb = static_cast<ULONG>(notedId->size());
                found[3]->Value.bin.lpb = static_cast<BYTE*>(bytes);
            }
        }
        // PrepareRecips places the kRecipientColumns properties first and in that order, which
        // Walk and FieldsOfRow depend on by index.
        hr = call_.book->PrepareRecips(0, reinterpret_cast<LPSPropTagArray>(&kRecipientColumns),
                                       list.get());
        if (FAILED(hr)) return hr;
        // The values move back to the row and the entry is cleared, leaving the row as their only
        // holder.
        row.lpProps = entry.rgPropVals;
        row.cValues = entry.cValues;
        entry.rgPropVals = nullptr;
        entry.cValues = 0;
        return S_OK;
    }

    HRESULT Walk(const SRow& row) {
        // After Reresolve, index 0 is address type, 1 address, 2 display name and 3 entry id. A
        // row with fewer than 18 values fails.
        if (row.cValues < 18) return E_FAIL;
        const SPropValue* v = row.lpProps;
        // Without a binary entry id the recipient is a one-off. It is recorded only when it is
        // fax, and without a container lookup.
        if (PROP_TYPE(v[3].ulPropTag) != PT_BINARY) {
            if (!IsFax(v[0])) return S_OK;
            return Record(FieldsOfRow(v), nullptr);
        }
        ULONG type = 0;
        IUnknown* raw = nullptr;
        HRESULT hr = call_.book->OpenEntry(v[3].Value.bin.cb,
                                           reinterpret_cast<LPENTRYID>(v[3].Value.bin.lpb), nullptr,
                                           MAPI_BEST_ACCESS, &type, &raw);
        if (FAILED(hr)) return hr;
        Ptr<IUnknown> object(raw);
        LPSPropValue id = nullptr;
        // The lookup uses the opened object's own PR_ENTRYID, which may differ from the id in the
        // row.
        hr = HrGetOneProp(reinterpret_cast<IMAPIProp*>(raw), PR_ENTRYID, &id);
        Buffer<SPropValue> idHeld(id);
        if (FAILED(hr)) return hr;
        if (PROP_TYPE(id->ulPropTag) != PT_BINARY) return E_FAIL;
        // A distribution list is expanded starting at depth 0. A mail user is recorded only when
        // the row's address type is fax, and any other object type is skipped.
        if (type == MAPI_DISTLIST) return Expand(reinterpret_cast<IMAPIContainer*>(raw), 0);
        if (type == MAPI_MAILUSER && IsFax(v[0])) {
            std::vector<BYTE> entryId = Bytes(*id);
            return Record(FieldsOfRow(v), &entryId);
        }
        return S_OK;
    }

    // Fields are built by position from the recipient columns: 1 address, 2 name, 7 given name, 8
    // surname, 5 department, 4 company, 6 telephone. The brace order must follow RecipientFields'
    // member order.
    static RecipientFields FieldsOfRow(const SPropValue* v) {
        return {Text(v[1]), Text(v[2]), Text(v[7]), Text(v[8]), Text(v[5]), Text(v[4]), Text(v[6])};
    }

    HRESULT Expand(IMAPIContainer* list, int depth) {
        // Depth is raised before the check, so the first list runs at 1 and a list reached at 11
        // returns S_OK without reading its members.
        if (++depth > kMaxListDepth) return S_OK;
        IMAPITable* rawTable = nullptr;
        HRESULT hr = list->GetContentsTable(0, &rawTable);
        if (FAILED(hr)) return hr;
        Ptr<IMAPITable> table(rawTable);
        hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&kMemberColumns), 0);
        if (FAILED(hr)) return hr;
        ULONG count = 0;
        if (hr = table->GetRowCount(0, &count); FAILED(hr)) return hr;
        LPSRowSet raw = nullptr;
        if (hr = table->QueryRows(static_cast<LONG>(count), 0, &raw); FAILED(hr)) return hr;
        Rows rows(raw);
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SRow& row = rows->aRow[r];
            // Each member row needs all ten columns and a binary entry id at index 4; a single bad
            // member fails the whole run.
            if (row.cValues < 10 || PROP_TYPE(row.lpProps[4].ulPropTag) != PT_BINARY) return E_FAIL;
            const SPropValue* m = row.lpProps;
            ULONG type = 0;
            IUnknown* rawMember = nullptr;
            hr = call_.book->OpenEntry(m[4].Value.bin.cb, reinterpret_cast<LPENTRYID>(m[4].Value.bin.lpb),
                                       nullptr, MAPI_BEST_ACCESS, &type, &rawMember);
            if (FAILED(hr)) return hr;
            Ptr<IUnknown> member(rawMember);
            if (type == MAPI_MAILUSER) {
                LPSPropValue addrType = nullptr;
                // Whether a member is fax is decided from the address type of the opened member,
                // not from the list row.
                hr = HrGetOneProp(reinterpret_cast<IMAPIProp*>(rawMember), PR_ADDRTYPE_A, &addrType);
                Buffer<SPropValue> held(addrType);
                if (FAILED(hr)) return hr;
                if (IsFax(*addrType)) {
                    // Member fields come from the list row by kMemberColumns index, in the same
                    // positional order FieldsOfRow uses.
                    RecipientFields fields{Text(m[3]), Text(m[1]), Text(m[8]), Text(m[9]),
                                           Text(m[6]), Text(m[5]), Text(m[7])};
                    std::vector<BYTE> entryId = Bytes(m[4]);
                    if (hr = Record(fields, &entryId); FAILED(hr)) return hr;
                }
            } else if (type == MAPI_DISTLIST) {
                // A nested list receives the current depth, which that call raises by one.
                if (hr = Expand(reinterpret_cast<IMAPIContainer*>(rawMember), depth); FAILED(hr)) {
                    return hr;
                }
            } else {
                // A member that is neither a mail user nor a list fails the run.
                return E_FAIL;
            }
        }
        return S_OK;
    }

    // Builds and appends a record, looking the entry up in the containers
    // when lookup names it.
    HRESULT Record(RecipientFields fields, const std::vector<BYTE>* lookup) {
        // Containers are tried in order. The first that opens the id with S_OK supplies the
        // details and ends the search; containers that fail to open it are passed over.
        bool found = false;
        if (lookup != nullptr) {
            for (auto& container : call_.containers) {
                if (!container) continue;
                ULONG type = 0;
                IUnknown* raw = nullptr;
                std::vector<BYTE> id = *lookup;
                HRESULT hr = container->OpenEntry(static_cast<ULONG>(id.size()),
                                                  reinterpret_cast<LPENTRYID>(id.data()),
                                                  &IID_IMailUser, MAPI_BEST_ACCESS, &type, &raw);
                if (hr != S_OK) continue;
                Ptr<IUnknown> entry(raw);
                // A container that opens the id as anything other than a mail user fails the run
                // instead of being passed over.
                if (type != MAPI_MAILUSER) return E_FAIL;
                ULONG count = 0;
                LPSPropValue values = nullptr;
                hr = reinterpret_cast<IMAPIProp*>(raw)->GetProps(
                    reinterpret_cast<LPSPropTagArray>(&kDetailColumns), 0, &count, &values);
                Buffer<SPropValue> held(values);
                if (FAILED(hr)) return hr;
                std::string* targets[5] = {&fields.company, &fields.department, &fields.givenName,
                                           &fields.surname, &fields.telephone};
                for (ULONG i = 0; i < count && i < 5; ++i) {
                    // Only ANSI-string values overwrite a field, so a property the entry lacks
                    // keeps the value taken from the row.
                    if (PROP_TYPE(values[i].ulPropTag) == PT_STRING8) *targets[i] = Text(values[i]);
                }
                found = true;
                break;
            }
        }
        // With no container match and company, department, given name and telephone all empty, no
        // record is made. The surname is not checked, so a one-off with only an address and a name
        // adds nothing.
        if (!found && fields.company.empty() && fields.department.empty() &&
            fields.givenName.empty() && fields.telephone.empty()) {
            return S_OK;
        }
        // A false result from AppendRecord, caused by an over-long record or a cancelled overflow
        // prompt, becomes E_FAIL, which SendFax does not report.
        return control_.AppendRecord(fields) ? S_OK : E_FAIL;
    }

    SubmitControl& control_;
    MapiCall& call_;
};

// Gives call.containers one slot per hierarchy row, so slot i belongs to row i. A slot stays empty
// when its entry cannot be opened or is not an address-book container, and Record skips empty
// slots.
HRESULT OpenContainers(MapiCall& call) {
    ULONG type = 0;
    IUnknown* raw = nullptr;
    // A zero-length entry id opens the address book's root container.
    HRESULT hr = call.book->OpenEntry(0, nullptr, &IID_IABContainer, MAPI_BEST_ACCESS, &type, &raw);
    if (FAILED(hr)) return hr;
    Ptr<IMAPIContainer> root(reinterpret_cast<IMAPIContainer*>(raw));
    IMAPITable* rawTable = nullptr;
    // CONVENIENT_DEPTH lists the whole container tree as flat rows, not only the root's direct
    // children.
    if (hr = root->GetHierarchyTable(CONVENIENT_DEPTH, &rawTable); FAILED(hr)) return hr;
    Ptr<IMAPITable> table(rawTable);
    if (hr = table->SetColumns(reinterpret_cast<LPSPropTagArray>(&kContainerColumns), 0); FAILED(hr)) {
        return hr;
    }
    ULONG count = 0;
    if (hr = table->GetRowCount(0, &count); FAILED(hr)) return hr;
    call.containers.resize(count);
    LPSRowSet rawRows = nullptr;
    if (hr = table->QueryRows(static_cast<LONG>(count), 0, &rawRows); FAILED(hr)) return hr;
    Rows rows(rawRows);
    // The loop is bounded by both counts so that a row set larger than the slot vector never
    // indexes past it.
    for (ULONG i = 0; i < rows->cRows && i < count; ++i) {
        const SRow& row = rows->aRow[i];
        if (row.cValues < 2 || PROP_TYPE(row.lpProps[1].ulPropTag) != PT_BINARY) return E_FAIL;
        IUnknown* object = nullptr;
        ULONG objectType = 0;
        if (FAILED(root->OpenEntry(row.lpProps[1].Value.bin.cb,
                                   reinterpret_cast<LPENTRYID>(row.lpProps[1].Value.bin.lpb), nullptr,
                                   MAPI_BEST_ACCESS, &objectType, &object))) {
            continue;
        }
        if (objectType != MAPI_ABCONT) {
            // The object is released here because it is not handed to a slot.
            object->Release();
            continue;
        }
        call.containers[i].reset(reinterpret_cast<IMAPIContainer*>(object));
    }
    return S_OK;
}

}  // namespace

LONG SubmitControl::SendFax(std::string_view msgId) {
    // overflow_ makes AppendRecord accept records without storing them, so it is cleared so that
    // this call gathers records again.
    overflow_ = false;
    HRESULT hr = S_OK;
    {
        // The MapiCall is scoped to this block, so its objects are released before any message box
        // is shown.
        MapiCall call;
        hr = [&]() -> HRESULT {
            auto entryId = DecodeEntryId(msgId);
            if (!entryId) return E_FAIL;
            if (HRESULT rc = call.LogOn(); FAILED(rc)) return rc;
            if (HRESULT rc = call.OpenDefaultStore(); FAILED(rc)) return rc;
            if (HRESULT rc = call.OpenAllStores(); FAILED(rc)) return rc;
            if (HRESULT rc = call.OpenMessage(*entryId); FAILED(rc)) return rc;
            if (HRESULT rc = call.message->GetRecipientTable(0, call.recipients.Receive()); FAILED(rc)) {
                return rc;
            }
            if (HRESULT rc = call.session->OpenAddressBook(0, nullptr, 0, call.book.Receive()); FAILED(rc)) {
                return rc;
            }
            if (HRESULT rc = OpenContainers(call); FAILED(rc)) return rc;
            return Collector(*this, call).Run();
        }();
    }
    // Success returns 1. E_FAIL, used for malformed data and rejected records, fails silently. Any
    // other code is shown in hexadecimal before 0 is returned.
    if (SUCCEEDED(hr)) return 1;
    if (hr != E_FAIL) {
        char text[64];
        std::snprintf(text, sizeof text, "MAPI error: 0x%08x", static_cast<unsigned>(hr));
        MessageBoxA(nullptr, text, "Orvane", MB_OK);
    }
    return 0;
}

}  // namespace ovexcsub
