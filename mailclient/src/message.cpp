// One message as the client reads and edits it. Recipients typed into a form
// are resolved against the address book first, so that a contact's entry
// (and with it the fax details the submit control gathers) is used; only a
// text that names no entry and reads as a fax number becomes a one-off
// "FAX" recipient.
#include "message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "faxmsg/propset.h"
#include "faxtiff/faxtiff.h"
#include "mapi_ptr.h"
#include "ovmapi/mapicode.h"
#include "ovmapi/mapitags.h"
#include "ovplatform/platform.h"

namespace mailclient {

namespace {

// Upper bound for a file that AttachFile reads into memory: 64 << 20 = 67,108,864 bytes. The
// file's size is checked against it before any byte is read.
constexpr std::size_t kMaxAttachmentBytes = 64u << 20;

// Turns one property value into JSON for DescribeMessage's named-property map: numbers and
// booleans as they are, times as text, both string kinds as UTF-8 and binaries as HexId text.
// Every other type becomes null, so the name still appears.
nlohmann::json ValueJson(const SPropValue& value) {
    const PropValueUnion& v = value.Value;
    switch (PROP_TYPE(value.ulPropTag)) {
        case PT_LONG: return v.l;
        case PT_BOOLEAN: return v.b != 0;
        case PT_DOUBLE: return v.dbl;
        case PT_SYSTIME: return ov::FileTimeText(v.ft);
        case PT_STRING8: return ov::AnsiToUtf8(v.lpszA);
        case PT_UNICODE: return ov::Utf16ToUtf8(v.lpszW);
        case PT_BINARY: return HexId(v.bin.lpb, v.bin.cb);
        default: return nullptr;
    }
}

// Each character must be a digit or one of + - ( ) / . and blank, and any other character refuses
// at once. At least three digits and at most 64 characters in all are needed: "+49 30 1234-5"
// passes with 10 digits, while "12" and "Smith" fail.
bool LooksLikeFaxNumber(std::string_view text) {
    int digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') ++digits;
        else if (!std::strchr("+-()/. ", c)) return false;
    }
    return digits >= 3 && text.size() <= 64;
}

// Only PT_STRING8 values give text; a column the store returned with another type, such as
// PT_ERROR for a missing property, gives an empty string, which the recipient and attachment rows
// rely on.
std::string ColumnText(const SPropValue& value) {
    return PROP_TYPE(value.ulPropTag) == PT_STRING8 ? ov::AnsiToUtf8(value.Value.lpszA) : std::string();
}

// Keeps the UTF-16 name and the GUID alive beside the MAPINAMEID that points into both; NamedTag
// keeps the request on its stack for the whole lookup so that those pointers stay valid.
struct NameRequest {
    std::u16string wide;
    MAPINAMEID id{};
    GUID set = PS_PUBLIC_STRINGS;
    explicit NameRequest(const std::string& utf8) : wide(ov::Utf8ToUtf16(utf8)) {
        id.lpguid = &set;
        id.ulKind = MNID_STRING;
        id.Kind.lpwstrName = wide.data();
    }
};

// The tag of a name on the message; 0 when it cannot be mapped.
ULONG NamedTag(IMessage* message, const std::string& name, bool create) {
    NameRequest request(name);
    LPMAPINAMEID ids[1] = {&request.id};
    LPSPropTagArray tags = nullptr;
    // With create, an unknown name gets a new ID on the message; without it, an unknown name comes
    // back as a PT_ERROR tag, and the check below turns that into 0.
    HRESULT hr = message->GetIDsFromNames(1, ids, create ? MAPI_CREATE : 0, &tags);
    // held owns the array before any check, so it is freed on every return, including the failure
    // paths.
    Buffer<SPropTagArray> held(tags);
    if (FAILED(hr) || tags == nullptr || tags->cValues != 1 || PROP_TYPE(tags->aulPropTag[0]) == PT_ERROR) return 0;
    return tags->aulPropTag[0];
}

}  // namespace

