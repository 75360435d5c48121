// The message store: the store object, its folders, messages and attachments.
#include <algorithm>
#include <cstring>

#include "ovmapi/provider.h"
#include "propobject.h"

namespace ovmapi::detail {
namespace {

// Implements the MAPI message store provider's objects: a store, its folders, messages and
// attachments, all backed by a shared Profile whose mutex is taken around every database call.
// Entry IDs combine the profile's store UID, an object type, a store number and an object id.
// Store and folder OpenEntry check an ID against this store and then pass it to OpenStoreEntry,
// which builds the matching object. A MessageObject works on an in-memory MessageRecord, and its
// property, recipient and attachment edits reach the database only when SaveChanges or
// SubmitMessage calls Save. An AttachObject edits its own copy and, on SaveChanges, copies it back
// into its parent message's record, so the message must still be saved afterwards.
class MessageObject;

// The store number fills both the store and the object slot, so a store's entry ID names the store
// itself.
std::vector<BYTE> StoreEntry(const Profile& profile, std::uint32_t store) {
    return MakeEntryId(profile.StoreUid(), MAPI_STORE, store, store);
}
// Folder and message IDs differ only in object type, so folder 5 and message 5 of one store still
// get different entry IDs.
std::vector<BYTE> FolderEntry(const Profile& profile, std::uint32_t store, std::int64_t folder) {
    return MakeEntryId(profile.StoreUid(), MAPI_FOLDER, store, folder);
}
std::vector<BYTE> MessageEntry(const Profile& profile, std::uint32_t store, std::int64_t message) {
    return MakeEntryId(profile.StoreUid(), MAPI_MESSAGE, store, message);
}

// Builds a 12-byte key: the kind in the first 4 bytes and the id in the next 8, both least
// significant byte first, so the key does not depend on host byte order. For example, kind 5 and
// id 258 give 05 00 00 00 02 01 00 00 00 00 00 00. A negative id is cast to unsigned first, so -1
// fills the last eight bytes with 0xFF.
std::string InstanceKey(ULONG kind, std::int64_t id) {
    std::string key(12, '\0');
    for (int i = 0; i < 4; ++i) key[i] = static_cast<char>((kind >> (8 * i)) & 0xFF);
    auto value = static_cast<std::uint64_t>(id);
    for (int i = 0; i < 8; ++i) key[4 + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return key;
}

// Display lists of a message's recipients ("Ann; Bob"), by recipient type.
void AddRecipientDisplays(const std::vector<PropMap>& recipients, PropMap& props) {
    // Indexed by the low two bits of the recipient type. Slots MAPI_TO, MAPI_CC and MAPI_BCC (1,
    // 2, 3 in MAPI) are written out. Slot 0 collects type 0 and is never used.
    std::string lists[4];
    for (const PropMap& recipient : recipients) {
        // A recipient with no type counts as To. The mask drops higher flag bits and keeps the
        // index below 4.
        LONG type = LongOf(recipient, PR_RECIPIENT_TYPE).value_or(MAPI_TO) & 0x3;
        // A recipient without an ANSI display name still adds an empty entry and its separator,
        // giving for example "Ann; ".
        std::string name = AnsiOf(recipient, PR_DISPLAY_NAME_A).value_or("");
        std::string& list = lists[type];
        // The separator goes only between names: Ann then Bob gives "Ann; Bob".
        if (!list.empty()) list += "; ";
        list += name;
    }
    // All three lists are always written, even when empty, so they replace any stored value.
    Put(props, StringProp(PR_DISPLAY_TO_A, lists[MAPI_TO]));
    Put(props, StringProp(PR_DISPLAY_CC_A, lists[MAPI_CC]));
    Put(props, StringProp(PR_DISPLAY_BCC_A, lists[MAPI_BCC]));
}

// Matches by property id, not full tag, so ANSI and Unicode forms of a listed property (for
// example PR_DISPLAY_TO_A and PR_DISPLAY_TO) both count as computed.
bool IsMessageComputed(ULONG id) {
    switch (id) {
        case PROP_ID(PR_ENTRYID):
        case PROP_ID(PR_RECORD_KEY):
        case PROP_ID(PR_INSTANCE_KEY):
        case PROP_ID(PR_OBJECT_TYPE):
        case PROP_ID(PR_STORE_ENTRYID):
        case PROP_ID(PR_STORE_RECORD_KEY):
        case PROP_ID(PR_PARENT_ENTRYID):
        case PROP_ID(PR_HASATTACH):
        case PROP_ID(PR_MESSAGE_SIZE):
        case PROP_ID(PR_DISPLAY_TO):
        case PROP_ID(PR_DISPLAY_CC):
        case PROP_ID(PR_DISPLAY_BCC):
        case PROP_ID(PR_ACCESS):
        case PROP_ID(PR_ACCESS_LEVEL):
        case PROP_ID(PR_MESSAGE_RECIPIENTS):
        case PROP_ID(PR_MESSAGE_ATTACHMENTS):
            return true;
        default:
            return false;
    }
}

// Size estimate: 8 per property plus its inline bytes, its large-value size and the length of each
// multi-valued string. For example, a property with 10 bytes, no large value and no multi values
// counts 18.
std::size_t PropsSize(const PropMap& props) {
    std::size_t size = 0;
    for (const auto& [id, prop] : props) {
        size += 8 + prop.bytes.size() + prop.largeSize;
        for (const std::string& value : prop.multi) size += value.size();
    }
    return size;
}

}  // namespace

// Computed properties of a message, for the message object and for tables.
void AddMessageComputed(const Profile& profile, const MessageRecord& record, bool modifiable, PropMap& props) {
    // An id of 0 means the message was never saved, so no entry ID, record key or instance key
    // exists yet.
    if (record.id != 0) {
        Put(props, BinaryProp(PR_ENTRYID, MessageEntry(profile, record.store, record.id)));
        // The record key is the same value as the entry ID.
        Put(props, BinaryProp(PR_RECORD_KEY, MessageEntry(profile, record.store, record.id)));
        Put(props, BinaryProp(PR_INSTANCE_KEY, InstanceKey(MAPI_MESSAGE, record.id)));
    }
    Put(props, LongProp(PR_OBJECT_TYPE, MAPI_MESSAGE));
    Put(props, BinaryProp(PR_STORE_ENTRYID, StoreEntry(profile, record.store)));
    // The store record key is the raw 16-byte store UID.
    Put(props, BinaryProp(PR_STORE_RECORD_KEY, std::string_view(reinterpret_cast<const char*>(profile.StoreUid().ab), 16)));
    Put(props, BinaryProp(PR_PARENT_ENTRYID, FolderEntry(profile, record.store, record.folder)));
    bool hasAttach = !record.attachments.empty();
    Put(props, BoolProp(PR_HASATTACH, hasAttach));
    // The flags come from the property map being built, so the caller's stored flags are the base.
    // Only the has-attachment bit is changed below.
    LONG flags = LongOf(props, PR_MESSAGE_FLAGS).value_or(0);
    flags = hasAttach ? (flags | static_cast<LONG>(MSGFLAG_HASATTACH)) : (flags & ~static_cast<LONG>(MSGFLAG_HASATTACH));
    Put(props, LongProp(PR_MESSAGE_FLAGS, flags));
    // Measured after the keys, type and flags above are added but before the display lists and
    // access properties below, so those last ones are left out of the size.
    std::size_t size = PropsSize(props);
    for (const PropMap& recipient : record.recipients) size += PropsSize(recipient);
    for (const auto& [number, attachment] : record.attachments) size += PropsSize(attachment);
    // The sum is capped at 0x7FFFFFFF so the cast to LONG stays non-negative.
    Put(props, LongProp(PR_MESSAGE_SIZE, static_cast<LONG>(std::min<std::size_t>(size, 0x7FFFFFFF))));
    AddRecipientDisplays(record.recipients, props);
    // A modifiable message reports modify, read and delete access. Otherwise it reports read only.
    Put(props, LongProp(PR_ACCESS, modifiable ? (MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_DELETE)
                                              : MAPI_ACCESS_READ));
    Put(props, LongProp(PR_ACCESS_LEVEL, modifiable ? 1 : 0));
}

// Computed properties of an attachment.
void AddAttachComputed(ULONG number, PropMap& props) {
    Put(props, LongProp(PR_ATTACH_NUM, static_cast<LONG>(number)));
    Put(props, LongProp(PR_OBJECT_TYPE, MAPI_ATTACH));
    Put(props, BinaryProp(PR_INSTANCE_KEY, InstanceKey(MAPI_ATTACH, number)));
    Put(props, BinaryProp(PR_RECORD_KEY, InstanceKey(MAPI_ATTACH, number)));
    // Measured last, so the size includes the number, type and key properties just added. For
    // example, the four 8-byte overheads plus two 12-byte keys and the two 4-byte longs.
    Put(props, LongProp(PR_ATTACH_SIZE, static_cast<LONG>(std::min<std::size_t>(PropsSize(props), 0x7FFFFFFF))));
}

namespace {

// Property ids that AddAttachComputed derives. Compared by id as in IsMessageComputed.
bool IsAttachComputed(ULONG id) {
    return id == PROP_ID(PR_ATTACH_NUM) || id == PROP_ID(PR_OBJECT_TYPE) || id == PROP_ID(PR_INSTANCE_KEY) ||
           id == PROP_ID(PR_RECORD_KEY) || id == PROP_ID(PR_ATTACH_SIZE);
}

// ------------------------------------------------------------ attachment
class AttachObject final : public PropObject<AttachObject, IAttach> {
public:
    // Takes a reference on the parent message for as long as the attachment lives.
    AttachObject(ProfilePtr profile, MessageObject* parent, ULONG number, PropMap props, bool modifiable);
    ~AttachObject();

protected:
    PropMap& Bag() override { return props_; }
    void AddComputed(PropMap& props) override { AddAttachComputed(number_, props); }
    bool IsComputed(ULONG id) const override { return IsAttachComputed(id); }
    // A read-only attachment refuses changes with MAPI_E_NO_ACCESS.
    HRESULT CanModify() override { return modifiable_ ? S_OK : MAPI_E_NO_ACCESS; }
    bool KeepsLargeValues() const override { return true; }
    HRESULT DoSaveChanges(ULONG flags) override;
    std::uint32_t NameScope() const override;
    bool Supports(REFIID riid) const override { return riid == IID_IAttachment; }
    const char* InterfaceName() const override { return "IAttach"; }

private:
    // The raw pointer is kept valid by the AddRef in the constructor and the Release in the
    // destructor.
    MessageObject* parent_;  // referenced for the attachment's lifetime
    // Key of this attachment in the parent's attachments map.
    ULONG number_;
    // Working copy of the attachment's properties. The parent sees changes only through
    // DoSaveChanges.
    PropMap props_;
    bool modifiable_;
};

// --------------------------------------------------------------- message
class MessageObject final : public PropObject<MessageObject, IMessage> {
public:
    // Takes ownership of the record, which may be unsaved (id 0) when it comes from CreateMessage.
    MessageObject(ProfilePtr profile, MessageRecord record, bool modifiable)
        : PropObject(std::move(profile)), record_(std::move(record)), modifiable_(modifiable) {}
    // Read-only messages never write large values, so only modifiable ones need the cleanup. It
    // runs under the profile mutex because it touches the database.
    ~MessageObject() {
        // Large values written for a message that was never saved.
        if (!modifiable_) return;
        std::lock_guard lock(profile_->Mutex());
        DropPendingLargeValues(profile_->Db(), record_);
    }

