// The address book: containers with a hierarchy, mail users, distribution
// lists that nest, one-off entry identifiers and name resolution.
#include <algorithm>
#include <cstring>

#include "ovplatform/platform.h"
#include "propobject.h"

namespace ovmapi::detail {

// ------------------------------------------------------------- one-offs
// Flags (4) = 0, MAPI_ONE_OFF_UID (16), version (2) = 0, flags word (2), then
// display name, address type and address, each NUL-terminated, in UTF-16LE
// when the flags word has MAPI_ONE_OFF_UNICODE, else in the system code page.
struct OneOff {
    // The 16-bit flags word read from bytes 22 and 23, low byte first; only the
    // MAPI_ONE_OFF_UNICODE and MAPI_ONE_OFF_NO_RICH_INFO bits are looked at here. The three
    // strings below are kept in the system code page even when the bytes carried UTF-16.
    std::uint16_t flags = 0;
    std::string displayName;  // system code page
    std::string addressType;
    std::string address;
};

// Builds a one-off entry identifier from the three strings, in the layout ParseOneOff reads back.
// For example, name "Ann", type "FAX" and address "123" come to 24 + 4 + 4 + 4 = 36 bytes without
// unicode (each string plus a NUL) and 24 + 8 + 8 + 8 = 48 bytes with it (two bytes per character
// plus a two-byte NUL).
std::vector<BYTE> BuildOneOff(std::u16string_view name, std::u16string_view type, std::u16string_view address,
                              bool unicode, bool noRichInfo) {
    // The 24 zero bytes already hold the zero flags dword at 0 to 3 and the zero version at 20 to
    // 21; only the UID and the flags word are filled in.
    std::vector<BYTE> bytes(24, 0);
    std::memcpy(bytes.data() + 4, MAPI_ONE_OFF_UID.ab, 16);
    std::uint16_t flags = static_cast<std::uint16_t>((unicode ? MAPI_ONE_OFF_UNICODE : 0) |
                                                     (noRichInfo ? MAPI_ONE_OFF_NO_RICH_INFO : 0));
    // The flags word goes out low byte first, which is how ParseOneOff reassembles it.
    bytes[22] = static_cast<BYTE>(flags & 0xFF);
    bytes[23] = static_cast<BYTE>(flags >> 8);
    // The order name, address type, address must match the fields array in ParseOneOff, which
    // reads them back by position.
    for (std::u16string_view text : {name, type, address}) {
        if (unicode) {
            for (char16_t c : text) {
                bytes.push_back(static_cast<BYTE>(c & 0xFF));
                bytes.push_back(static_cast<BYTE>(c >> 8));
            }
            bytes.push_back(0);
            bytes.push_back(0);
        } else {
            // In the non-unicode layout each string is converted to the system code page and ended
            // by a single NUL byte.
            std::string ansi = ov::Utf16ToAnsi(text);
            bytes.insert(bytes.end(), ansi.begin(), ansi.end());
            bytes.push_back(0);
        }
    }
    return bytes;
}

// Accepts only a well-formed one-off: at least 27 bytes (the 24-byte header plus three empty
// NUL-terminated strings), a zero flags dword, the one-off UID and a zero version. Callers use a
// false result to fall back to the provider's own entry-id format, so the checks must be strict.
bool ParseOneOff(const BYTE* bytes, std::size_t size, OneOff& result) {
    if (bytes == nullptr || size < 24 + 3) return false;
    if (bytes[0] || bytes[1] || bytes[2] || bytes[3]) return false;
    if (std::memcmp(bytes + 4, MAPI_ONE_OFF_UID.ab, 16) != 0) return false;
    if (bytes[20] != 0 || bytes[21] != 0) return false;
    result.flags = static_cast<std::uint16_t>(bytes[22] | (bytes[23] << 8));
    bool unicode = (result.flags & MAPI_ONE_OFF_UNICODE) != 0;
    std::size_t at = 24;
    std::string* fields[] = {&result.displayName, &result.addressType, &result.address};
    for (std::string* field : fields) {
        if (unicode) {
            std::u16string text;
            while (true) {
                // Fewer than two bytes left means a UTF-16 string with no terminator, so the
                // identifier is rejected instead of being read past its end.
                if (at + 1 >= size) return false;
                char16_t c = static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8));
                at += 2;
                if (c == 0) break;
                text.push_back(c);
            }
            *field = ov::Utf16ToAnsi(text);
        } else {
            // memchr looks for the NUL only within the bytes that remain; a string without one
            // makes the identifier invalid.
            const BYTE* end = static_cast<const BYTE*>(std::memchr(bytes + at, 0, size - at));
            if (end == nullptr) return false;
            field->assign(reinterpret_cast<const char*>(bytes + at), static_cast<std::size_t>(end - (bytes + at)));
            at = static_cast<std::size_t>(end - bytes) + 1;
        }
    }
    // Every byte must have been used by the three strings, so trailing data is rejected, and an
    // empty address type is refused even when the layout is otherwise correct.
    return at == size && !result.addressType.empty();
}

