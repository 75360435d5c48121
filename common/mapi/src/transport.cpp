// The profile's transport: a submitted message is written as an Outlook item
// file into the pickup directory, where the fax server collects it, and then
// moves to the folder its PR_SENTMAIL_ENTRYID names.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "ovmapi/provider.h"
#include "ovmsgfile/msgfile.h"
#include "ovplatform/platform.h"
#include "propobject.h"
#include "smtp_internal.h"

namespace ovmapi::detail {

void AddMessageComputed(const Profile& profile, const MessageRecord& record, bool modifiable, PropMap& props);
void AddAttachComputed(ULONG number, PropMap& props);

namespace {

namespace mf = ov::msgfile;

// Reads each element of the multi-valued property as a little-endian 32-bit integer; a shorter
// element leaves its high bytes zero and bytes past the fourth are ignored, so the two bytes 0x01
// 0x02 give 0x0201, which is 513.
std::vector<std::int32_t> LongsOf(const Prop& prop) {
    std::vector<std::int32_t> values;
    for (const std::string& element : prop.multi) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4 && i < element.size(); ++i)
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(element[i])) << (8 * i);
        values.push_back(static_cast<std::int32_t>(value));
    }
    return values;
}

// The property in the file's terms; nothing for types a file does not carry.
// A large value is read from its file while the .msg file is written, or
// copied into it from file to file (the caller holds the profile's lock
// throughout).
std::optional<mf::Property> ToFileProperty(Profile& profile, const Prop& prop) {
    mf::Property out;
    out.tag = prop.tag;
    // A large value is not loaded into memory: both lambdas share the descriptor through the
    // shared_ptr, so it stays open as long as the byte source does. If it could not be opened,
    // read reports false for any non-empty request and appendTo fails with EIO.
    if (prop.large != 0) {
        auto file = std::make_shared<ov::UniqueFd>();
        (void)OpenLargeValue(profile.Db(), prop.large, *file);  // a value that cannot be opened fails the writing
        auto source = std::make_shared<mf::ByteSource>();
        source->size = prop.largeSize;
        source->read = [file](std::uint64_t offset, std::span<std::uint8_t> into) {
            std::size_t done = 0;
            while (file->valid() && done < into.size()) {
                // pread does not move the file position, so reads at any offset and the copy in
                // appendTo can use the same descriptor; EINTR is retried, while an error or an
                // early end of file returns false.
                ssize_t got = ::pread(file->get(), into.data() + done, into.size() - done,
                                      static_cast<off_t>(offset + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                done += static_cast<std::size_t>(got);
            }
            return done == into.size();
        };
        source->appendTo = [file, size = prop.largeSize](int fd) {
            // The copy's error code is put into errno so that the caller can report why appending
            // failed.
            int error = file->valid() ? ov::CopyFileBytes(file->get(), 0, fd, -1, size) : EIO;
            errno = error;
            return error == 0;
        };
        // The value stays as empty bytes; the contents reach the file only through source.
        out.value = mf::Bytes();
        out.source = std::move(source);
        return out;
    }
    switch (PROP_TYPE(prop.tag)) {
        case PT_I2: out.value = static_cast<std::int16_t>(prop.i); break;
        case PT_LONG: out.value = static_cast<std::int32_t>(prop.i); break;
        case PT_BOOLEAN: out.value = prop.i != 0; break;
        case PT_I8: out.value = static_cast<std::int64_t>(prop.i); break;
        case PT_DOUBLE: out.value = prop.d; break;
        // The stored integer is taken as the unsigned count of a FILETIME.
        case PT_SYSTIME: out.value = mf::FileTime{static_cast<std::uint64_t>(prop.i)}; break;
        case PT_STRING8: out.value = prop.bytes; break;
        case PT_UNICODE: out.value = Utf16FromBytes(prop.bytes); break;
        case PT_BINARY: out.value = mf::Bytes(prop.bytes.begin(), prop.bytes.end()); break;
        case PT_CLSID: {
            // A class identifier with any length other than 16 bytes is dropped rather than
            // truncated or padded.
            if (prop.bytes.size() != 16) return std::nullopt;
            std::array<std::uint8_t, 16> bytes{};
            std::memcpy(bytes.data(), prop.bytes.data(), 16);
            out.value = mf::Guid::FromBytes(bytes);
            break;
        }
        case PT_MV_STRING8: out.value = prop.multi; break;
        case PT_MV_UNICODE: {
            std::vector<std::u16string> values;
            for (const std::string& element : prop.multi) values.push_back(Utf16FromBytes(element));
            out.value = std::move(values);
            break;
        }
        case PT_MV_BINARY: {
            std::vector<mf::Bytes> values;
            for (const std::string& element : prop.multi) values.emplace_back(element.begin(), element.end());
            out.value = std::move(values);
            break;
        }
        case PT_MV_LONG: out.value = LongsOf(prop); break;
        // Any other type returns nothing, and ToFileProperties leaves that property out.
        default: return std::nullopt;
    }
    return out;
}

// Named properties the file must explain, gathered while converting.
struct Names {
    Profile& profile;
    std::uint32_t store;
    std::map<ULONG, std::optional<mf::NamedProperty>> known;

    bool Known(ULONG id) {
        // Ids below the named range are ordinary properties and are neither looked up nor
        // recorded.
        if (id < MIN_NAMED_PROP_ID) return true;
        auto found = known.find(id);
        if (found == known.end()) {
            NameRecord record;
            std::optional<mf::NamedProperty> named;
            if (SUCCEEDED(profile.NameOfId(store, id, record))) {
                mf::NamedProperty entry;
                entry.id = static_cast<std::uint16_t>(id);
                std::array<std::uint8_t, 16> bytes{};
                // The record's GUID is copied byte for byte, in its in-memory layout.
                std::memcpy(bytes.data(), &record.guid, 16);
                entry.propertySet = mf::Guid::FromBytes(bytes);
                entry.kind = record.kind == MNID_ID ? mf::NameKind::kId : mf::NameKind::kString;
                entry.lid = static_cast<std::uint32_t>(record.lid);
                entry.name = record.name;
                named = entry;
            }
            found = known.emplace(id, named).first;
        }
        return found->second.has_value();
    }
};

// One Names object serves the message, its recipients and its attachments, so the file gets a
// single table covering every named id used anywhere.
mf::PropertyList ToFileProperties(const PropMap& props, Names& names) {
    mf::PropertyList list;
    for (const auto& [id, prop] : props) {
        // A name this store cannot explain would reach the fax server as a
        // meaningless number; it is left out.
        if (!names.Known(id)) continue;
        if (auto converted = ToFileProperty(names.profile, prop)) list.push_back(std::move(*converted));
    }
    return list;
}

}  // namespace

// The message in the file's terms, with the properties a submission sets.
PropMap FileProps(Profile& profile, const MessageRecord& record, bool submission, mf::Message& file) {
    // The file carries what the message holds plus what readers expect to
    // find computed (display lists, attachment flag).
    PropMap props = record.props;
    // Only these five computed tags are copied, and they replace any stored values with the same
    // tags.
    PropMap computed;
    AddMessageComputed(profile, record, false, computed);
    for (ULONG tag : {PR_DISPLAY_TO_A, PR_DISPLAY_CC_A, PR_DISPLAY_BCC_A, PR_HASATTACH, PR_MESSAGE_FLAGS})
        if (const Prop* prop = Find(computed, tag)) Put(props, *prop);
    // For a submission the flags lose UNSENT and SUBMIT and gain READ and FROMME; a message with
    // no flags ends up with just READ|FROMME.
    if (submission) {
        Put(props, TimeProp(PR_CLIENT_SUBMIT_TIME, NowFileTime()));
        LONG flags = LongOf(props, PR_MESSAGE_FLAGS).value_or(0);
        Put(props, LongProp(PR_MESSAGE_FLAGS, (flags | MSGFLAG_READ | MSGFLAG_FROMME) &
                                                  ~static_cast<LONG>(MSGFLAG_UNSENT | MSGFLAG_SUBMIT)));
    }

    Names names{profile, record.store, {}};
    file.properties = ToFileProperties(props, names);
    for (const PropMap& recipient : record.recipients) file.recipients.push_back({ToFileProperties(recipient, names)});
    for (const auto& [number, attachment] : record.attachments) {
        // A copy, so the record's attachment is untouched; PR_ATTACH_NUM comes from the
        // attachment's key in the record.
        PropMap withNumber = attachment;
        Put(withNumber, LongProp(PR_ATTACH_NUM, static_cast<LONG>(number)));
        file.attachments.push_back({ToFileProperties(withNumber, names)});
    }
    // Only names the store could resolve reach the file.
    for (const auto& [id, named] : names.known)
        if (named) file.namedProperties.push_back(*named);
    // The returned map holds the submit time and flags that went into the file, so
    // FinishSubmission can store exactly the same values.
    return props;
}

mf::WriteOptions FileOptions() {
    mf::WriteOptions options;
    options.ansiToUtf16 = [](std::string_view ansi) { return ov::AnsiToUtf16(ansi); };
    return options;
}

// Every other writer error becomes MAPI_E_CALL_FAILED. Transport retries on kFileExists itself, so
// only ExportMessage can turn it into MAPI_E_COLLISION.
HRESULT StatusResult(const mf::Status& status) {
    return status.code == mf::ErrorCode::kOutOfMemory ? MAPI_E_NOT_ENOUGH_MEMORY
           : status.code == mf::ErrorCode::kIoError   ? MAPI_E_DISK_ERROR
           : status.code == mf::ErrorCode::kFileExists ? MAPI_E_COLLISION
                                                      : MAPI_E_CALL_FAILED;
}

// The message leaves the outgoing side in one step: flags, submit time
// and its new folder (or it goes when it asked to be deleted); alsoInside
// runs in the same transaction (false rolls everything back).
HRESULT FinishSubmission(Profile& profile, const MessageRecord& record, const PropMap& props,
                         const std::function<bool()>& alsoInside) {
    const std::int64_t messageId = record.id;
    // The message stays in its current folder unless PR_SENTMAIL_ENTRYID parses, names a folder of
    // this profile's store and that folder loads; otherwise only the flags and submit time change.
    std::int64_t folder = record.folder;
    if (auto sentMail = BinaryOf(record.props, PR_SENTMAIL_ENTRYID)) {
        EntryId id;
        FolderRecord target;
        if (ParseEntryId(sentMail->data(), sentMail->size(), id) && SameUid(id.uid, profile.StoreUid()) &&
            id.objectType == MAPI_FOLDER && SUCCEEDED(profile.LoadFolder(id.object, target)) &&
            target.store == record.store)
            folder = target.id;
    }
    bool deleteAfter = BoolOf(record.props, PR_DELETE_AFTER_SUBMIT).value_or(false);
    Transaction transaction(profile.Db());
    // Every early return after this point leaves the transaction uncommitted.
    if (!transaction.Begun()) return profile.Db().ErrorResult();
    // The callback runs before any change is made; Transport passes nullptr, so it is skipped
    // there.
    if (alsoInside && !alsoInside()) return profile.Db().ErrorResult();
    if (deleteAfter) {
        // Deleting removes the message row, its attachment rows and its large values together, and
        // no folder move happens.
        Statement message = profile.Db().Prepare("DELETE FROM messages WHERE id = ?");
        Statement attachments = profile.Db().Prepare("DELETE FROM attachments WHERE message_id = ?");
        if (message.Bind(1, messageId).Step() != SQLITE_DONE || attachments.Bind(1, messageId).Step() != SQLITE_DONE)
            return profile.Db().ErrorResult();
        if (HRESULT hr = DeleteLargeValuesOf(profile.Db(), messageId); FAILED(hr)) return hr;
        return transaction.Commit();
    }
    PropMap stored = record.props;
    // Find is dereferenced without a check: props must hold both tags, which FileProps guarantees
    // only when submission is true.
    Put(stored, *Find(props, PR_CLIENT_SUBMIT_TIME));
    Put(stored, *Find(props, PR_MESSAGE_FLAGS));
    Statement update = profile.Db().Prepare("UPDATE messages SET props = ?, folder_id = ? WHERE id = ?");
    // Only these two values are added to the stored properties; the computed display lists and the
    // attachment flag stay in the file only.
    return update.BindBlob(1, SerializeProps(stored)).Bind(2, folder).Bind(3, messageId).Step() == SQLITE_DONE
               ? transaction.Commit()
               : profile.Db().ErrorResult();
}

HRESULT Transport(Profile& profile, std::int64_t messageId, std::string& error) {
    // A successful check result can still carry a warning, so it is kept and passed through
    // WithWarning on success.
    HRESULT fault = faults::Check("Transport::Deliver");
    if (FAILED(fault)) {
        error = "the transport refused the message (injected)";
        return fault;
    }
    // A profile whose transport is a mail server queues the message instead.
    if (SmtpTransportChosen(profile)) return WithWarning(fault, QueueForSmtp(profile, messageId, error));
    MessageRecord record;
    if (HRESULT hr = profile.LoadMessage(messageId, record); FAILED(hr)) {
        error = "the submitted message cannot be read back";
        return hr;
    }
    mf::Message file;
    PropMap props = FileProps(profile, record, true, file);
    mf::WriteOptions options = FileOptions();
    std::filesystem::path written;
    // Up to 16 attempts, each with a fresh submission number. A name that already exists moves on
    // to the next number, and any other write error ends the submission at once.
    for (int attempt = 0; attempt < 16 && written.empty(); ++attempt) {
        std::int64_t number = 0;
        if (HRESULT hr = profile.NextSubmissionNumber(number); FAILED(hr)) {
            error = "cannot number the submission: " + profile.Db().LastError();
            return hr;
        }
        char name[32];
        // Zero-padded to ten digits, so number 42 becomes 0000000042.msg and names sort in
        // submission order.
        std::snprintf(name, sizeof name, "%010lld.msg", static_cast<long long>(number));
        std::filesystem::path path = PickupDirectory() / name;
        mf::Status status = mf::WriteMsgFile(file, path, options);
        if (status.ok()) {
            written = path;
        } else if (status.code != mf::ErrorCode::kFileExists) {
            error = "cannot write " + path.string() + ": " + status.message;
            return StatusResult(status);
        }
    }
    // All 16 numbers collided with existing files.
    if (written.empty()) {
        error = "no free name in the pickup directory";
        return MAPI_E_COLLISION;
    }

    // The file is written before the database changes, so a failed write leaves the message
    // untouched. If the move fails, the file is removed again, and an error while removing it is
    // ignored.
    HRESULT hr = FinishSubmission(profile, record, props, nullptr);
    if (FAILED(hr)) {
        // Undelivered after all: the fax server must not see it.
        std::error_code ec;
        std::filesystem::remove(written, ec);
        error = "cannot move the submitted message: " + profile.Db().LastError();
        return hr;
    }
    return WithWarning(fault, S_OK);
}

}  // namespace ovmapi::detail