// Fetches one property and frees it before returning. A missing property and a value that is not
// PT_STRING8 both give an empty string, so callers cannot tell absent from empty.
std::string GetText(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(object, tag, &value))) return {};
    Buffer<SPropValue> held(value);
    return ColumnText(*value);
}

// The UTF-8 text is converted to the system code page first; ansi must live until HrSetOneProp
// returns because the value points into it.
std::optional<std::string> SetText(IMessage* message, ULONG tag, const std::string& utf8) {
    std::string ansi = ov::Utf8ToAnsi(utf8);
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszA = ansi.data();
    HRESULT hr = HrSetOneProp(message, &value);
    if (FAILED(hr)) return "cannot set the field: " + ResultText(hr);
    return std::nullopt;
}

// Each part of the description is read on its own, and a part that cannot be read is left empty
// instead of failing the whole description.
ItemDetails DescribeMessage(IMessage* message) {
    ItemDetails item;
    LPSPropValue id = nullptr;
    if (SUCCEEDED(HrGetOneProp(message, PR_ENTRYID, &id))) item.entryId = HexId(id->Value.bin.lpb, id->Value.bin.cb);
    MAPIFreeBuffer(id);
    item.messageClass = GetText(message, PR_MESSAGE_CLASS_A);
    item.subject = GetText(message, PR_SUBJECT_A);
    item.body = GetText(message, PR_BODY_A);
    item.from = GetText(message, PR_SENDER_NAME_A);
    // The represented sender's name is used when the sender's name is empty or absent.
    if (item.from.empty()) item.from = GetText(message, PR_SENT_REPRESENTING_NAME_A);
    // Delivery time is tried first, then submit time, then last modification; the loop stops at
    // the first one the message has.
    for (ULONG tag : {PR_MESSAGE_DELIVERY_TIME, PR_CLIENT_SUBMIT_TIME, PR_LAST_MODIFICATION_TIME}) {
        LPSPropValue time = nullptr;
        if (SUCCEEDED(HrGetOneProp(message, tag, &time))) {
            item.date = ov::FileTimeText(time->Value.ft);
            MAPIFreeBuffer(time);
            break;
        }
    }

    IMAPITable* raw = nullptr;
    if (SUCCEEDED(message->GetRecipientTable(0, &raw))) {
        Ptr<IMAPITable> table(raw);
        SizedSPropTagArray(4, columns) = {4, {PR_DISPLAY_NAME_A, PR_ADDRTYPE_A, PR_EMAIL_ADDRESS_A, PR_RECIPIENT_TYPE}};
        LPSRowSet rows = nullptr;
        // Columns come back in the order asked, so v[0] to v[3] are the name, the address type,
        // the address and the recipient type.
        if (SUCCEEDED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows))) {
            Rows held(rows);
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SPropValue* v = rows->aRow[r].lpProps;
                // The type stays 1 when the row carries no PR_RECIPIENT_TYPE as a long.
                RecipientInfo recipient{ColumnText(v[0]), ColumnText(v[1]), ColumnText(v[2]), 1};
                if (PROP_TYPE(v[3].ulPropTag) == PT_LONG) recipient.type = v[3].Value.l;
                item.recipients.push_back(std::move(recipient));
            }
        }
    }

    // Named properties, by their names.
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // With no tag list, GetProps returns every property. Only IDs from 0x8000 up are named ones,
    // and values the store could not give come as PT_ERROR; both kinds of tag are skipped.
    if (SUCCEEDED(message->GetProps(nullptr, 0, &count, &values))) {
        Buffer<SPropValue> held(values);
        for (ULONG n = 0; n < count; ++n) {
            ULONG tag = values[n].ulPropTag;
            if (PROP_ID(tag) < 0x8000 || PROP_TYPE(tag) == PT_ERROR) continue;
            SizedSPropTagArray(1, one) = {1, {tag}};
            LPSPropTagArray tags = reinterpret_cast<LPSPropTagArray>(&one);
            ULONG names = 0;
            LPMAPINAMEID* ids = nullptr;
            // Each tag is looked up by itself. Names with a numeric ID rather than MNID_STRING are
            // left out, because the map is keyed by text.
            if (SUCCEEDED(message->GetNamesFromIDs(&tags, nullptr, 0, &names, &ids)) && names == 1 && ids[0] &&
                ids[0]->ulKind == MNID_STRING)
                item.named[ov::Utf16ToUtf8(ids[0]->Kind.lpwstrName)] = ValueJson(values[n]);
            // ids is freed on every pass, including when the lookup failed.
            MAPIFreeBuffer(ids);
        }
    }

    if (SUCCEEDED(message->GetAttachmentTable(0, &raw))) {
        Ptr<IMAPITable> table(raw);
        SizedSPropTagArray(4, columns) = {4, {PR_ATTACH_NUM, PR_ATTACH_LONG_FILENAME_A, PR_ATTACH_FILENAME_A, PR_ATTACH_SIZE}};
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows))) {
            Rows held(rows);
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SPropValue* v = rows->aRow[r].lpProps;
                AttachmentInfo attachment;
                attachment.number = v[0].Value.l;
                // The long file name is preferred; the short one is used when the long one is
                // absent or not text.
                attachment.fileName = ColumnText(v[1]).empty() ? ColumnText(v[2]) : ColumnText(v[1]);
                // The size is the length of the data actually read, not PR_ATTACH_SIZE. An
                // attachment whose data cannot be read keeps its default size and page count.
                if (auto data = AttachmentData(message, attachment.number)) {
                    attachment.size = data->size();
                    // A fax image: a TIFF the fax image library reads.
                    if (data->size() >= 4 && (data->compare(0, 4, "II*\0", 4) == 0 || data->compare(0, 4, "MM\0*", 4) == 0)) {
                        if (auto file = WriteTemporary(*data, "fax")) {
                            // tiffCountPages reads from a path, so the bytes go to a temporary
                            // file that is removed right after. A count of 0 or less is stored as
                            // -1.
                            int pages = tiffCountPages(file->c_str());
                            attachment.faxPages = pages > 0 ? pages : -1;
                            std::error_code ec;
                            std::filesystem::remove(*file, ec);
                        }
                    }
                }
                item.attachments.push_back(std::move(attachment));
            }
        }
    }
    return item;
}