namespace {

// Uppercases ASCII letters only. Bytes outside a to z, including code-page letters, stay as they
// are, so search keys are case-folded for ASCII alone.
std::string Upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

// One row of ab_entries: its id, the container it lives in, whether it is a mail user or a
// distribution list, and its stored property bag, without the computed properties that
// AddAbEntryComputed adds.
struct AbEntry {
    std::int64_t id = 0;
    std::int64_t container = 0;
    ULONG objectType = MAPI_MAILUSER;
    PropMap props;
};

// Loads one entry by row id. A missing row gives MAPI_E_NOT_FOUND and any other step result gives
// the database error. An object type other than mail user or distribution list, or a bag that
// cannot be deserialized, is reported as MAPI_E_CORRUPT_DATA.
HRESULT LoadAbEntry(Profile& profile, std::int64_t id, AbEntry& entry) {
    Statement query = profile.Db().Prepare("SELECT id, container_id, object_type, props FROM ab_entries WHERE id = ?");
    int rc = query.Bind(1, id).Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? MAPI_E_NOT_FOUND : profile.Db().ErrorResult();
    entry.id = query.Int(0);
    entry.container = query.Int(1);
    entry.objectType = static_cast<ULONG>(query.Int(2));
    if (entry.objectType != MAPI_MAILUSER && entry.objectType != MAPI_DISTLIST) return MAPI_E_CORRUPT_DATA;
    return DeserializeProps(query.Blob(3), entry.props) ? S_OK : MAPI_E_CORRUPT_DATA;
}

// Loads entries in id order, which keeps tables and Match results stable. A non-empty where clause
// must hold exactly one placeholder, which is bound to key; an empty one reads the whole table. A
// single bag that cannot be deserialized fails the whole load. Unlike LoadAbEntry, the object type
// is not checked here.
HRESULT LoadAbEntries(Profile& profile, std::string_view where, std::int64_t key, std::vector<AbEntry>& entries) {
    entries.clear();
    std::string sql = "SELECT id, container_id, object_type, props FROM ab_entries " + std::string(where) + " ORDER BY id";
    Statement query = profile.Db().Prepare(sql);
    if (!where.empty()) query.Bind(1, key);
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) {
        AbEntry entry;
        entry.id = query.Int(0);
        entry.container = query.Int(1);
        entry.objectType = static_cast<ULONG>(query.Int(2));
        if (!DeserializeProps(query.Blob(3), entry.props)) return MAPI_E_CORRUPT_DATA;
        entries.push_back(std::move(entry));
    }
    return rc == SQLITE_DONE ? S_OK : profile.Db().ErrorResult();
}

// Adds what is derived rather than stored. The entry id, record key and instance key are one
// identical id built from the address book UID, the object type and the row id. The search key is
// "TYPE:ADDRESS" uppercased plus a NUL, so type "fax" and address "+1 555" give "FAX:+1 555\0".
void AddAbEntryComputed(const Profile& profile, const AbEntry& entry, PropMap& props) {
    std::vector<BYTE> id = MakeEntryId(profile.AbUid(), entry.objectType, 0, entry.id);
    Put(props, BinaryProp(PR_ENTRYID, id));
    Put(props, BinaryProp(PR_RECORD_KEY, id));
    Put(props, BinaryProp(PR_INSTANCE_KEY, id));
    Put(props, LongProp(PR_OBJECT_TYPE, static_cast<LONG>(entry.objectType)));
    Put(props, LongProp(PR_DISPLAY_TYPE, entry.objectType == MAPI_DISTLIST ? DT_PRIVATE_DISTLIST : DT_MAILUSER));
    Put(props, BinaryProp(PR_MAPPING_SIGNATURE, std::string_view(reinterpret_cast<const char*>(profile.AbUid().ab), 16)));
    // A list without a stored address type gets "MAPIPDL" and an empty address. Both are set
    // before the search key is computed, so such a list's key comes out as "MAPIPDL:\0".
    if (entry.objectType == MAPI_DISTLIST && Find(props, PR_ADDRTYPE) == nullptr)
        Put(props, StringProp(PR_ADDRTYPE_A, "MAPIPDL"));
    // A private list has an address type and an empty address, so a
    // recipient made from it carries both like any other.
    if (entry.objectType == MAPI_DISTLIST && Find(props, PR_EMAIL_ADDRESS) == nullptr)
        Put(props, StringProp(PR_EMAIL_ADDRESS_A, ""));
    std::string type = AnsiOf(props, PR_ADDRTYPE_A).value_or("");
    std::string address = AnsiOf(props, PR_EMAIL_ADDRESS_A).value_or("");
    Put(props, BinaryProp(PR_SEARCH_KEY, Upper(type + ":" + address) + std::string(1, '\0')));
    // Stored entries always report no rich info, whereas a one-off takes this from its own flag.
    Put(props, BoolProp(PR_SEND_RICH_INFO, false));
    // The transmittable name mirrors the display name and is added only when one is stored.
    if (auto name = AnsiOf(props, PR_DISPLAY_NAME_A)) Put(props, StringProp(PR_TRANSMITABLE_DISPLAY_NAME_A, *name));
}

// Gives a one-off mail user its whole bag from the parsed identifier. Its mapping signature is the
// one-off UID rather than the address book UID, and send-rich-info is true unless the identifier
// carried MAPI_ONE_OFF_NO_RICH_INFO. Unlike stored entries, it gets no instance key.
void AddOneOffComputed(const OneOff& oneOff, const std::vector<BYTE>& entryId, PropMap& props) {
    Put(props, StringProp(PR_DISPLAY_NAME_A, oneOff.displayName));
    Put(props, StringProp(PR_ADDRTYPE_A, oneOff.addressType));
    Put(props, StringProp(PR_EMAIL_ADDRESS_A, oneOff.address));
    Put(props, StringProp(PR_TRANSMITABLE_DISPLAY_NAME_A, oneOff.displayName));
    Put(props, BinaryProp(PR_ENTRYID, entryId));
    Put(props, BinaryProp(PR_RECORD_KEY, entryId));
    Put(props, LongProp(PR_OBJECT_TYPE, MAPI_MAILUSER));
    Put(props, LongProp(PR_DISPLAY_TYPE, DT_MAILUSER));
    Put(props, BoolProp(PR_SEND_RICH_INFO, (oneOff.flags & MAPI_ONE_OFF_NO_RICH_INFO) == 0));
    Put(props, BinaryProp(PR_SEARCH_KEY, Upper(oneOff.addressType + ":" + oneOff.address) + std::string(1, '\0')));
    Put(props, BinaryProp(PR_MAPPING_SIGNATURE, std::string_view(reinterpret_cast<const char*>(MAPI_ONE_OFF_UID.ab), 16)));
}