    std::uint32_t Store() const { return record_.store; }
    bool Modifiable() const { return modifiable_; }
    // Inserts or overwrites the entry in memory only. The database changes on the next Save.
    void CommitAttachment(ULONG number, const PropMap& props) { record_.attachments[number] = props; }

    // Rows come from the in-memory record, so attachments committed but not yet saved appear, and
    // deleted ones are already gone. ulFlags is ignored.
    HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        (void)ulFlags;
        // The out pointer is cleared before any other step, so it is null on every failure path.
        if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        return Guarded([&]() -> HRESULT {
            // A failing fault check ends the call. Any non-failing code it returns is combined
            // with the result through WithWarning.
            HRESULT fault = faults::Check("IMessage::GetAttachmentTable");
            if (FAILED(fault)) return Failure(fault, "GetAttachmentTable failed (injected)");
            std::vector<PropMap> rows;
            for (const auto& [number, attachment] : record_.attachments) {
                // Each row is a copy with computed values added, so building the table never
                // changes the record.
                PropMap row = attachment;
                AddAttachComputed(number, row);
                rows.push_back(std::move(row));
            }
            std::vector<ULONG> columns = {PR_ATTACH_NUM,       PR_INSTANCE_KEY,      PR_RECORD_KEY,
                                          PR_RENDERING_POSITION, PR_ATTACH_METHOD,   PR_ATTACH_FILENAME_A,
                                          PR_ATTACH_LONG_FILENAME_A, PR_DISPLAY_NAME_A, PR_ATTACH_SIZE};
            return WithWarning(fault, CreateTable(std::move(rows), std::move(columns), "AttachmentTable", lppTable));
        });
    }