std::optional<std::string> AddRecipient(IMAPISession* session, IMessage* message, const std::string& textUtf8,
                                        ULONG recipientType) {
    // The text is converted to the code page, then trimmed of blanks at both ends, so the 255
    // limit below applies to the trimmed code-page bytes.
    std::string text = ov::Utf8ToAnsi(textUtf8);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (text.empty()) return "an empty recipient";
    if (text.size() > 255) return "a recipient's name is at most 255 characters";
    LPADRBOOK rawBook = nullptr;
    HRESULT hr = session->OpenAddressBook(0, nullptr, 0, &rawBook);
    if (FAILED(hr)) return "cannot open the address book: " + ResultText(hr);
    Ptr<IAddrBook> book(rawBook);

    LPADRLIST list = nullptr;
    // The list and its values come from MAPI's allocators because ResolveName rewrites the entry
    // in place. held frees the list together with whatever property block it ends up holding.
    if (MAPIAllocateBuffer(CbNewADRLIST(1), reinterpret_cast<void**>(&list)) != S_OK) return "out of memory";
    AdrList held(list);
    list->cEntries = 1;
    list->aEntries[0].cValues = 2;
    if (MAPIAllocateBuffer(2 * sizeof(SPropValue), reinterpret_cast<void**>(&list->aEntries[0].rgPropVals)) != S_OK)
        return "out of memory";
    SPropValue* props = list->aEntries[0].rgPropVals;
    props[0].ulPropTag = PR_DISPLAY_NAME_A;
    // The name is allocated with MAPIAllocateMore linked to props, so it is freed along with the
    // property block.
    if (MAPIAllocateMore(static_cast<ULONG>(text.size() + 1), props, reinterpret_cast<void**>(&props[0].Value.lpszA)) != S_OK)
        return "out of memory";
    std::memcpy(props[0].Value.lpszA, text.c_str(), text.size() + 1);
    props[1].ulPropTag = PR_RECIPIENT_TYPE;
    props[1].Value.l = static_cast<LONG>(recipientType);

    // On success the entry holds the resolved address-book recipient's properties, and those are
    // what ModifyRecipients adds at the end. Only MAPI_E_NOT_FOUND combined with a fax-like text
    // leads to a one-off; an ambiguous name is refused, not guessed.
    hr = book->ResolveName(0, 0, nullptr, list);
    if (hr == MAPI_E_NOT_FOUND && LooksLikeFaxNumber(text)) {
        ULONG size = 0;
        LPENTRYID oneOff = nullptr;
        // The one-off's display name and address are both the trimmed text, so "+49 30 1234-5"
        // becomes a FAX recipient with that number as its address.
        hr = book->CreateOneOff(text.data(), const_cast<char*>("FAX"), text.data(), 0, &size, &oneOff);
        if (FAILED(hr)) return "cannot make a fax address of " + textUtf8 + ": " + ResultText(hr);
        Buffer<ENTRYID> heldId(oneOff);
        // The five values are built on the stack; their strings point into text and their entry ID
        // into oneOff, which stay alive until ModifyRecipients returns.
        SPropValue values[5]{};
        values[0].ulPropTag = PR_DISPLAY_NAME_A;
        values[0].Value.lpszA = text.data();
        values[1].ulPropTag = PR_ADDRTYPE_A;
        values[1].Value.lpszA = const_cast<char*>("FAX");
        values[2].ulPropTag = PR_EMAIL_ADDRESS_A;
        values[2].Value.lpszA = text.data();
        values[3].ulPropTag = PR_ENTRYID;
        values[3].Value.bin = {size, reinterpret_cast<LPBYTE>(oneOff)};
        values[4].ulPropTag = PR_RECIPIENT_TYPE;
        values[4].Value.l = static_cast<LONG>(recipientType);
        ADRLIST one{};
        one.cEntries = 1;
        one.aEntries[0].cValues = 5;
        one.aEntries[0].rgPropVals = values;
        hr = message->ModifyRecipients(MODRECIP_ADD, &one);
        if (FAILED(hr)) return "cannot add the recipient: " + ResultText(hr);
        return std::nullopt;
    }
    if (hr == MAPI_E_NOT_FOUND) return "\"" + textUtf8 + "\" is neither in the address book nor a fax number";
    if (hr == MAPI_E_AMBIGUOUS_RECIP) return "\"" + textUtf8 + "\" matches several address-book entries";
    if (FAILED(hr)) return "cannot resolve \"" + textUtf8 + "\": " + ResultText(hr);
    hr = message->ModifyRecipients(MODRECIP_ADD, list);
    if (FAILED(hr)) return "cannot add the recipient: " + ResultText(hr);
    return std::nullopt;
}