// One named-property scope shared by every object built on FixedPropObject.
constexpr std::uint32_t kAddressBookNameScope = 0;  // named properties of address-book entries

// A read-only property object over a fixed bag: mail users (stored or
// one-off), the address book itself.
template <class Derived, class Interface>
class FixedPropObject : public PropObject<Derived, Interface> {
public:
    // The bag is moved in at construction and never reloaded, so an object shows the entry as it
    // was when it was opened. CanModify answers MAPI_E_NO_ACCESS.
    FixedPropObject(ProfilePtr profile, PropMap props) : PropObject<Derived, Interface>(std::move(profile)), props_(std::move(props)) {}

protected:
    PropMap& Bag() override { return props_; }
    HRESULT CanModify() override { return MAPI_E_NO_ACCESS; }
    std::uint32_t NameScope() const override { return kAddressBookNameScope; }
    const char* Component() const override { return "Orvane Address Book"; }

    PropMap props_;
};

// A mail user, whether stored or one-off, that answers IID_IMailUser in addition to whatever
// PropObject itself accepts.
class MailUserObject final : public FixedPropObject<MailUserObject, IMailUser> {
public:
    using FixedPropObject::FixedPropObject;

protected:
    bool Supports(REFIID riid) const override { return riid == IID_IMailUser; }
    const char* InterfaceName() const override { return "IMailUser"; }
};

// Declared here because the container classes below call them before their definitions.
HRESULT ContainerTableRows(Profile& profile, std::int64_t parent, bool deep, std::vector<PropMap>& rows, LONG depth);
HRESULT EntryRows(Profile& profile, const std::vector<AbEntry>& entries, std::vector<PropMap>& rows);

// The columns of both the container and distribution-list contents tables. The static is built
// once, on first use.
const std::vector<ULONG>& EntryColumns() {
    static const std::vector<ULONG> columns = {PR_ENTRYID,        PR_INSTANCE_KEY,        PR_DISPLAY_NAME_A,
                                               PR_ADDRTYPE_A,     PR_EMAIL_ADDRESS_A,     PR_OBJECT_TYPE,
                                               PR_DISPLAY_TYPE,   PR_COMPANY_NAME_A,      PR_DEPARTMENT_NAME_A,
                                               PR_GIVEN_NAME_A,   PR_SURNAME_A,           PR_BUSINESS_TELEPHONE_NUMBER_A,
                                               PR_BUSINESS_FAX_NUMBER_A};
    return columns;
}

// A container (id 0: the root, whose hierarchy holds the top containers) or
// a distribution list (its contents are its members).
template <class Derived, class Interface>
class AbContainerBase : public FixedPropObject<Derived, Interface> {
public:
    using FixedPropObject<Derived, Interface>::FixedPropObject;

    // Opens through OpenAddressBookEntry, so any identifier the address book knows opens here, not
    // only entries of this container. An interface other than IUnknown or IMAPIProp is probed with
    // QueryInterface only to check that it is supported; the probe is released at once, and the
    // caller receives the opened pointer.
    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                      LPUNKNOWN* lppUnk) override {
        (void)ulFlags;
        if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        return Guarded([&]() -> HRESULT {
            // An injected failure aborts the call. Any other injected result is merged into the
            // outcome by WithWarning.
            HRESULT fault = this->ContainerFault("OpenEntry");
            if (FAILED(fault)) return this->Failure(fault, "OpenEntry failed (injected)");
            LPUNKNOWN opened = nullptr;
            ULONG type = 0;
            HRESULT hr = OpenAddressBookEntry(this->profile_, cbEntryID, reinterpret_cast<const BYTE*>(lpEntryID), &type,
                                              &opened);
            if (FAILED(hr)) return this->Failure(hr, "no such entry");
            // Ref takes over the reference that OpenAddressBookEntry returned, so the early return
            // below releases it; detach then passes it on to the caller.
            Ref<IUnknown> held(opened);
            if (lpInterface != nullptr && !(*lpInterface == IID_IUnknown) && !(*lpInterface == IID_IMAPIProp)) {
                void* asked = nullptr;
                if (FAILED(opened->QueryInterface(*lpInterface, &asked)))
                    return this->Failure(MAPI_E_INTERFACE_NOT_SUPPORTED, "the entry has no such interface");
                static_cast<IUnknown*>(asked)->Release();
            }
            if (lpulObjType != nullptr) *lpulObjType = type;
            *lppUnk = held.detach();
            return WithWarning(fault, S_OK);
        });
    }

protected:
    bool IsContainer() const override { return true; }
};

class AbContainerObject final : public AbContainerBase<AbContainerObject, IABContainer> {
public:
    // id 0 is the root, whose contents are empty and whose hierarchy lists the top containers.
    AbContainerObject(ProfilePtr profile, std::int64_t id, PropMap props)
        : AbContainerBase(std::move(profile), std::move(props)), id_(id) {}