    // Opens an existing attachment from the in-memory map, so the object starts from the record's
    // current copy, not from the database.
    HRESULT OpenAttach(ULONG number, LPCIID iid, ULONG flags, LPATTACH* lppAttach) override {
        if (lppAttach == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppAttach = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMessage::OpenAttach");
            if (FAILED(fault)) return Failure(fault, "OpenAttach failed (injected)");
            // A null interface ID is accepted, as are IAttachment, IMAPIProp and IUnknown.
            if (iid != nullptr && !(*iid == IID_IAttachment || *iid == IID_IMAPIProp || *iid == IID_IUnknown))
                return Failure(MAPI_E_INTERFACE_NOT_SUPPORTED, "attachments are IAttach");
            auto found = record_.attachments.find(number);
            if (found == record_.attachments.end()) return Failure(MAPI_E_NOT_FOUND, "no attachment of that number");
            // Write access needs both a modifiable message and MAPI_MODIFY or MAPI_BEST_ACCESS. A
            // read-only message asked for MAPI_MODIFY gives a read-only attachment without an
            // error.
            bool modifiable = modifiable_ && (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
            *lppAttach = new AttachObject(profile_, this, number, found->second, modifiable);
            return WithWarning(fault, S_OK);
        });
    }

    // The new attachment enters the record only when its SaveChanges calls CommitAttachment. Until
    // then the attachment table does not list it.
    HRESULT CreateAttach(LPCIID iid, ULONG flags, ULONG* number, LPATTACH* lppAttach) override {
        (void)flags;
        if (lppAttach == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppAttach = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMessage::CreateAttach");
            if (FAILED(fault)) return Failure(fault, "CreateAttach failed (injected)");
            if (iid != nullptr && !(*iid == IID_IAttachment || *iid == IID_IMAPIProp || *iid == IID_IUnknown))
                return Failure(MAPI_E_INTERFACE_NOT_SUPPORTED, "attachments are IAttach");
            if (!modifiable_) return Failure(MAPI_E_NO_ACCESS, "the message is read-only");
            // Numbers come from a counter that is never decreased, so numbers are not reused. For
            // example, nextAttachNum 3 gives attachment 3 and leaves 4.
            ULONG created = record_.nextAttachNum++;
            if (number != nullptr) *number = created;
            *lppAttach = new AttachObject(profile_, this, created, PropMap{}, true);
            return WithWarning(fault, S_OK);
        });
    }

    // Removes the attachment from the in-memory record only. The progress arguments are ignored.
    HRESULT DeleteAttach(ULONG number, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMessage::DeleteAttach");
            if (FAILED(fault)) return Failure(fault, "DeleteAttach failed (injected)");
            if (!modifiable_) return Failure(MAPI_E_NO_ACCESS, "the message is read-only");
            if (record_.attachments.erase(number) == 0) return Failure(MAPI_E_NOT_FOUND, "no attachment of that number");
            return WithWarning(fault, S_OK);
        });
    }

    // Columns start with a fixed list and grow by every other property found in any row, in order
    // of first appearance. ulFlags is ignored.
    HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        (void)ulFlags;
        if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMessage::GetRecipientTable");
            if (FAILED(fault)) return Failure(fault, "GetRecipientTable failed (injected)");
            std::vector<ULONG> columns = {PR_ROWID,          PR_DISPLAY_NAME_A, PR_ADDRTYPE_A, PR_EMAIL_ADDRESS_A,
                                          PR_RECIPIENT_TYPE, PR_ENTRYID,        PR_INSTANCE_KEY};
            std::vector<PropMap> rows;
            for (const PropMap& recipient : record_.recipients) {
                PropMap row = recipient;
                // The instance key is built from the row id. A recipient without PR_ROWID gets the
                // key for id 0.
                Put(row, BinaryProp(PR_INSTANCE_KEY, InstanceKey(MAPI_MAILUSER, LongOf(row, PR_ROWID).value_or(0))));
                for (const auto& entry : row) {
                    ULONG id = entry.first;
                    // Compared by property id, so a row holding PR_DISPLAY_NAME_W does not add a
                    // second column beside PR_DISPLAY_NAME_A.
                    bool listed = std::any_of(columns.begin(), columns.end(), [id](ULONG tag) { return PROP_ID(tag) == id; });
                    if (!listed) columns.push_back(entry.second.tag);
                }
                rows.push_back(std::move(row));
            }
            return WithWarning(fault, CreateTable(std::move(rows), std::move(columns), "RecipientTable", lppTable));
        });
    }

    // All entries are converted and checked before the recipient list is touched, so an invalid
    // value leaves the recipients unchanged.
    HRESULT ModifyRecipients(ULONG flags, LPADRLIST mods) override {
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMessage::ModifyRecipients");
            if (FAILED(fault)) return Failure(fault, "ModifyRecipients failed (injected)");
            if (mods == nullptr) return Failure(MAPI_E_INVALID_PARAMETER, "no address list");
            if ((flags & ~(MODRECIP_ADD | MODRECIP_MODIFY | MODRECIP_REMOVE)) != 0)
                return Failure(MAPI_E_UNKNOWN_FLAGS, "unknown flags");
            if (!modifiable_) return Failure(MAPI_E_NO_ACCESS, "the message is read-only");
            std::vector<PropMap> entries;
            for (ULONG n = 0; n < mods->cEntries; ++n) {
                const ADRENTRY& entry = mods->aEntries[n];
                // An entry with a null value array is allowed only when its count is 0, and then
                // becomes an empty recipient.
                if (entry.rgPropVals == nullptr && entry.cValues != 0)
                    return Failure(MAPI_E_INVALID_PARAMETER, "an entry without values");
                PropMap props;
                for (ULONG v = 0; v < entry.cValues; ++v) {
                    ULONG type = PROP_TYPE(entry.rgPropVals[v].ulPropTag);
                    // Error, null and object values are skipped, not stored.
                    if (type == PT_ERROR || type == PT_NULL || type == PT_OBJECT) continue;
                    Prop prop;
                    if (HRESULT hr = PropFromValue(entry.rgPropVals[v], prop); FAILED(hr))
                        return Failure(hr, "a recipient value is not valid");
                    Put(props, std::move(prop));
                }
                entries.push_back(std::move(props));
            }
            // Works on a copy, and record_ is replaced only at the end, so a missing or unknown
            // row id in a modify or remove leaves the recipients unchanged.
            std::vector<PropMap> result = record_.recipients;
            auto rowIdOf = [](const PropMap& props) { return LongOf(props, PR_ROWID); };
            // Row ids come from nextRowId, which only grows, so a removed row's id is never handed
            // out again.
            auto assignRowId = [&](PropMap& props) { Put(props, LongProp(PR_ROWID, static_cast<LONG>(record_.nextRowId++))); };
            // Flags 0 replaces the whole list, and every entry gets a fresh row id.
            if (flags == 0) {
                result.clear();
                for (PropMap& entry : entries) {
                    assignRowId(entry);
                    result.push_back(std::move(entry));
                }
            } else if ((flags & MODRECIP_ADD) != 0) {
                for (PropMap& entry : entries) {
                    assignRowId(entry);
                    result.push_back(std::move(entry));
                }
            } else {
                for (PropMap& entry : entries) {
                    std::optional<LONG> rowId = rowIdOf(entry);
                    if (!rowId) return Failure(MAPI_E_INVALID_PARAMETER, "an entry without PR_ROWID");
                    auto found = std::find_if(result.begin(), result.end(),
                                              [&](const PropMap& row) { return rowIdOf(row) == rowId; });
                    if (found == result.end()) return Failure(MAPI_E_NOT_FOUND, "no recipient with that row id");
                    // For example, rows 1 and 2 with a REMOVE entry for row id 2 leave only row 1.
                    if ((flags & MODRECIP_REMOVE) != 0)
                        result.erase(found);
                    else
                        *found = std::move(entry);
                }
            }
            record_.recipients = std::move(result);
            return WithWarning(fault, S_OK);
        });
    }

    // The checks run in order: write access, then not already submitted, then at least one
    // recipient. Only then is the message saved, so Transport receives a real id even for a new
    // message.
    HRESULT SubmitMessage(ULONG flags) override {
        (void)flags;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMessage::SubmitMessage");
            if (FAILED(fault)) return Failure(fault, "SubmitMessage failed (injected)");
            if (!modifiable_) return Failure(MAPI_E_NO_ACCESS, "the message is read-only");
            if (submitted_) return Failure(MAPI_E_SUBMITTED, "the message was submitted already");
            if (record_.recipients.empty()) return Failure(MAPI_E_NO_RECIPIENTS, "the message has no recipients");
            // Save takes the profile mutex itself, so the lock below is taken only after it
            // returns.
            if (HRESULT hr = Save(); FAILED(hr)) return hr;
            std::string error;
            std::lock_guard lock(profile_->Mutex());
            // A failed transport leaves the message saved but not marked submitted, so the call
            // can be repeated.
            if (HRESULT hr = Transport(*profile_, record_.id, error); FAILED(hr)) return Failure(hr, error);
            // From here on CanModify returns MAPI_E_SUBMITTED, and a second submit fails.
            submitted_ = true;
            return WithWarning(fault, S_OK);
        });
    }

    // Changes only the read bit in memory, without a write-access check. The value reaches the
    // database on the next save. Other flag bits are ignored.
    HRESULT SetReadFlag(ULONG flags) override {
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMessage::SetReadFlag");
            if (FAILED(fault)) return Failure(fault, "SetReadFlag failed (injected)");
            // The MAPI CLEAR_READ_FLAG value. Without it the read bit is set.
            constexpr ULONG kClearReadFlag = 0x00000004;
            LONG value = LongOf(record_.props, PR_MESSAGE_FLAGS).value_or(0);
            // For example, flags 0x4 on MSGFLAG_UNSENT | MSGFLAG_READ leaves only MSGFLAG_UNSENT.
            value = (flags & kClearReadFlag) ? (value & ~static_cast<LONG>(MSGFLAG_READ)) : (value | MSGFLAG_READ);
            Put(record_.props, LongProp(PR_MESSAGE_FLAGS, value));
            return WithWarning(fault, S_OK);
        });
    }