// index counts from 0 in recipient-table order, the order DescribeMessage lists. The error counts
// from 1, so index 2 on a message with two recipients gives "there is no recipient 3".
std::optional<std::string> RemoveRecipient(IMessage* message, std::size_t index) {
    IMAPITable* raw = nullptr;
    HRESULT hr = message->GetRecipientTable(0, &raw);
    if (FAILED(hr)) return "cannot read the recipients: " + ResultText(hr);
    Ptr<IMAPITable> table(raw);
    SizedSPropTagArray(1, columns) = {1, {PR_ROWID}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows);
    if (FAILED(hr)) return "cannot read the recipients: " + ResultText(hr);
    Rows held(rows);
    if (index >= rows->cRows) return "there is no recipient " + std::to_string(index + 1);
    // The row is identified only by its PR_ROWID, a long, so the copied value needs nothing from
    // rows, which is freed after this function returns.
    SPropValue rowId = rows->aRow[index].lpProps[0];
    ADRLIST one{};
    one.cEntries = 1;
    one.aEntries[0].cValues = 1;
    one.aEntries[0].rgPropVals = &rowId;
    hr = message->ModifyRecipients(MODRECIP_REMOVE, &one);
    if (FAILED(hr)) return "cannot remove the recipient: " + ResultText(hr);
    return std::nullopt;
}