    // Lists the mail users and distribution lists whose container_id is this container, in id
    // order; the root gives an empty table. The profile lock covers only the database reads, and
    // the table is created after the lock is released.
    HRESULT GetContentsTable(ULONG, LPMAPITABLE* lppTable) override {
        if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = ContainerFault("GetContentsTable");
            if (FAILED(fault)) return Failure(fault, "GetContentsTable failed (injected)");
            std::vector<PropMap> rows;
            if (id_ != 0) {
                std::lock_guard lock(profile_->Mutex());
                std::vector<AbEntry> entries;
                if (HRESULT hr = LoadAbEntries(*profile_, "WHERE container_id = ?", id_, entries); FAILED(hr)) return hr;
                if (HRESULT hr = EntryRows(*profile_, entries, rows); FAILED(hr)) return hr;
            }
            return WithWarning(fault, CreateTable(std::move(rows), EntryColumns(), "AddressBookContentsTable", lppTable));
        });
    }

    // CONVENIENT_DEPTH asks for the whole subtree, otherwise only direct children are listed.
    // Depth starts at 1: a root holding A, with B inside A, gives A at depth 1 without the flag,
    // and A at 1 followed by B at 2 with it.
    HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = ContainerFault("GetHierarchyTable");
            if (FAILED(fault)) return Failure(fault, "GetHierarchyTable failed (injected)");
            std::vector<PropMap> rows;
            {
                std::lock_guard lock(profile_->Mutex());
                if (HRESULT hr = ContainerTableRows(*profile_, id_, (ulFlags & CONVENIENT_DEPTH) != 0, rows, 1); FAILED(hr))
                    return Failure(hr, "cannot read the containers");
            }
            std::vector<ULONG> columns = {PR_ENTRYID, PR_DISPLAY_NAME_A, PR_OBJECT_TYPE, PR_DISPLAY_TYPE,
                                          PR_DEPTH,   PR_INSTANCE_KEY,   PR_CONTAINER_FLAGS};
            return WithWarning(fault, CreateTable(std::move(rows), std::move(columns), "AddressBookHierarchyTable", lppTable));
        });
    }

protected:
    bool Supports(REFIID riid) const override { return riid == IID_IABContainer || riid == IID_IMAPIContainer; }
    const char* InterfaceName() const override { return "IABContainer"; }

private:
    std::int64_t id_;
};

// A distribution list's contents are its members from ab_members, in their stored position order.
class DistListObject final : public AbContainerBase<DistListObject, IDistList> {
public:
    DistListObject(ProfilePtr profile, std::int64_t id, PropMap props)
        : AbContainerBase(std::move(profile), std::move(props)), id_(id) {}

    HRESULT GetContentsTable(ULONG, LPMAPITABLE* lppTable) override {
        if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = ContainerFault("GetContentsTable");
            if (FAILED(fault)) return Failure(fault, "GetContentsTable failed (injected)");
            std::vector<AbEntry> members;
            std::vector<PropMap> rows;
            {
                std::lock_guard lock(profile_->Mutex());
                Statement query = profile_->Db().Prepare(
                    "SELECT member_id FROM ab_members WHERE list_id = ? ORDER BY position");
                query.Bind(1, id_);
                std::vector<std::int64_t> ids;
                while (query.Step() == SQLITE_ROW) ids.push_back(query.Int(0));
                for (std::int64_t member : ids) {
                    AbEntry entry;
                    // A member that no longer loads, whether its row is gone or its data is
                    // corrupt, is left out of the table without an error.
                    if (SUCCEEDED(LoadAbEntry(*profile_, member, entry))) members.push_back(std::move(entry));
                }
                if (HRESULT hr = EntryRows(*profile_, members, rows); FAILED(hr)) return hr;
            }
            return WithWarning(fault, CreateTable(std::move(rows), EntryColumns(), "DistListContentsTable", lppTable));
        });
    }

    // Lists have no sub-containers. The out pointer is cleared before MAPI_E_NO_SUPPORT is
    // returned.
    HRESULT GetHierarchyTable(ULONG, LPMAPITABLE* lppTable) override {
        if (lppTable != nullptr) *lppTable = nullptr;
        return MAPI_E_NO_SUPPORT;
    }

protected:
    bool Supports(REFIID riid) const override { return riid == IID_IDistList || riid == IID_IMAPIContainer; }
    const char* InterfaceName() const override { return "IDistList"; }

private:
    std::int64_t id_;
};

// Each row is a copy of the stored bag plus the computed properties, so the entries themselves
// stay unchanged. This never fails.
HRESULT EntryRows(Profile& profile, const std::vector<AbEntry>& entries, std::vector<PropMap>& rows) {
    for (const AbEntry& entry : entries) {
        PropMap row = entry.props;
        AddAbEntryComputed(profile, entry, row);
        rows.push_back(std::move(row));
    }
    return S_OK;
}

// Builds a container's property bag from its row id and name alone. Container flags are 2
// (subcontainers only) for the root and 3 (recipients and subcontainers) for every other
// container.
PropMap ContainerProps(const Profile& profile, std::int64_t id, std::string_view name) {
    PropMap props;
    std::vector<BYTE> entry = MakeEntryId(profile.AbUid(), MAPI_ABCONT, 0, id);
    Put(props, BinaryProp(PR_ENTRYID, entry));
    Put(props, BinaryProp(PR_RECORD_KEY, entry));
    Put(props, BinaryProp(PR_INSTANCE_KEY, entry));
    Put(props, StringProp(PR_DISPLAY_NAME_A, name));
    Put(props, LongProp(PR_OBJECT_TYPE, MAPI_ABCONT));
    Put(props, LongProp(PR_DISPLAY_TYPE, DT_MODIFIABLE));
    constexpr LONG kRecipients = 0x1, kSubcontainers = 0x2;
    Put(props, LongProp(PR_CONTAINER_FLAGS, id == 0 ? kSubcontainers : (kRecipients | kSubcontainers)));
    return props;
}