protected:
    PropMap& Bag() override { return record_.props; }
    void AddComputed(PropMap& props) override { AddMessageComputed(*profile_, record_, modifiable_, props); }
    bool IsComputed(ULONG id) const override { return IsMessageComputed(id); }
    bool KeepsLargeValues() const override { return true; }
    // Submission is checked first, so a submitted message reports MAPI_E_SUBMITTED even though it
    // is modifiable.
    HRESULT CanModify() override {
        if (submitted_) return MAPI_E_SUBMITTED;
        return modifiable_ ? S_OK : MAPI_E_NO_ACCESS;
    }
    // SaveChanges goes through the same modify check as property writes, then through Save.
    HRESULT DoSaveChanges(ULONG flags) override {
        (void)flags;
        if (HRESULT hr = CanModify(); FAILED(hr)) return Failure(hr, "the message cannot be saved");
        return Save();
    }
    std::uint32_t NameScope() const override { return record_.store; }
    bool Supports(REFIID riid) const override { return riid == IID_IMessage; }
    const char* InterfaceName() const override { return "IMessage"; }

private:
    // The creation time is set only once, while the modification time changes on every save.
    // Default flags are added only when the message has none.
    HRESULT Save() {
        std::int64_t now = NowFileTime();
        if (Find(record_.props, PR_CREATION_TIME) == nullptr) Put(record_.props, TimeProp(PR_CREATION_TIME, now));
        Put(record_.props, TimeProp(PR_LAST_MODIFICATION_TIME, now));
        if (Find(record_.props, PR_MESSAGE_FLAGS) == nullptr)
            Put(record_.props, LongProp(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT | MSGFLAG_READ));
        std::lock_guard lock(profile_->Mutex());
        // The database works on a copy. If it fails, record_ keeps its old id, props and
        // attachments, apart from the timestamps already set above.
        MessageRecord saved = record_;
        if (HRESULT hr = profile_->SaveMessage(saved); FAILED(hr))
            return Failure(hr, "cannot save the message: " + profile_->Db().LastError());
        // Saving may have given a copied value a number of its own.
        record_.id = saved.id;
        // Only id, props and attachments are taken back from the saved copy. Recipients and
        // counters stay as they were in memory.
        record_.props = std::move(saved.props);
        record_.attachments = std::move(saved.attachments);
        return S_OK;
    }

    MessageRecord record_;
    bool modifiable_;
    bool submitted_ = false;
};

// The AddRef here pairs with the Release in the destructor, so the parent outlives every
// attachment opened from it.
AttachObject::AttachObject(ProfilePtr profile, MessageObject* parent, ULONG number, PropMap props, bool modifiable)
    : PropObject(std::move(profile)), parent_(parent), number_(number), props_(std::move(props)), modifiable_(modifiable) {
    parent_->AddRef();
}
AttachObject::~AttachObject() { parent_->Release(); }
// Saving writes only into the parent's in-memory record. The attachment reaches the database when
// the message itself is saved.
HRESULT AttachObject::DoSaveChanges(ULONG flags) {
    (void)flags;
    if (!modifiable_) return Failure(MAPI_E_NO_ACCESS, "the attachment is read-only");
    parent_->CommitAttachment(number_, props_);
    return S_OK;
}
// Named properties are scoped by the parent message's store.
std::uint32_t AttachObject::NameScope() const { return parent_->Store(); }