// The file is checked with stat before reading: it must exist, be a regular file and be at most
// kMaxAttachmentBytes, so a directory, device or FIFO is never opened.
std::optional<std::string> AttachFile(IMessage* message, const std::filesystem::path& file, const std::string& nameUtf8) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return "cannot attach " + file.string() + ": no such file";
    if (!S_ISREG(info.st_mode)) return "cannot attach " + file.string() + ": not a regular file";
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxAttachmentBytes)
        return "cannot attach " + file.string() + ": larger than " + std::to_string(kMaxAttachmentBytes) + " bytes";
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return "cannot read " + file.string();
    std::string data = std::move(bytes).str();
    ULONG number = 0;
    LPATTACH raw = nullptr;
    HRESULT hr = message->CreateAttach(nullptr, 0, &number, &raw);
    if (FAILED(hr)) return "cannot attach " + file.string() + ": " + ResultText(hr);
    Ptr<IAttach> attach(raw);
    // By default the attachment is named after the file's own base name, in the code page.
    std::string name = ov::Utf8ToAnsi(file.filename().string());
    if (!nameUtf8.empty()) {
        std::string given = nameUtf8.substr(nameUtf8.find_last_of("/\\") == std::string::npos
                                                ? 0
                                                : nameUtf8.find_last_of("/\\") + 1);
        given.erase(std::remove_if(given.begin(), given.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                    given.end());
        if (!given.empty() && given.size() <= 255) name = ov::Utf8ToAnsi(given);
    }
    // Both name properties carry the same name, and the values point into name and data, which
    // must stay alive until SaveChanges.
    SPropValue values[4]{};
    values[0].ulPropTag = PR_ATTACH_METHOD;
    values[0].Value.l = ATTACH_BY_VALUE;
    values[1].ulPropTag = PR_ATTACH_FILENAME_A;
    values[1].Value.lpszA = name.data();
    values[2].ulPropTag = PR_ATTACH_LONG_FILENAME_A;
    values[2].Value.lpszA = name.data();
    values[3].ulPropTag = PR_ATTACH_DATA_BIN;
    values[3].Value.bin = {static_cast<ULONG>(data.size()), reinterpret_cast<LPBYTE>(data.data())};
    hr = attach->SetProps(4, values, nullptr);
    // Changes are saved only when SetProps worked; a failure in either step gives the same
    // message.
    if (SUCCEEDED(hr)) hr = attach->SaveChanges(0);
    if (FAILED(hr)) return "cannot attach " + file.string() + ": " + ResultText(hr);
    return std::nullopt;
}

std::optional<std::string> SetNamedProperty(IMessage* message, const std::string& name, const ov::com::Variant& value) {
    if (name.empty() || name.size() > 255) return "a property name is 1 to 255 bytes";
    ULONG type = 0;
    // A name matching a fax property definition, in any case, takes that definition's type.
    for (const faxmsg::FaxPropDef& def : faxmsg::FaxPropDefs())
        if (ov::EqualsNoCase(def.name8, name)) type = def.type;
    // Any other name takes its type from the value: bool, 32-bit integer, double, and text for
    // everything else.
    if (type == 0) {
        if (std::holds_alternative<bool>(value)) type = PT_BOOLEAN;
        else if (std::holds_alternative<std::int32_t>(value)) type = PT_LONG;
        else if (std::holds_alternative<double>(value)) type = PT_DOUBLE;
        else type = PT_STRING8;
    }
    // The name is created on the message when missing. The mapped ID is then combined with the
    // type chosen above, so the value is written with that type.
    ULONG tag = NamedTag(message, name, true);
    if (tag == 0) return "cannot name the property " + name;
    SPropValue prop{};
    prop.ulPropTag = PROP_TAG(type, PROP_ID(tag));
    std::string text;
    switch (type) {
        case PT_BOOLEAN: {
            auto b = ov::com::ToBool(value);
            // ToBool and ToInt decide what converts; a value that does not convert is refused with
            // a message naming the property.
            if (!b) return "the property " + name + " takes true or false";
            prop.Value.b = *b ? 1 : 0;
            break;
        }
        case PT_LONG: {
            auto l = ov::com::ToInt(value);
            if (!l) return "the property " + name + " takes a number";
            prop.Value.l = *l;
            break;
        }
        case PT_DOUBLE: {
            // A double is taken as it is and an integer is widened, so 3 becomes 3.0.
            if (auto* d = std::get_if<double>(&value)) prop.Value.dbl = *d;
            else if (auto l = ov::com::ToInt(value)) prop.Value.dbl = *l;
            else return "the property " + name + " takes a number";
            break;
        }
        // Time-typed properties are refused outright.
        case PT_SYSTIME: return "the property " + name + " holds a time, which forms do not write";
        default: {
            // Any other type is written as code-page text, and a value with no text form writes an
            // empty string. text is declared outside the switch so it outlives HrSetOneProp.
            auto t = ov::com::ToText(value);
            text = ov::Utf8ToAnsi(t.value_or(std::string()));
            prop.Value.lpszA = text.data();
            break;
        }
    }
    HRESULT hr = HrSetOneProp(message, &prop);
    if (FAILED(hr)) return "cannot set the property " + name + ": " + ResultText(hr);
    return std::nullopt;
}