// The children are all read before any recursion, so this query has finished before the recursive
// call prepares its own. A row whose parent is itself is skipped, and the depth limit of 64 ends
// the walk for longer parent cycles.
HRESULT ContainerTableRows(Profile& profile, std::int64_t parent, bool deep, std::vector<PropMap>& rows, LONG depth) {
    if (depth > 64) return S_OK;
    Statement query = profile.Db().Prepare("SELECT id, name FROM ab_containers WHERE parent_id = ? ORDER BY id");
    query.Bind(1, parent);
    std::vector<std::pair<std::int64_t, std::string>> children;
    int rc;
    while ((rc = query.Step()) == SQLITE_ROW) children.emplace_back(query.Int(0), query.Text(1));
    if (rc != SQLITE_DONE) return profile.Db().ErrorResult();
    for (const auto& [id, name] : children) {
        if (id == parent) continue;
        PropMap row = ContainerProps(profile, id, name);
        Put(row, LongProp(PR_DEPTH, depth));
        rows.push_back(std::move(row));
        if (deep) {
            if (HRESULT hr = ContainerTableRows(profile, id, deep, rows, depth + 1); FAILED(hr)) return hr;
        }
    }
    return S_OK;
}

// ---------------------------------------------------------- address book
class AddrBookObject final : public FixedPropObject<AddrBookObject, IAddrBook> {
public:
    using FixedPropObject::FixedPropObject;