// ----------------------------------------------------------------- folder
bool IsFolderComputed(ULONG id) {
    switch (id) {
        case PROP_ID(PR_ENTRYID):
        case PROP_ID(PR_RECORD_KEY):
        case PROP_ID(PR_INSTANCE_KEY):
        case PROP_ID(PR_OBJECT_TYPE):
        case PROP_ID(PR_DISPLAY_NAME):
        case PROP_ID(PR_FOLDER_TYPE):
        case PROP_ID(PR_CONTENT_COUNT):
        case PROP_ID(PR_SUBFOLDERS):
        case PROP_ID(PR_PARENT_ENTRYID):
        case PROP_ID(PR_STORE_ENTRYID):
        case PROP_ID(PR_ACCESS):
        case PROP_ID(PR_DEPTH):
            return true;
        default:
            return false;
    }
}

// Called with the profile mutex held (AllProps and GetHierarchyTable lock it) because it queries
// the database. On a query failure it returns early and leaves props only partly filled.
HRESULT AddFolderComputed(Profile& profile, const FolderRecord& record, PropMap& props) {
    Put(props, BinaryProp(PR_ENTRYID, FolderEntry(profile, record.store, record.id)));
    Put(props, BinaryProp(PR_RECORD_KEY, FolderEntry(profile, record.store, record.id)));
    Put(props, BinaryProp(PR_INSTANCE_KEY, InstanceKey(MAPI_FOLDER, record.id)));
    Put(props, LongProp(PR_OBJECT_TYPE, MAPI_FOLDER));
    Put(props, StringProp(PR_DISPLAY_NAME_A, record.name));
    // Only the folder with role "root" reports FOLDER_ROOT. All others report FOLDER_GENERIC.
    Put(props, LongProp(PR_FOLDER_TYPE, record.role == "root" ? FOLDER_ROOT : FOLDER_GENERIC));
    ULONG count = 0;
    if (HRESULT hr = profile.CountMessages(record.id, count); FAILED(hr)) return hr;
    Put(props, LongProp(PR_CONTENT_COUNT, static_cast<LONG>(count)));
    std::vector<FolderRecord> children;
    // The full child list is loaded just to learn whether it is empty.
    if (HRESULT hr = profile.ChildFolders(record.store, record.id, children); FAILED(hr)) return hr;
    Put(props, BoolProp(PR_SUBFOLDERS, !children.empty()));
    // A folder with parent 0 reports itself as its parent.
    Put(props, BinaryProp(PR_PARENT_ENTRYID, FolderEntry(profile, record.store, record.parent ? record.parent : record.id)));
    Put(props, BinaryProp(PR_STORE_ENTRYID, StoreEntry(profile, record.store)));
    Put(props, LongProp(PR_ACCESS, MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ | MAPI_ACCESS_CREATE_HIERARCHY |
                                       MAPI_ACCESS_CREATE_CONTENTS));
    return S_OK;
}

// The record is loaded under the lock, and the lock is released before the object is built. A
// message of another store gives MAPI_E_NOT_FOUND, so an ID cannot reach a message outside the
// store it names.
HRESULT OpenMessageRecord(const ProfilePtr& profile, std::int64_t id, std::uint32_t store, bool modifiable,
                          LPMESSAGE* result) {
    MessageRecord record;
    {
        std::lock_guard lock(profile->Mutex());
        if (HRESULT hr = profile->LoadMessage(id, record); FAILED(hr)) return hr;
    }
    if (record.store != store) return MAPI_E_NOT_FOUND;
    *result = new MessageObject(profile, std::move(record), modifiable);
    return S_OK;
}

// Holds a copy of the folder record loaded when it was opened. Content counts and children are
// read from the database each time.
class FolderObject final : public PropObject<FolderObject, IMAPIFolder> {
public:
    FolderObject(ProfilePtr profile, FolderRecord record) : PropObject(std::move(profile)), record_(std::move(record)) {}