ov::com::Variant GetNamedProperty(IMessage* message, const std::string& name) {
    // The name is looked up without being created, so an unknown name returns an empty Variant and
    // leaves the message unchanged.
    ULONG tag = NamedTag(message, name, false);
    if (tag == 0) return {};
    // PT_UNSPECIFIED asks for the property in whatever type it was stored with, and the switch
    // maps that type back to a Variant.
    SizedSPropTagArray(1, one) = {1, {PROP_TAG(PT_UNSPECIFIED, PROP_ID(tag))}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    if (FAILED(message->GetProps(reinterpret_cast<LPSPropTagArray>(&one), 0, &count, &values)) || count != 1) {
        // values is freed by hand on this path because held does not own it yet.
        MAPIFreeBuffer(values);
        return {};
    }
    Buffer<SPropValue> held(values);
    switch (PROP_TYPE(values[0].ulPropTag)) {
        case PT_LONG: return static_cast<std::int32_t>(values[0].Value.l);
        case PT_BOOLEAN: return values[0].Value.b != 0;
        case PT_DOUBLE: return values[0].Value.dbl;
        case PT_STRING8: return ov::AnsiToUtf8(values[0].Value.lpszA);
        case PT_SYSTIME: return ov::FileTimeText(values[0].Value.ft);
        // Binary and other types, and PT_ERROR for a property the store could not give, all give
        // an empty Variant.
        default: return {};
    }
}

// Opens the attachment by its number and copies out its binary data. An attachment that cannot be
// opened, or that has no PR_ATTACH_DATA_BIN, gives nothing.
std::optional<std::string> AttachmentData(IMessage* message, long number) {
    LPATTACH raw = nullptr;
    if (FAILED(message->OpenAttach(static_cast<ULONG>(number), nullptr, 0, &raw))) return std::nullopt;
    Ptr<IAttach> attach(raw);
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(attach.get(), PR_ATTACH_DATA_BIN, &value))) return std::nullopt;
    Buffer<SPropValue> held(value);
    // The bytes are copied into the string before held frees the property.
    return std::string(reinterpret_cast<const char*>(value->Value.bin.lpb), value->Value.bin.cb);
}

std::optional<std::filesystem::path> WriteTemporary(const std::string& bytes, const char* extension) {
    auto path = ov::CreateTempName(ov::TempDirectory(), extension);
    if (!path) return std::nullopt;
    // open has no O_CREAT, so it succeeds only on a file that CreateTempName has already made;
    // O_NOFOLLOW refuses a symbolic link at that name.
    int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t done = 0;
    // The loop is needed because write may take fewer bytes than asked; a zero or failed write
    // ends it.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // After a short write the partial file is removed, so the caller gets either a complete file
    // or none.
    if (done != bytes.size()) {
        std::error_code ec;
        std::filesystem::remove(*path, ec);
        return std::nullopt;
    }
    return path;
}

}  // namespace mailclient