    // A zero-length identifier opens the root container, which is built new each time with an
    // empty name. Any other identifier goes to OpenAddressBookEntry, with the same interface
    // probing as the containers' OpenEntry.
    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG, ULONG* lpulObjType,
                      LPUNKNOWN* lppUnk) override {
        if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IAddrBook::OpenEntry");
            if (FAILED(fault)) return Failure(fault, "OpenEntry failed (injected)");
            LPUNKNOWN opened = nullptr;
            ULONG type = 0;
            HRESULT hr;
            if (cbEntryID == 0) {
                opened = static_cast<IMAPIProp*>(new AbContainerObject(profile_, 0, ContainerProps(*profile_, 0, "")));
                type = MAPI_ABCONT;
                hr = S_OK;
            } else {
                hr = OpenAddressBookEntry(profile_, cbEntryID, reinterpret_cast<const BYTE*>(lpEntryID), &type, &opened);
            }
            if (FAILED(hr)) return Failure(hr, "no such entry");
            Ref<IUnknown> held(opened);
            if (lpInterface != nullptr && !(*lpInterface == IID_IUnknown) && !(*lpInterface == IID_IMAPIProp)) {
                void* asked = nullptr;
                if (FAILED(opened->QueryInterface(*lpInterface, &asked)))
                    return Failure(MAPI_E_INTERFACE_NOT_SUPPORTED, "the entry has no such interface");
                static_cast<IUnknown*>(asked)->Release();
            }
            if (lpulObjType != nullptr) *lpulObjType = type;
            *lppUnk = held.detach();
            return WithWarning(fault, S_OK);
        });
    }

    // Reports TRUE or FALSE through result. Identifiers that are neither one-offs nor this
    // profile's fail with the error from CompareIds.
    HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG, ULONG* result) override {
        if (result == nullptr) return MAPI_E_INVALID_PARAMETER;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IAddrBook::CompareEntryIDs");
            if (FAILED(fault)) return Failure(fault, "CompareEntryIDs failed (injected)");
            bool same = false;
            if (HRESULT hr = CompareIds(profile_, cb1, reinterpret_cast<const BYTE*>(id1), cb2,
                                        reinterpret_cast<const BYTE*>(id2), same);
                FAILED(hr))
                return Failure(hr, "an entry identifier no provider knows");
            *result = same ? TRUE : FALSE;
            return WithWarning(fault, S_OK);
        });
    }

    // The address type and the address must be non-null, and the name falls back to the address
    // when it is null. With MAPI_UNICODE the three pointers are read as NUL-terminated UTF-16 and
    // the one-off is written in UTF-16; otherwise code-page text is widened and BuildOneOff
    // narrows it again.
    HRESULT CreateOneOff(LPSTR lpszName, LPSTR lpszAdrType, LPSTR lpszAddress, ULONG ulFlags, ULONG* lpcbEntryID,
                         LPENTRYID* lppEntryID) override {
        if (lpcbEntryID == nullptr || lppEntryID == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lpcbEntryID = 0;
        *lppEntryID = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IAddrBook::CreateOneOff");
            if (FAILED(fault)) return Failure(fault, "CreateOneOff failed (injected)");
            if (lpszAdrType == nullptr || lpszAddress == nullptr)
                return Failure(MAPI_E_INVALID_PARAMETER, "an address type and an address are needed");
            bool unicode = (ulFlags & MAPI_UNICODE) != 0;
            auto text = [&](LPSTR value) -> std::u16string {
                if (value == nullptr) return {};
                if (!unicode) return ov::AnsiToUtf16(value);
                auto* wide = reinterpret_cast<const WCHAR*>(value);
                std::size_t n = 0;
                while (wide[n] != 0) ++n;
                return std::u16string(wide, n);
            };
            std::u16string type = text(lpszAdrType);
            std::u16string address = text(lpszAddress);
            std::u16string name = lpszName ? text(lpszName) : address;
            // The type is checked again after conversion, so "" fails while an empty address is
            // still accepted.
            if (type.empty()) return Failure(MAPI_E_INVALID_PARAMETER, "an address type is needed");
            std::vector<BYTE> bytes = BuildOneOff(name, type, address, unicode, (ulFlags & MAPI_SEND_NO_RICH_INFO) != 0);
            return WithWarning(fault, AllocEntryId(bytes, lpcbEntryID, lppEntryID));
        });
    }

    // Reads the whole book once under the lock, then matches outside it. Entries that already have
    // PR_ENTRYID are left alone. Matches that succeed are written into the list even when the call
    // then fails, and ambiguity takes precedence over not-found in the result.
    HRESULT ResolveName(ULONG_PTR, ULONG ulFlags, LPSTR, LPADRLIST lpAdrList) override {
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IAddrBook::ResolveName");
            if (FAILED(fault)) return Failure(fault, "ResolveName failed (injected)");
            if (lpAdrList == nullptr) return Failure(MAPI_E_INVALID_PARAMETER, "no address list");
            std::vector<AbEntry> book;
            {
                std::lock_guard lock(profile_->Mutex());
                if (HRESULT hr = LoadAbEntries(*profile_, "", 0, book); FAILED(hr)) return Failure(hr, "cannot read");
            }
            bool ambiguous = false;
            bool notFound = false;
            for (ULONG n = 0; n < lpAdrList->cEntries; ++n) {
                ADRENTRY& entry = lpAdrList->aEntries[n];
                LPSPropValue id = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ENTRYID);
                if (id != nullptr) continue;  // resolved already
                // PT_UNSPECIFIED lets the display name be found whether it is stored as an 8-bit
                // or a Unicode string.
                LPSPropValue nameValue = PpropFindProp(entry.rgPropVals, entry.cValues, PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_DISPLAY_NAME)));
                std::string name = nameValue ? AnsiFromValue(*nameValue) : std::string();
                PropMap resolved;
                int matches = Match(book, name, resolved);
                if (matches == 0) {
                    notFound = true;
                    continue;
                }
                if (matches > 1) {
                    ambiguous = true;
                    continue;
                }
                // An empty wanted list gives the entry the book's standard columns, with strings
                // of the type MAPI_UNICODE asks for.
                if (HRESULT hr = ReplaceEntry(entry, resolved, {}, (ulFlags & MAPI_UNICODE) != 0); FAILED(hr)) return hr;
            }
            if (ambiguous) return Failure(MAPI_E_AMBIGUOUS_RECIP, "a name matches several entries");
            if (notFound) return Failure(MAPI_E_NOT_FOUND, "a name matches no entry");
            return WithWarning(fault, S_OK);
        });
    }

    // Entries with an identifier that opens are filled from all of that object's properties.
    // Entries without one, or with one that does not open, still go through ReplaceEntry with an
    // empty book, so each wanted tag they lack becomes a PT_ERROR value holding MAPI_E_NOT_FOUND.
    HRESULT PrepareRecips(ULONG ulFlags, LPSPropTagArray lpPropTagArray, LPADRLIST lpRecipList) override {
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IAddrBook::PrepareRecips");
            if (FAILED(fault)) return Failure(fault, "PrepareRecips failed (injected)");
            if (lpRecipList == nullptr) return Failure(MAPI_E_INVALID_PARAMETER, "no address list");
            std::vector<ULONG> wanted;
            if (lpPropTagArray != nullptr)
                wanted.assign(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
            for (ULONG n = 0; n < lpRecipList->cEntries; ++n) {
                ADRENTRY& entry = lpRecipList->aEntries[n];
                PropMap fromBook;
                LPSPropValue id = PpropFindProp(entry.rgPropVals, entry.cValues, PR_ENTRYID);
                if (id != nullptr) {
                    LPUNKNOWN opened = nullptr;
                    ULONG type = 0;
                    if (SUCCEEDED(OpenAddressBookEntry(profile_, id->Value.bin.cb, id->Value.bin.lpb, &type, &opened))) {
                        Ref<IUnknown> held(opened);
                        auto* prop = static_cast<IMAPIProp*>(opened);
                        ULONG count = 0;
                        LPSPropValue values = nullptr;
                        if (SUCCEEDED(prop->GetProps(nullptr, 0, &count, &values))) {
                            for (ULONG v = 0; v < count; ++v) {
                                Prop one;
                                if (SUCCEEDED(PropFromValue(values[v], one))) Put(fromBook, std::move(one));
                            }
                        }
                        MAPIFreeBuffer(values);
                    }
                }
                if (HRESULT hr = ReplaceEntry(entry, fromBook, wanted, (ulFlags & MAPI_UNICODE) != 0); FAILED(hr)) return hr;
            }
            return WithWarning(fault, S_OK);
        });
    }

protected:
    bool Supports(REFIID riid) const override { return riid == IID_IAddrBook; }
    const char* InterfaceName() const override { return "IAddrBook"; }