    // An associated-contents request gets an empty table with two columns. Otherwise every message
    // row is computed as modifiable.
    HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = ContainerFault("GetContentsTable");
            if (FAILED(fault)) return Failure(fault, "GetContentsTable failed (injected)");
            if ((ulFlags & MAPI_ASSOCIATED) != 0)
                return WithWarning(fault, CreateTable({}, {PR_ENTRYID, PR_INSTANCE_KEY}, "ContentsTable", lppTable));
            std::vector<MessageRecord> messages;
            {
                std::lock_guard lock(profile_->Mutex());
                if (HRESULT hr = profile_->FolderMessages(record_.id, messages, false); FAILED(hr))
                    return Failure(hr, "cannot read the folder");
            }
            std::vector<PropMap> rows;
            for (const MessageRecord& message : messages) {
                PropMap row = message.props;
                AddMessageComputed(*profile_, message, true, row);
                rows.push_back(std::move(row));
            }
            std::vector<ULONG> columns = {PR_ENTRYID,         PR_INSTANCE_KEY,   PR_MESSAGE_CLASS_A,
                                          PR_SUBJECT_A,       PR_MESSAGE_FLAGS,  PR_MESSAGE_DELIVERY_TIME,
                                          PR_CLIENT_SUBMIT_TIME, PR_DISPLAY_TO_A, PR_HASATTACH,
                                          PR_MESSAGE_SIZE,    PR_LAST_MODIFICATION_TIME};
            return WithWarning(fault, CreateTable(std::move(rows), std::move(columns), "ContentsTable", lppTable));
        });
    }

    // Walks depth first. Direct children have depth 1, and each child is followed by its
    // descendants. Recursion happens only with CONVENIENT_DEPTH and stops expanding below depth
    // 64. For example, root, A, B gives A(1), B(2) with the flag and only A(1) without it.
    HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override {
        if (lppTable == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppTable = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = ContainerFault("GetHierarchyTable");
            if (FAILED(fault)) return Failure(fault, "GetHierarchyTable failed (injected)");
            std::vector<PropMap> rows;
            // The lock is held for the whole walk, covering every ChildFolders and
            // AddFolderComputed call.
            std::lock_guard lock(profile_->Mutex());
            std::function<HRESULT(std::int64_t, LONG)> walk = [&](std::int64_t parent, LONG depth) -> HRESULT {
                std::vector<FolderRecord> children;
                if (HRESULT hr = profile_->ChildFolders(record_.store, parent, children); FAILED(hr)) return hr;
                for (const FolderRecord& child : children) {
                    PropMap row = child.props;
                    if (HRESULT hr = AddFolderComputed(*profile_, child, row); FAILED(hr)) return hr;
                    Put(row, LongProp(PR_DEPTH, depth));
                    rows.push_back(std::move(row));
                    if ((ulFlags & CONVENIENT_DEPTH) != 0 && depth < 64) {
                        if (HRESULT hr = walk(child.id, depth + 1); FAILED(hr)) return hr;
                    }
                }
                return S_OK;
            };
            if (HRESULT hr = walk(record_.id, 1); FAILED(hr)) return Failure(hr, "cannot read the folders");
            std::vector<ULONG> columns = {PR_ENTRYID,      PR_DISPLAY_NAME_A, PR_CONTENT_COUNT, PR_SUBFOLDERS,
                                          PR_FOLDER_TYPE,  PR_DEPTH,          PR_INSTANCE_KEY,  PR_CONTAINER_CLASS_A};
            return WithWarning(fault, CreateTable(std::move(rows), std::move(columns), "HierarchyTable", lppTable));
        });
    }

    // An empty ID opens this folder itself. Any other ID must parse, carry this profile's UID and
    // name this folder's store, or the call fails with MAPI_E_INVALID_ENTRYID.
    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                      LPUNKNOWN* lppUnk) override {
        if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = ContainerFault("OpenEntry");
            if (FAILED(fault)) return Failure(fault, "OpenEntry failed (injected)");
            EntryId id;
            if (cbEntryID == 0) {
                id.uid = profile_->StoreUid();
                id.objectType = MAPI_FOLDER;
                id.store = record_.store;
                id.object = record_.id;
            } else if (!ParseEntryId(lpEntryID, cbEntryID, id) || !SameUid(id.uid, profile_->StoreUid()) ||
                       id.store != record_.store) {
                return Failure(MAPI_E_INVALID_ENTRYID, "not an entry of this store");
            }
            // OpenStoreEntry repeats the UID check and checks the interface against the object
            // type.
            HRESULT hr = OpenStoreEntry(profile_, id, lpInterface, ulFlags, lpulObjType, lppUnk);
            if (FAILED(hr)) return Failure(hr, "cannot open the entry");
            return WithWarning(fault, hr);
        });
    }

    // The message exists only in memory, with id 0, until its first SaveChanges or SubmitMessage.
    // It is always writable.
    HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) override {
        if (lppMessage == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppMessage = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMAPIFolder::CreateMessage");
            if (FAILED(fault)) return Failure(fault, "CreateMessage failed (injected)");
            if (lpInterface != nullptr &&
                !(*lpInterface == IID_IMessage || *lpInterface == IID_IMAPIProp || *lpInterface == IID_IUnknown))
                return Failure(MAPI_E_INTERFACE_NOT_SUPPORTED, "messages are IMessage");
            MessageRecord record;
            record.store = record_.store;
            record.folder = record_.id;
            // Associated messages start unsent and unread. Normal ones start unsent and read.
            Put(record.props, LongProp(PR_MESSAGE_FLAGS, (ulFlags & MAPI_ASSOCIATED) ? MSGFLAG_ASSOCIATED | MSGFLAG_UNSENT
                                                                                     : MSGFLAG_UNSENT | MSGFLAG_READ));
            *lppMessage = new MessageObject(profile_, std::move(record), true);
            return WithWarning(fault, S_OK);
        });
    }

    // The folder comment is ignored. Search folders, a missing name and any interface other than
    // IMAPIFolder are refused.
    HRESULT CreateFolder(ULONG ulFolderType, LPSTR lpszFolderName, LPSTR lpszFolderComment, LPCIID lpInterface,
                         ULONG ulFlags, LPMAPIFOLDER* lppFolder) override {
        (void)lpszFolderComment;
        if (lppFolder == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppFolder = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMAPIFolder::CreateFolder");
            if (FAILED(fault)) return Failure(fault, "CreateFolder failed (injected)");
            if (lpszFolderName == nullptr || ulFolderType == FOLDER_SEARCH || (lpInterface != nullptr && !(*lpInterface == IID_IMAPIFolder)))
                return Failure(MAPI_E_INVALID_PARAMETER, "a generic folder with a name is needed");
            // With MAPI_UNICODE the name pointer is read as a wide string and converted to ANSI.
            // Otherwise it is used as is.
            std::string name = (ulFlags & MAPI_UNICODE) != 0
                                   ? AnsiFromValue(SPropValue{PR_DISPLAY_NAME_W, 0, {.lpszW = reinterpret_cast<LPWSTR>(lpszFolderName)}})
                                   : std::string(lpszFolderName);
            std::int64_t folder = 0;
            {
                std::lock_guard lock(profile_->Mutex());
                // OPEN_IF_EXISTS is passed to the profile, which decides whether an existing
                // folder of that name is returned.
                if (HRESULT hr = profile_->CreateFolder(record_.store, record_.id, name, (ulFlags & OPEN_IF_EXISTS) != 0, folder);
                    FAILED(hr))
                    return Failure(hr, "cannot create the folder");
            }
            EntryId id{profile_->StoreUid(), MAPI_FOLDER, record_.store, folder};
            LPUNKNOWN opened = nullptr;
            // The new folder is opened through the same path as any entry ID, with write access
            // requested.
            if (HRESULT hr = OpenStoreEntry(profile_, id, &IID_IMAPIFolder, MAPI_MODIFY, nullptr, &opened); FAILED(hr))
                return hr;
            *lppFolder = static_cast<LPMAPIFOLDER>(static_cast<IMAPIContainer*>(static_cast<IMAPIProp*>(opened)));
            return WithWarning(fault, S_OK);
        });
    }

    // Each entry is checked on its own: it must parse, carry this UID, name a message and belong
    // to this folder. Any failing entry sets the partial flag, and the loop goes on. An empty list
    // gives S_OK. The progress arguments are ignored.
    HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR, LPMAPIPROGRESS, ULONG) override {
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMAPIFolder::DeleteMessages");
            if (FAILED(fault)) return Failure(fault, "DeleteMessages failed (injected)");
            if (lpMsgList == nullptr) return MAPI_E_INVALID_PARAMETER;
            bool partial = false;
            // The lock covers every load and delete in the loop.
            std::lock_guard lock(profile_->Mutex());
            for (ULONG n = 0; n < lpMsgList->cValues; ++n) {
                EntryId id;
                MessageRecord record;
                if (!ParseEntryId(lpMsgList->lpbin[n].lpb, lpMsgList->lpbin[n].cb, id) ||
                    !SameUid(id.uid, profile_->StoreUid()) || id.objectType != MAPI_MESSAGE ||
                    FAILED(profile_->LoadMessage(id.object, record)) || record.folder != record_.id ||
                    FAILED(profile_->DeleteMessage(id.object))) {
                    partial = true;
                }
            }
            return WithWarning(fault, partial ? MAPI_W_PARTIAL_COMPLETION : S_OK);
        });
    }