namespace ovmapi {

// Opens its own profile and writes the message as it is stored: no submission flags, no submit
// time and no database change, so FileProps' returned map is not used.
HRESULT ExportMessage(const std::vector<BYTE>& entryId, const std::filesystem::path& file, std::string& error) {
    using namespace detail;
    return Guarded([&]() -> HRESULT {
        ProfilePtr profile;
        if (HRESULT hr = Profile::Open(profile, error); FAILED(hr)) return hr;
        EntryId id;
        // The entry identifier must parse, belong to this profile's store and name a message.
        if (!ParseEntryId(entryId.data(), entryId.size(), id) || !SameUid(id.uid, profile->StoreUid()) ||
            id.objectType != MAPI_MESSAGE) {
            error = "not the entry identifier of a message of this profile";
            return MAPI_E_INVALID_ENTRYID;
        }
        MessageRecord record;
        if (HRESULT hr = profile->LoadMessage(id.object, record); FAILED(hr)) {
            // A missing message gets its own text; for any other failure the text adds the
            // database's last error.
            error = hr == MAPI_E_NOT_FOUND ? "no such message" : "cannot read the message: " + profile->Db().LastError();
            return hr;
        }
        ov::msgfile::Message message;
        FileProps(*profile, record, false, message);
        ov::msgfile::Status status = ov::msgfile::WriteMsgFile(message, file, FileOptions());
        if (!status.ok()) {
            error = "cannot write " + file.string() + ": " + status.message;
            return StatusResult(status);
        }
        return S_OK;
    });
}

}  // namespace ovmapi