private:
    // 0, 1 or more entries named so: a one-off "[TYPE:address]", else the
    // display names (letter case aside), else the addresses, else the names
    // that begin so.
    int Match(const std::vector<AbEntry>& book, const std::string& name, PropMap& resolved) {
        // An empty name matches nothing and so counts as not found.
        if (name.empty()) return 0;
        // The one-off form "[TYPE:address]" splits at the first colon: "[SMTP:a:b]" gives type
        // "SMTP" and address "a:b". The address also serves as the display name, and "[:x]" or
        // "[FAX:]" match nothing.
        if (name.size() > 3 && name.front() == '[' && name.back() == ']' && name.find(':') != std::string::npos) {
            std::string inner = name.substr(1, name.size() - 2);
            std::size_t colon = inner.find(':');
            std::string type = inner.substr(0, colon);
            std::string address = inner.substr(colon + 1);
            if (type.empty() || address.empty()) return 0;
            OneOff oneOff{0, address, type, address};
            std::vector<BYTE> id = BuildOneOff(ov::AnsiToUtf16(address), ov::AnsiToUtf16(type), ov::AnsiToUtf16(address), false, false);
            AddOneOffComputed(oneOff, id, resolved);
            return 1;
        }
        // Counts the entries that pass the test, and fills resolved only when exactly one passes.
        auto search = [&](auto&& test) {
            const AbEntry* found = nullptr;
            int count = 0;
            for (const AbEntry& entry : book)
                if (test(entry)) {
                    found = &entry;
                    ++count;
                }
            if (count == 1) {
                resolved = found->props;
                AddAbEntryComputed(*profile_, *found, resolved);
            }
            return count;
        };
        // Three tiers are tried in turn, each only when the one before found nothing: exact
        // display name, exact address, then display-name prefix, all ignoring case. With "Ann Lee"
        // and "Anna Berg" in the book, "ann lee" resolves, while "Ann" matches both by prefix and
        // is ambiguous.
        int count = search([&](const AbEntry& e) { return ov::EqualsNoCase(AnsiOf(e.props, PR_DISPLAY_NAME_A).value_or(""), name); });
        if (count == 0)
            count = search([&](const AbEntry& e) { return ov::EqualsNoCase(AnsiOf(e.props, PR_EMAIL_ADDRESS_A).value_or(""), name); });
        if (count == 0)
            count = search([&](const AbEntry& e) {
                std::string display = AnsiOf(e.props, PR_DISPLAY_NAME_A).value_or("");
                return display.size() >= name.size() && ov::EqualsNoCase(std::string_view(display).substr(0, name.size()), name);
            });
        return count;
    }

    // Replaces the entry's values: the wanted tags first (from the book, else
    // from the entry, else an error value), then the book's standard columns
    // (when resolving), then every other value the entry had.
    HRESULT ReplaceEntry(ADRENTRY& entry, const PropMap& book, const std::vector<ULONG>& wanted, bool unicode) {
        // Existing PT_ERROR values are dropped, and the remaining values are indexed by property
        // id, with oldOrder keeping the order they had in the entry.
        std::vector<Prop> result;
        std::vector<ULONG> taken;
        PropMap old;
        std::vector<ULONG> oldOrder;
        for (ULONG v = 0; v < entry.cValues; ++v) {
            Prop one;
            if (PROP_TYPE(entry.rgPropVals[v].ulPropTag) == PT_ERROR) continue;
            if (SUCCEEDED(PropFromValue(entry.rgPropVals[v], one))) {
                oldOrder.push_back(PROP_ID(one.tag));
                Put(old, std::move(one));
            }
        }
        // Each property id is emitted once, the first time it comes up. The book's value is
        // converted to the requested type when possible, otherwise the entry's own value is used.
        // For example, a wanted PR_BODY found in neither becomes a PT_ERROR value with
        // MAPI_E_NOT_FOUND, while a standard column that is missing is simply left out.
        auto add = [&](ULONG tag, bool allowError) {
            ULONG id = PROP_ID(tag);
            if (std::find(taken.begin(), taken.end(), id) != taken.end()) return;
            Prop converted;
            const Prop* source = Find(book, tag);
            if (source == nullptr || !ConvertForRequest(*source, PROP_TYPE(tag), converted)) {
                source = Find(old, tag);
                if (source == nullptr || !ConvertForRequest(*source, PROP_TYPE(tag), converted)) {
                    if (!allowError) return;
                    converted = Prop{};
                    converted.tag = CHANGE_PROP_TYPE(tag, PT_ERROR);
                    converted.i = MAPI_E_NOT_FOUND;
                }
            }
            taken.push_back(id);
            result.push_back(std::move(converted));
        };
        for (ULONG tag : wanted) add(tag, true);
        if (wanted.empty()) {
            ULONG text = unicode ? PT_UNICODE : PT_STRING8;
            for (ULONG tag : {PROP_TAG(text, PROP_ID(PR_DISPLAY_NAME)), PROP_TAG(text, PROP_ID(PR_ADDRTYPE)),
                              PROP_TAG(text, PROP_ID(PR_EMAIL_ADDRESS)), PR_ENTRYID, PR_OBJECT_TYPE, PR_DISPLAY_TYPE,
                              PR_SEARCH_KEY, PR_SEND_RICH_INFO})
                add(tag, false);
        }
        // The entry's remaining values keep their own tags, and so their own types, after the
        // wanted tags and the standard columns.
        for (ULONG id : oldOrder) add(old[id].tag, false);
        void* block = nullptr;
        // At least one element is allocated, so an empty result still yields a valid array. The
        // values are copied with this block as their parent, and freeing the block is the only
        // cleanup on failure.
        if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (result.empty() ? 1 : result.size())), &block);
            FAILED(hr))
            return hr;
        auto* values = static_cast<SPropValue*>(block);
        for (std::size_t n = 0; n < result.size(); ++n) {
            if (HRESULT hr = CopyToValue(result[n], block, values[n]); FAILED(hr)) {
                MAPIFreeBuffer(block);
                return hr;
            }
        }
        // The old array is freed only once the new one is complete, so a failed copy leaves the
        // entry as it was. entry.rgPropVals must therefore come from MAPIAllocateBuffer.
        MAPIFreeBuffer(entry.rgPropVals);
        entry.rgPropVals = values;
        entry.cValues = static_cast<ULONG>(result.size());
        return S_OK;
    }
};

}  // namespace