protected:
    PropMap& Bag() override { return record_.props; }
    // Stored properties plus computed ones, computed under the profile mutex because they query
    // the database.
    HRESULT AllProps(PropMap& all) override {
        all = record_.props;
        std::lock_guard lock(profile_->Mutex());
        return AddFolderComputed(*profile_, record_, all);
    }
    bool IsComputed(ULONG id) const override { return IsFolderComputed(id); }
    // Writes only the stored bag. Computed values are never persisted.
    HRESULT Persist() override {
        std::lock_guard lock(profile_->Mutex());
        return profile_->SaveFolderProps(record_.id, record_.props);
    }
    std::uint32_t NameScope() const override { return record_.store; }
    bool Supports(REFIID riid) const override { return riid == IID_IMAPIFolder || riid == IID_IMAPIContainer; }
    const char* InterfaceName() const override { return "IMAPIFolder"; }

private:
    FolderRecord record_;
};

// ------------------------------------------------------------------ store
class StoreObject final : public PropObject<StoreObject, IMsgStore> {
public:
    // Holds the store number and its stored properties. The name and the default flag are read
    // from the database on every AllProps call.
    StoreObject(ProfilePtr profile, std::uint32_t store, PropMap props)
        : PropObject(std::move(profile)), store_(store), props_(std::move(props)) {}

    // The comparison flags are ignored. A failure from CompareIds is returned as is, without a
    // failure message.
    HRESULT CompareEntryIDs(ULONG cb1, LPENTRYID id1, ULONG cb2, LPENTRYID id2, ULONG, ULONG* result) override {
        if (result == nullptr) return MAPI_E_INVALID_PARAMETER;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMsgStore::CompareEntryIDs");
            if (FAILED(fault)) return fault;
            bool same = false;
            if (HRESULT hr = CompareIds(profile_, cb1, reinterpret_cast<const BYTE*>(id1), cb2,
                                        reinterpret_cast<const BYTE*>(id2), same);
                FAILED(hr))
                return hr;
            *result = same ? TRUE : FALSE;
            return WithWarning(fault, S_OK);
        });
    }

    // An empty ID opens the root folder found by role. An ID with a foreign UID gives
    // MAPI_E_INVALID_ENTRYID, while one for another store of this profile gives MAPI_E_NOT_FOUND.
    HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                      LPUNKNOWN* lppUnk) override {
        if (lppUnk == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lppUnk = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMsgStore::OpenEntry");
            if (FAILED(fault)) return Failure(fault, "OpenEntry failed (injected)");
            EntryId id;
            if (cbEntryID == 0) {
                std::int64_t root = 0;
                // The lock lives only in this branch, so it is released before OpenStoreEntry
                // takes the mutex again.
                std::lock_guard lock(profile_->Mutex());
                if (HRESULT hr = profile_->FolderByRole(store_, "root", root); FAILED(hr)) return Failure(hr, "no root folder");
                id = EntryId{profile_->StoreUid(), MAPI_FOLDER, store_, root};
            } else if (!ParseEntryId(lpEntryID, cbEntryID, id) || !SameUid(id.uid, profile_->StoreUid())) {
                return Failure(MAPI_E_INVALID_ENTRYID, "not an entry of this store");
            } else if (id.store != store_) {
                return Failure(MAPI_E_NOT_FOUND, "an entry of another store");
            }
            HRESULT hr = OpenStoreEntry(profile_, id, lpInterface, ulFlags, lpulObjType, lppUnk);
            if (FAILED(hr)) return Failure(hr, "cannot open the entry");
            return WithWarning(fault, hr);
        });
    }

    HRESULT SetReceiveFolder(LPSTR, ULONG, ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }

    // Always returns the folder with role "inbox", whatever the message class and flags.
    HRESULT GetReceiveFolder(LPSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                             LPSTR* lppszExplicitClass) override {
        (void)lpszMessageClass;
        (void)ulFlags;
        if (lpcbEntryID == nullptr || lppEntryID == nullptr) return MAPI_E_INVALID_PARAMETER;
        *lpcbEntryID = 0;
        *lppEntryID = nullptr;
        if (lppszExplicitClass != nullptr) *lppszExplicitClass = nullptr;
        return Guarded([&]() -> HRESULT {
            HRESULT fault = faults::Check("IMsgStore::GetReceiveFolder");
            if (FAILED(fault)) return Failure(fault, "GetReceiveFolder failed (injected)");
            std::int64_t inbox = 0;
            {
                std::lock_guard lock(profile_->Mutex());
                if (HRESULT hr = profile_->FolderByRole(store_, "inbox", inbox); FAILED(hr))
                    return Failure(hr, "the store has no receive folder");
            }
            if (HRESULT hr = AllocEntryId(FolderEntry(*profile_, store_, inbox), lpcbEntryID, lppEntryID); FAILED(hr))
                return hr;
            // The explicit class is an empty string in a MAPI buffer. If allocating it fails, the
            // entry ID already allocated is freed and the outputs are reset, so the caller gets
            // nothing to free.
            if (lppszExplicitClass != nullptr) {
                void* text = nullptr;
                if (HRESULT hr = MAPIAllocateBuffer(1, &text); FAILED(hr)) {
                    MAPIFreeBuffer(*lppEntryID);
                    *lppEntryID = nullptr;
                    *lpcbEntryID = 0;
                    return hr;
                }
                static_cast<char*>(text)[0] = '\0';
                *lppszExplicitClass = static_cast<LPSTR>(text);
            }
            return WithWarning(fault, S_OK);
        });
    }

    // Only the fault check runs. No state changes, and lpulFlags is neither read nor written.
    HRESULT StoreLogoff(ULONG* lpulFlags) override {
        (void)lpulFlags;
        HRESULT fault = faults::Check("IMsgStore::StoreLogoff");
        return FAILED(fault) ? fault : WithWarning(fault, S_OK);
    }