// The address book object carries just a display name and an object type. result must be non-null.
HRESULT OpenAddressBook(const ProfilePtr& profile, LPADRBOOK* result) {
    PropMap props;
    Put(props, StringProp(PR_DISPLAY_NAME_A, "Address Book"));
    Put(props, LongProp(PR_OBJECT_TYPE, MAPI_ADDRBOOK));
    *result = new AddrBookObject(profile, std::move(props));
    return S_OK;
}

// One-offs are recognised first and need neither the lock nor the database. Otherwise the
// identifier must carry the address book UID, so store identifiers are refused with
// MAPI_E_INVALID_ENTRYID. Container 0 is the root; other containers need a row. On success result
// holds one reference for the caller.
HRESULT OpenAddressBookEntry(const ProfilePtr& profile, ULONG cb, const BYTE* entryId, ULONG* objectType,
                             LPUNKNOWN* result) {
    *result = nullptr;
    OneOff oneOff;
    if (ParseOneOff(entryId, cb, oneOff)) {
        PropMap props;
        AddOneOffComputed(oneOff, std::vector<BYTE>(entryId, entryId + cb), props);
        *result = new MailUserObject(profile, std::move(props));
        if (objectType != nullptr) *objectType = MAPI_MAILUSER;
        return S_OK;
    }
    EntryId id;
    if (!ParseEntryId(entryId, cb, id) || !SameUid(id.uid, profile->AbUid())) return MAPI_E_INVALID_ENTRYID;
    // The lock is taken only after parsing, and it covers every database read below.
    std::lock_guard lock(profile->Mutex());
    if (id.objectType == MAPI_ABCONT) {
        if (id.object == 0) {
            *result = static_cast<IMAPIProp*>(new AbContainerObject(profile, 0, ContainerProps(*profile, 0, "")));
        } else {
            Statement query = profile->Db().Prepare("SELECT name FROM ab_containers WHERE id = ?");
            int rc = query.Bind(1, id.object).Step();
            if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? MAPI_E_NOT_FOUND : profile->Db().ErrorResult();
            *result = static_cast<IMAPIProp*>(
                new AbContainerObject(profile, id.object, ContainerProps(*profile, id.object, query.Text(0))));
        }
        if (objectType != nullptr) *objectType = MAPI_ABCONT;
        return S_OK;
    }
    AbEntry entry;
    if (HRESULT hr = LoadAbEntry(*profile, id.object, entry); FAILED(hr)) return hr;
    // The object type in the identifier must match the row's, so a mail-user identifier carrying a
    // list's row number gives MAPI_E_NOT_FOUND.
    if (entry.objectType != id.objectType) return MAPI_E_NOT_FOUND;
    PropMap props = entry.props;
    AddAbEntryComputed(*profile, entry, props);
    if (entry.objectType == MAPI_DISTLIST)
        *result = static_cast<IMAPIProp*>(new DistListObject(profile, entry.id, std::move(props)));
    else
        *result = new MailUserObject(profile, std::move(props));
    if (objectType != nullptr) *objectType = entry.objectType;
    return S_OK;
}

// A null pointer with a non-zero length is invalid. Each side must be a one-off or carry the store
// or address book UID, otherwise the result is MAPI_E_UNKNOWN_ENTRYID. A one-off compared with a
// provider identifier is reported as different, with S_OK.
HRESULT CompareIds(const ProfilePtr& profile, ULONG cb1, const BYTE* id1, ULONG cb2, const BYTE* id2, bool& same) {
    same = false;
    if ((cb1 != 0 && id1 == nullptr) || (cb2 != 0 && id2 == nullptr)) return MAPI_E_INVALID_PARAMETER;
    OneOff a, b;
    EntryId x, y;
    bool aOneOff = ParseOneOff(id1, cb1, a), bOneOff = ParseOneOff(id2, cb2, b);
    bool aOurs = ParseEntryId(id1, cb1, x) && (SameUid(x.uid, profile->StoreUid()) || SameUid(x.uid, profile->AbUid()));
    bool bOurs = ParseEntryId(id2, cb2, y) && (SameUid(y.uid, profile->StoreUid()) || SameUid(y.uid, profile->AbUid()));
    if (!(aOneOff || aOurs) || !(bOneOff || bOurs)) return MAPI_E_UNKNOWN_ENTRYID;
    if (aOneOff && bOneOff) {
        // One-offs are equal when address type and address match ignoring case; display names and
        // flags are ignored, so "fax"/"123" equals "FAX"/"123".
        same = ov::EqualsNoCase(a.addressType, b.addressType) && ov::EqualsNoCase(a.address, b.address);
    } else if (aOurs && bOurs) {
        // Provider identifiers are equal only when UID, object type, store and object all match.
        same = SameUid(x.uid, y.uid) && x.objectType == y.objectType && x.store == y.store && x.object == y.object;
    }
    return S_OK;
}

}  // namespace ovmapi::detail