protected:
    PropMap& Bag() override { return props_; }
    // A failure from StoreRow returns before any computed value is added. Special folders are
    // added only for roles the store has, and missing ones are left out without an error.
    HRESULT AllProps(PropMap& all) override {
        all = props_;
        std::lock_guard lock(profile_->Mutex());
        std::string name;
        bool isDefault = false;
        if (HRESULT hr = profile_->StoreRow(store_, name, isDefault); FAILED(hr)) return hr;
        std::vector<BYTE> entry = StoreEntry(*profile_, store_);
        Put(all, BinaryProp(PR_ENTRYID, entry));
        Put(all, BinaryProp(PR_STORE_ENTRYID, entry));
        Put(all, BinaryProp(PR_RECORD_KEY, std::string_view(reinterpret_cast<const char*>(profile_->StoreUid().ab), 16)));
        Put(all, BinaryProp(PR_STORE_RECORD_KEY, std::string_view(reinterpret_cast<const char*>(profile_->StoreUid().ab), 16)));
        // The provider UID is the same 16-byte store UID used for the record keys.
        Put(all, BinaryProp(PR_MDB_PROVIDER, std::string_view(reinterpret_cast<const char*>(profile_->StoreUid().ab), 16)));
        Put(all, LongProp(PR_OBJECT_TYPE, MAPI_STORE));
        Put(all, StringProp(PR_DISPLAY_NAME_A, name));
        Put(all, StringProp(PR_PROVIDER_DISPLAY_A, "Orvane Message Store"));
        Put(all, BoolProp(PR_DEFAULT_STORE, isDefault));
        Put(all, LongProp(PR_RESOURCE_FLAGS, isDefault ? STATUS_DEFAULT_STORE : 0));
        Put(all, LongProp(PR_STORE_SUPPORT_MASK, STORE_RTF_OK | STORE_UNICODE_OK));
        static const std::pair<const char*, ULONG> kFolders[] = {{"ipm", PR_IPM_SUBTREE_ENTRYID},
                                                                 {"outbox", PR_IPM_OUTBOX_ENTRYID},
                                                                 {"sent", PR_IPM_SENTMAIL_ENTRYID},
                                                                 {"deleted", PR_IPM_WASTEBASKET_ENTRYID}};
        for (const auto& [role, tag] : kFolders) {
            std::int64_t folder = 0;
            // The mutex taken above is still held for these lookups.
            if (SUCCEEDED(profile_->FolderByRole(store_, role, folder)))
                Put(all, BinaryProp(tag, FolderEntry(*profile_, store_, folder)));
        }
        return S_OK;
    }
    // Ids that AllProps derives, compared by id so both string forms of the display name match.
    bool IsComputed(ULONG id) const override {
        switch (id) {
            case PROP_ID(PR_ENTRYID):
            case PROP_ID(PR_STORE_ENTRYID):
            case PROP_ID(PR_RECORD_KEY):
            case PROP_ID(PR_STORE_RECORD_KEY):
            case PROP_ID(PR_MDB_PROVIDER):
            case PROP_ID(PR_OBJECT_TYPE):
            case PROP_ID(PR_DISPLAY_NAME):
            case PROP_ID(PR_DEFAULT_STORE):
            case PROP_ID(PR_RESOURCE_FLAGS):
            case PROP_ID(PR_IPM_SUBTREE_ENTRYID):
            case PROP_ID(PR_IPM_OUTBOX_ENTRYID):
            case PROP_ID(PR_IPM_SENTMAIL_ENTRYID):
            case PROP_ID(PR_IPM_WASTEBASKET_ENTRYID):
                return true;
            default:
                return false;
        }
    }
    // Writes only the stored bag, under the profile mutex.
    HRESULT Persist() override {
        std::lock_guard lock(profile_->Mutex());
        return profile_->SaveStoreProps(store_, props_);
    }
    std::uint32_t NameScope() const override { return store_; }
    bool Supports(REFIID riid) const override { return riid == IID_IMsgStore; }
    const char* InterfaceName() const override { return "IMsgStore"; }

private:
    std::uint32_t store_;
    PropMap props_;
};

// A null interface, IUnknown and IMAPIProp fit every object type. Any type other than store,
// folder or message fits nothing more, so attachments cannot be opened by entry ID.
bool InterfaceFits(LPCIID iid, ULONG objectType) {
    if (iid == nullptr || *iid == IID_IUnknown || *iid == IID_IMAPIProp) return true;
    switch (objectType) {
        case MAPI_STORE: return *iid == IID_IMsgStore;
        case MAPI_FOLDER: return *iid == IID_IMAPIFolder || *iid == IID_IMAPIContainer;
        case MAPI_MESSAGE: return *iid == IID_IMessage;
        default: return false;
    }
}

}  // namespace

// Loads the stored properties under the lock, then builds the object without it. *result is
// written only on success.
HRESULT OpenStore(const ProfilePtr& profile, std::uint32_t store, LPMDB* result) {
    PropMap props;
    {
        std::lock_guard lock(profile->Mutex());
        if (HRESULT hr = profile->LoadStoreProps(store, props); FAILED(hr)) return hr;
    }
    *result = new StoreObject(profile, store, std::move(props));
    return S_OK;
}

// Clears *result first so it is null on every failure. The interface is checked before anything is
// loaded.
HRESULT OpenStoreEntry(const ProfilePtr& profile, const EntryId& id, LPCIID iid, ULONG flags, ULONG* objectType,
                       LPUNKNOWN* result) {
    *result = nullptr;
    if (!SameUid(id.uid, profile->StoreUid())) return MAPI_E_INVALID_ENTRYID;
    if (!InterfaceFits(iid, id.objectType)) return MAPI_E_INTERFACE_NOT_SUPPORTED;
    // The access flags matter only for messages. Stores and folders are opened the same way
    // whatever the flags.
    bool modifiable = (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0;
    switch (id.objectType) {
        case MAPI_STORE: {
            LPMDB store = nullptr;
            if (HRESULT hr = OpenStore(profile, id.store, &store); FAILED(hr)) return hr;
            *result = store;
            break;
        }
        case MAPI_FOLDER: {
            FolderRecord record;
            {
                std::lock_guard lock(profile->Mutex());
                if (HRESULT hr = profile->LoadFolder(id.object, record); FAILED(hr)) return hr;
            }
            // A folder of another store gives MAPI_E_NOT_FOUND, as for messages in
            // OpenMessageRecord.
            if (record.store != id.store) return MAPI_E_NOT_FOUND;
            *result = static_cast<IMAPIProp*>(new FolderObject(profile, std::move(record)));
            break;
        }
        case MAPI_MESSAGE: {
            LPMESSAGE message = nullptr;
            if (HRESULT hr = OpenMessageRecord(profile, id.object, id.store, modifiable, &message); FAILED(hr)) return hr;
            *result = message;
            break;
        }
        default:
            return MAPI_E_INVALID_ENTRYID;
    }
    // The object type is reported only after the object was opened.
    if (objectType != nullptr) *objectType = id.objectType;
    return S_OK;
}

}  // namespace ovmapi::detail
