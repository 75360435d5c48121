// The message store: logon, the default store, folders, messages with their
// properties, recipients, attachments and streams, and saving.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "mapi_fixture.h"
#include "ovmsgfile/msgfile.h"

namespace mapitest {
namespace {

using StoreTest = MapiTest;

// The out pointer is preset to the non-null value 1, so the expectation on the next line shows
// that the failing logon clears it.
TEST_F(StoreTest, LogonNeedsInitialize) {
    MAPIUninitialize();
    IMAPISession* session = reinterpret_cast<IMAPISession*>(1);
    EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT, &session), MAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(session, nullptr);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    // After a fresh MAPIInitialize, a logon naming a profile without MAPI_USE_DEFAULT is refused
    // with MAPI_E_LOGON_FAILED rather than a not-initialized error.
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPSTR>("Somebody else"), nullptr, 0, &session), MAPI_E_LOGON_FAILED);
}

TEST_F(StoreTest, DefaultStoreRowCarriesWhatTheBuilderChecks) {
    // The builder reads the table a row at a time and takes the row whose
    // fifth column is PR_DEFAULT_STORE TRUE.
    IMAPITable* raw = nullptr;
    ASSERT_EQ(session_->GetMsgStoresTable(0, &raw), S_OK);
    Ptr<IMAPITable> table(raw);
    SizedSPropTagArray(5, columns) = {5, {PR_ENTRYID, PR_MDB_PROVIDER, PR_DISPLAY_NAME_A, PR_PROVIDER_DISPLAY_A, PR_DEFAULT_STORE}};
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH), S_OK);
    LPSRowSet rows = nullptr;
    ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
    Rows first(rows);
    ASSERT_EQ(rows->cRows, 1u);
    ASSERT_EQ(rows->aRow[0].cValues, 5u);
    // Each column answers with the tag it was asked for and not with a PT_ERROR tag, so all five
    // properties exist on the row.
    for (ULONG n = 0; n < 5; ++n) EXPECT_EQ(rows->aRow[0].lpProps[n].ulPropTag, columns.aulPropTag[n]);
    EXPECT_TRUE(rows->aRow[0].lpProps[4].Value.b);
    // Asking past the last row is not an error: it returns S_OK with an empty set, which is how
    // the reader sees the end.
    ASSERT_EQ(table->QueryRows(1, 0, &rows), S_OK);
    Rows end(rows);
    EXPECT_EQ(rows->cRows, 0u);  // the end is an empty row set
}

// After ClearDefaultStore, the bitmask restriction on PR_RESOURCE_FLAGS for STATUS_DEFAULT_STORE
// matches no row. HrQueryAllRows still returns S_OK, with zero rows rather than an error.
TEST_F(StoreTest, WithoutDefaultStoreTheRestrictionFindsNothing) {
    ASSERT_EQ(ovmapi::ClearDefaultStore(), S_OK);
    IMAPITable* raw = nullptr;
    ASSERT_EQ(session_->GetMsgStoresTable(0, &raw), S_OK);
    Ptr<IMAPITable> table(raw);
    SRestriction restriction{};
    restriction.rt = RES_BITMASK;
    restriction.res.resBitMask = {BMR_NEZ, PR_RESOURCE_FLAGS, STATUS_DEFAULT_STORE};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table.get(), nullptr, &restriction, nullptr, 0, &rows), S_OK);
    Rows held(rows);
    EXPECT_EQ(rows->cRows, 0u);
}

// Each standard folder is opened through its entry-id property on the store and named by
// PR_DISPLAY_NAME_A. The IPM subtree's hierarchy table must then list exactly these six names,
// Drafts and Contacts included.
TEST_F(StoreTest, DefaultStoreHasTheStandardFolders) {
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    EXPECT_EQ(GetString(inbox.get(), PR_DISPLAY_NAME_A), "Inbox");
    EXPECT_EQ(GetString(OpenFolder(store_.get(), PR_IPM_OUTBOX_ENTRYID).get(), PR_DISPLAY_NAME_A), "Outbox");
    EXPECT_EQ(GetString(OpenFolder(store_.get(), PR_IPM_SENTMAIL_ENTRYID).get(), PR_DISPLAY_NAME_A), "Sent Items");
    EXPECT_EQ(GetString(OpenFolder(store_.get(), PR_IPM_WASTEBASKET_ENTRYID).get(), PR_DISPLAY_NAME_A), "Deleted Items");
    Ptr<IMAPIFolder> subtree = OpenFolder(store_.get(), PR_IPM_SUBTREE_ENTRYID);
    IMAPITable* raw = nullptr;
    ASSERT_EQ(subtree->GetHierarchyTable(0, &raw), S_OK);
    Ptr<IMAPITable> table(raw);
    SizedSPropTagArray(1, columns) = {1, {PR_DISPLAY_NAME_A}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows), S_OK);
    Rows held(rows);
    std::set<std::string> names;
    for (ULONG n = 0; n < rows->cRows; ++n) names.insert(rows->aRow[n].lpProps[0].Value.lpszA);
    EXPECT_EQ(names, (std::set<std::string>{"Inbox", "Outbox", "Sent Items", "Deleted Items", "Drafts", "Contacts"}));
}

// GetProps answers one value per requested tag, in request order. A property that is absent comes
// back typed PT_ERROR with MAPI_E_NOT_FOUND as its value, and the call returns the warning
// MAPI_W_ERRORS_RETURNED instead of S_OK.
TEST_F(StoreTest, GetPropsAnswersInRequestOrderWithErrorsForMissing) {
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    SPropValue values[] = {String8(PR_SUBJECT_A, "Quarterly fax"), Long(PR_IMPORTANCE, 1), Bool(PR_RTF_IN_SYNC, true)};
    ASSERT_EQ(message->SetProps(3, values, nullptr), S_OK);
    SizedSPropTagArray(4, tags) = {4, {PR_RTF_IN_SYNC, PR_SENSITIVITY, PR_SUBJECT_W, PR_IMPORTANCE}};
    ULONG count = 0;
    LPSPropValue got = nullptr;
    EXPECT_EQ(message->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &count, &got), MAPI_W_ERRORS_RETURNED);
    Buffer<SPropValue> held(got);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(got[0].ulPropTag, PR_RTF_IN_SYNC);
    EXPECT_TRUE(got[0].Value.b);
    EXPECT_EQ(got[1].ulPropTag, CHANGE_PROP_TYPE(PR_SENSITIVITY, PT_ERROR));
    EXPECT_EQ(got[1].Value.err, MAPI_E_NOT_FOUND);
    EXPECT_EQ(got[2].ulPropTag, PR_SUBJECT_W);  // stored as 8-bit text, asked for as UTF-16
    EXPECT_EQ(std::u16string(got[2].Value.lpszW), u"Quarterly fax");
    // The Long value set for PR_IMPORTANCE comes back unchanged in the last slot, behind the error
    // slot for PR_SENSITIVITY.
    EXPECT_EQ(got[3].Value.l, 1);
}

// Setting the computed PR_ENTRYID does not fail the call. The refusal is reported as a problem
// whose ulIndex, 1, is the value's position in the input array, and the other value in the same
// call is still stored.
TEST_F(StoreTest, ComputedPropertiesAreRefusedWithAProblem) {
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    std::vector<BYTE> bogus = {1, 2, 3};
    SPropValue values[] = {String8(PR_SUBJECT_A, "kept"), Binary(PR_ENTRYID, bogus)};
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(message->SetProps(2, values, &problems), S_OK);
    Buffer<SPropProblemArray> held(problems);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulIndex, 1u);
    EXPECT_EQ(problems->aProblem[0].scode, MAPI_E_COMPUTED);
    EXPECT_EQ(GetString(message.get(), PR_SUBJECT_A), "kept");
}

// The message is built in one session, saved, and opened by entry id from a second, fresh logon.
// This shows that properties, recipients and attachment data all reach the store and are not just
// held in the first session's objects.
TEST_F(StoreTest, SavedMessageIsSeenWholeByAnotherSession) {
    Ptr<IAddrBook> book;
    {
        IAddrBook* raw = nullptr;
        ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &raw), S_OK);
        book.reset(raw);
    }
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    SPropValue values[] = {String8(PR_MESSAGE_CLASS_A, "IPM.Note.OVFAX.Submit"), String8(PR_SUBJECT_A, "Invoice 17"),
                           String8(PR_BODY_A, "Please pay.")};
    ASSERT_EQ(message->SetProps(3, values, nullptr), S_OK);
    // The address with a quoted display name and a plus sign must come back unchanged as
    // PR_EMAIL_ADDRESS_A.
    AddRecipient(message.get(), book.get(), "Ann Lee", "ORVANE", "\"Ann Lee\"@+15551234");
    AddRecipient(message.get(), book.get(), "Bob", "FAX", "+15550000");
    std::string data(100000, '\0');
    // 100000 bytes of n*7 truncated to char, so the attachment is not a run of one value.
    for (std::size_t n = 0; n < data.size(); ++n) data[n] = static_cast<char>(n * 7);
    AddAttachment(message.get(), "scan.fax", data);
    // Nothing is in the store before the save.
    EXPECT_EQ(ContentCount(OpenInbox(OpenDefaultStore(Logon().get()).get()).get()), 0u);
    // KEEP_OPEN_READWRITE keeps the object usable, and PR_ENTRYID is read after the save; the
    // message is released before the second session opens it.
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue id = nullptr;
    ASSERT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &id), S_OK);
    Buffer<SPropValue> heldId(id);
    message.reset();

    Ptr<IMAPISession> other = Logon();
    IUnknown* opened = nullptr;
    ULONG type = 0;
    ASSERT_EQ(other->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), &IID_IMessage,
                               MAPI_MODIFY | MAPI_BEST_ACCESS, &type, &opened),
              S_OK);
    EXPECT_EQ(type, MAPI_MESSAGE);
    Ptr<IMessage> reopened(As<IMessage>(opened));
    EXPECT_EQ(GetString(reopened.get(), PR_SUBJECT_A), "Invoice 17");
    // PR_DISPLAY_TO_A joins the recipients' display names in the order they were added, separated
    // by "; ".
    EXPECT_EQ(GetString(reopened.get(), PR_DISPLAY_TO_A), "Ann Lee; Bob");

    IMAPITable* rawTable = nullptr;
    ASSERT_EQ(reopened->GetRecipientTable(0, &rawTable), S_OK);
    Ptr<IMAPITable> recipients(rawTable);
    LPSRowSet rows = nullptr;
    SizedSPropTagArray(3, recipientColumns) = {3, {PR_DISPLAY_NAME_A, PR_ADDRTYPE_A, PR_EMAIL_ADDRESS_A}};
    ASSERT_EQ(HrQueryAllRows(recipients.get(), reinterpret_cast<LPSPropTagArray>(&recipientColumns), nullptr, nullptr, 0, &rows),
              S_OK);
    Rows heldRows(rows);
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_STREQ(rows->aRow[0].lpProps[2].Value.lpszA, "\"Ann Lee\"@+15551234");
    EXPECT_STREQ(rows->aRow[1].lpProps[1].Value.lpszA, "FAX");

    ASSERT_EQ(reopened->GetAttachmentTable(0, &rawTable), S_OK);
    Ptr<IMAPITable> attachments(rawTable);
    LPSPropTagArray columns = nullptr;
    ASSERT_EQ(attachments->QueryColumns(0, &columns), S_OK);
    Buffer<SPropTagArray> heldColumns(columns);
    // numberColumn starts at cValues, one past the last index, as the not-found mark. The ASSERT
    // below fails if PR_ATTACH_NUM is not among the table's default columns.
    ULONG numberColumn = columns->cValues;
    for (ULONG n = 0; n < columns->cValues; ++n)
        if (columns->aulPropTag[n] == PR_ATTACH_NUM) numberColumn = n;
    ASSERT_LT(numberColumn, columns->cValues);
    ASSERT_EQ(attachments->QueryRows(10, 0, &rows), S_OK);
    Rows attachmentRows(rows);
    ASSERT_EQ(rows->cRows, 1u);
    IAttach* rawAttach = nullptr;
    // The attachment is opened by the PR_ATTACH_NUM value from its table row, not by an assumed
    // number.
    ASSERT_EQ(reopened->OpenAttach(rows->aRow[0].lpProps[numberColumn].Value.ul, nullptr, MAPI_BEST_ACCESS, &rawAttach), S_OK);
    Ptr<IAttach> attach(rawAttach);
    EXPECT_EQ(GetString(attach.get(), PR_ATTACH_FILENAME_A), "scan.fax");
    IUnknown* streamUnknown = nullptr;
    ASSERT_EQ(attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0, &streamUnknown), S_OK);
    Ptr<IStream> stream(As<IStream>(streamUnknown));
    STATSTG stat{};
    ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.cbSize.QuadPart, data.size());
    // The buffer is 10 bytes larger than the data, so a stream holding extra bytes would show them
    // after the resize to the count actually read.
    std::string back(data.size() + 10, '\0');
    ULONG read = 0;
    ASSERT_EQ(stream->Read(back.data(), static_cast<ULONG>(back.size()), &read), S_OK);
    back.resize(read);
    EXPECT_EQ(back, data);
    // A read-only stream refuses writing.
    ULONG written = 0;
    EXPECT_EQ(stream->Write("x", 1, &written), STG_E_ACCESSDENIED);
}

// The message is set up and then released without SaveChanges, which must leave the inbox empty.
TEST_F(StoreTest, UnsavedMessageLeavesNoTrace) {
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    SPropValue subject = String8(PR_SUBJECT_A, "draft");
    ASSERT_EQ(raw->SetProps(1, &subject, nullptr), S_OK);
    raw->Release();
    EXPECT_EQ(ContentCount(inbox.get()), 0u);
}

// OpenEntry with flags 0, without MAPI_MODIFY, opens the message read-only. SetProps and a write
// OpenProperty are both refused with MAPI_E_NO_ACCESS, and the stream out pointer stays null.
TEST_F(StoreTest, ReadOnlyOpenRefusesChanges) {
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    std::vector<BYTE> id = SaveSimpleMessage(inbox.get(), "read me");
    IUnknown* opened = nullptr;
    ULONG type = 0;
    ASSERT_EQ(store_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), &IID_IMessage, 0,
                                &type, &opened),
              S_OK);
    Ptr<IMessage> message(As<IMessage>(opened));
    SPropValue subject = String8(PR_SUBJECT_A, "changed");
    EXPECT_EQ(message->SetProps(1, &subject, nullptr), MAPI_E_NO_ACCESS);
    IUnknown* stream = nullptr;
    EXPECT_EQ(message->OpenProperty(PR_BODY_A, &IID_IStream, STGM_CREATE | STGM_WRITE, MAPI_CREATE | MAPI_MODIFY, &stream),
              MAPI_E_NO_ACCESS);
    EXPECT_EQ(stream, nullptr);
}

// Row ids tell the operations apart. A call with flags 0 replaces the list and numbers it 0, 1.
// MODRECIP_ADD ignores the given id and takes the next one, 2. MODIFY and REMOVE address rows by
// PR_ROWID, and removing the unknown id 7 is MAPI_E_NOT_FOUND. The later replacement numbers its
// row 3, so ids keep counting after a replace instead of restarting.
TEST_F(StoreTest, ModifyRecipientsReplacesAddsModifiesAndRemoves) {
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    // Reads (PR_ROWID, display name) pairs in table order from a fresh recipient table on each
    // call.
    auto names = [&]() {
        IMAPITable* table = nullptr;
        EXPECT_EQ(message->GetRecipientTable(0, &table), S_OK);
        Ptr<IMAPITable> held(table);
        SizedSPropTagArray(2, columns) = {2, {PR_ROWID, PR_DISPLAY_NAME_A}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows), S_OK);
        Rows heldRows(rows);
        std::vector<std::pair<LONG, std::string>> result;
        for (ULONG n = 0; n < rows->cRows; ++n)
            result.emplace_back(rows->aRow[n].lpProps[0].Value.l, rows->aRow[n].lpProps[1].Value.lpszA);
        return result;
    };
    // Builds an ADRLIST of at most three entries, the size SizedADRLIST(3) reserves, each entry
    // holding a row id and a display name. The values vector must outlive the ModifyRecipients
    // call, because the entries point into it.
    auto modify = [&](ULONG flags, std::vector<std::pair<LONG, const char*>> entries) {
        SizedADRLIST(3, list) = {};
        list.cEntries = static_cast<ULONG>(entries.size());
        std::vector<std::array<SPropValue, 2>> values(entries.size());
        for (std::size_t n = 0; n < entries.size(); ++n) {
            values[n][0] = Long(PR_ROWID, entries[n].first);
            values[n][1] = String8(PR_DISPLAY_NAME_A, entries[n].second);
            list.aEntries[n] = {0, 2, values[n].data()};
        }
        return message->ModifyRecipients(flags, reinterpret_cast<LPADRLIST>(&list));
    };
    using Names = std::vector<std::pair<LONG, std::string>>;
    ASSERT_EQ(modify(0, {{0, "A"}, {0, "B"}}), S_OK);
    EXPECT_EQ(names(), (Names{{0, "A"}, {1, "B"}}));
    ASSERT_EQ(modify(MODRECIP_ADD, {{0, "C"}}), S_OK);
    EXPECT_EQ(names(), (Names{{0, "A"}, {1, "B"}, {2, "C"}}));
    ASSERT_EQ(modify(MODRECIP_MODIFY, {{1, "B2"}}), S_OK);
    ASSERT_EQ(modify(MODRECIP_REMOVE, {{0, ""}}), S_OK);
    EXPECT_EQ(names(), (Names{{1, "B2"}, {2, "C"}}));
    EXPECT_EQ(modify(MODRECIP_REMOVE, {{7, ""}}), MAPI_E_NOT_FOUND);
    ASSERT_EQ(modify(0, {{0, "only"}}), S_OK);  // a plain call replaces the whole list
    EXPECT_EQ(names(), (Names{{3, "only"}}));
    // A null ADRLIST is rejected with MAPI_E_INVALID_PARAMETER.
    EXPECT_EQ(message->ModifyRecipients(0, nullptr), MAPI_E_INVALID_PARAMETER);
}

class NamedPropertyTest : public MapiTest {
protected:
    // The 39 names of the fax property set, as the builder maps them.
    std::vector<std::u16string> FaxNames() {
        std::vector<std::u16string> names;
        // Each name is "FaxName" plus the character at u'A' + n. Past the 26th name this runs into
        // the characters after 'Z', but the 39 names stay distinct.
        for (int n = 0; n < 39; ++n) names.push_back(u"FaxName" + std::u16string(1, static_cast<char16_t>(u'A' + n)));
        return names;
    }
    // Maps the names as MNID_STRING ids in PS_PUBLIC_STRINGS, all pointing at one local GUID and
    // into the caller's strings, which outlive the call. tags is cleared first, so a null result
    // leaves it empty, and the HRESULT is returned unchanged.
    HRESULT Map(IMAPIProp* object, const std::vector<std::u16string>& names, ULONG flags, std::vector<ULONG>& tags) {
        std::vector<MAPINAMEID> ids(names.size());
        std::vector<LPMAPINAMEID> pointers;
        GUID set = PS_PUBLIC_STRINGS;
        for (std::size_t n = 0; n < names.size(); ++n) {
            ids[n].lpguid = &set;
            ids[n].ulKind = MNID_STRING;
            ids[n].Kind.lpwstrName = const_cast<LPWSTR>(names[n].c_str());
            pointers.push_back(&ids[n]);
        }
        LPSPropTagArray result = nullptr;
        HRESULT hr = object->GetIDsFromNames(static_cast<ULONG>(names.size()), pointers.data(), flags, &result);
        Buffer<SPropTagArray> held(result);
        tags.clear();
        if (result) tags.assign(result->aulPropTag, result->aulPropTag + result->cValues);
        return hr;
    }
};

// With MAPI_CREATE, all 39 names get distinct ids, none PT_ERROR, at 0x8000 or above. Mapping the
// same names without MAPI_CREATE on the default store, opened by a new logon, must give identical
// tags, so a message's mapping is the store's mapping and persists beyond the session.
TEST_F(NamedPropertyTest, CreatedOnceAndStableAcrossObjectsAndSessions) {
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    std::vector<ULONG> first;
    ASSERT_EQ(Map(message.get(), FaxNames(), MAPI_CREATE, first), S_OK);
    ASSERT_EQ(first.size(), 39u);
    std::set<ULONG> distinct;
    for (ULONG tag : first) {
        EXPECT_NE(PROP_TYPE(tag), PT_ERROR);
        EXPECT_GE(PROP_ID(tag), 0x8000u);
        distinct.insert(PROP_ID(tag));
    }
    EXPECT_EQ(distinct.size(), 39u);
    std::vector<ULONG> again;
    ASSERT_EQ(Map(OpenDefaultStore(Logon().get()).get(), FaxNames(), 0, again), S_OK);
    EXPECT_EQ(again, first);

    // A value under a named id comes back with its name.
    SPropValue value = String8(PROP_TAG(PT_STRING8, PROP_ID(first[5])), "BILL-7");
    ASSERT_EQ(message->SetProps(1, &value, nullptr), S_OK);
    SizedSPropTagArray(1, asked) = {1, {PROP_TAG(PT_UNSPECIFIED, PROP_ID(first[5]))}};
    LPSPropTagArray tags = reinterpret_cast<LPSPropTagArray>(&asked);
    ULONG count = 0;
    LPMAPINAMEID* names = nullptr;
    ASSERT_EQ(message->GetNamesFromIDs(&tags, nullptr, 0, &count, &names), S_OK);
    Buffer<LPMAPINAMEID> heldNames(names);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(names[0]->ulKind, MNID_STRING);
    EXPECT_EQ(std::u16string(names[0]->Kind.lpwstrName), u"FaxNameF");
    EXPECT_TRUE(*names[0]->lpguid == PS_PUBLIC_STRINGS);
}

// "Known" is created first. Without MAPI_CREATE, the second call maps "Known" normally, answers
// PT_ERROR for "Unknown" and returns MAPI_W_ERRORS_RETURNED, still with one tag per name.
TEST_F(NamedPropertyTest, UnknownNameWithoutCreateIsAnError) {
    std::vector<ULONG> tags;
    EXPECT_EQ(Map(store_.get(), {u"Known"}, MAPI_CREATE, tags), S_OK);
    EXPECT_EQ(Map(store_.get(), {u"Known", u"Unknown"}, 0, tags), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_NE(PROP_TYPE(tags[0]), PT_ERROR);
    EXPECT_EQ(PROP_TYPE(tags[1]), PT_ERROR);
}

// With a limit of 38 new ids, the first 38 names map and the 39th answers PT_ERROR. The call
// returns the warning rather than failing, and still gives 39 tags.
TEST_F(NamedPropertyTest, AStoreThatRefusesNewIdsAnswersPtError) {
    ASSERT_EQ(ovmapi::SetNamedPropertyLimit(38), S_OK);
    std::vector<ULONG> tags;
    EXPECT_EQ(Map(store_.get(), FaxNames(), MAPI_CREATE, tags), MAPI_W_ERRORS_RETURNED);
    ASSERT_EQ(tags.size(), 39u);
    EXPECT_NE(PROP_TYPE(tags[37]), PT_ERROR);
    EXPECT_EQ(PROP_TYPE(tags[38]), PT_ERROR);
}

// "ScheduleFT" is mapped second on the default store, after "Padding", but first on the new
// "Archive" store. Different ids for it show that each store numbers its names independently.
TEST_F(NamedPropertyTest, EachStoreHasItsOwnMapping) {
    std::vector<ULONG> onDefault;
    ASSERT_EQ(Map(store_.get(), {u"Padding", u"ScheduleFT"}, MAPI_CREATE, onDefault), S_OK);
    std::vector<BYTE> otherId;
    ASSERT_EQ(ovmapi::CreateStore("Archive", false, &otherId), S_OK);
    IMsgStore* raw = nullptr;
    ASSERT_EQ(session_->OpenMsgStore(0, static_cast<ULONG>(otherId.size()), reinterpret_cast<LPENTRYID>(otherId.data()),
                                     nullptr, MDB_WRITE, &raw),
              S_OK);
    Ptr<IMsgStore> other(raw);
    std::vector<ULONG> onOther;
    ASSERT_EQ(Map(other.get(), {u"ScheduleFT"}, MAPI_CREATE, onOther), S_OK);
    EXPECT_NE(PROP_ID(onOther[0]), PROP_ID(onDefault[1]));
}

TEST_F(StoreTest, PropertyStreamsWriteCopyAndSeek) {
    // 300000 bytes of 'q' with one 'Z' at offset 12345, so the seek below can be checked by the
    // byte it lands on.
    std::filesystem::path file = prefix_.path() / "page.bin";
    std::string bytes(300000, 'q');
    bytes[12345] = 'Z';
    std::ofstream(file, std::ios::binary) << bytes;

    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    IStream* rawFile = nullptr;
    ASSERT_EQ(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_READ | STGM_SHARE_EXCLUSIVE, file.c_str(), nullptr,
                               &rawFile),
              S_OK);
    Ptr<IStream> source(rawFile);
    IUnknown* opened = nullptr;
    ASSERT_EQ(message->OpenProperty(PR_RTF_COMPRESSED, &IID_IStream, STGM_CREATE | STGM_WRITE,
                                    MAPI_MODIFY | MAPI_CREATE | MAPI_DEFERRED_ERRORS, &opened),
              S_OK);
    Ptr<IStream> target(As<IStream>(opened));
    ULARGE_INTEGER all;
    // A size of all ones asks CopyTo for everything up to the end of the source; read and written
    // must both equal the file size.
    all.QuadPart = ~0ull;
    ULARGE_INTEGER read{}, written{};
    ASSERT_EQ(source->CopyTo(target.get(), all, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, bytes.size());
    EXPECT_EQ(written.QuadPart, bytes.size());
    // Until the commit the property is unchanged.
    LPSPropValue value = nullptr;
    EXPECT_EQ(HrGetOneProp(message.get(), PR_RTF_COMPRESSED, &value), MAPI_E_NOT_FOUND);
    ASSERT_EQ(target->Commit(0), S_OK);
    ASSERT_EQ(HrGetOneProp(message.get(), PR_RTF_COMPRESSED, &value), S_OK);
    Buffer<SPropValue> held(value);
    EXPECT_EQ(value->Value.bin.cb, bytes.size());

    // CopyTo left the source at its end, so an absolute seek back to 12345 must land on the 'Z'.
    LARGE_INTEGER move;
    move.QuadPart = 12345;
    ULARGE_INTEGER at{};
    ASSERT_EQ(source->Seek(move, STREAM_SEEK_SET, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 12345u);
    char one = 0;
    ULONG got = 0;
    ASSERT_EQ(source->Read(&one, 1, &got), S_OK);
    EXPECT_EQ(one, 'Z');
    // An absolute seek to -1 is refused with STG_E_INVALIDFUNCTION.
    move.QuadPart = -1;
    EXPECT_EQ(source->Seek(move, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);

    // A property that does not exist opens only with MAPI_CREATE.
    EXPECT_EQ(message->OpenProperty(PR_BODY_A, &IID_IStream, STGM_READ, 0, &opened), MAPI_E_NOT_FOUND);
}

// A missing file fails and leaves the out pointer null. While a writer is open, an exclusive
// reader is refused with STG_E_ACCESSDENIED, and it succeeds once the writer is released.
TEST_F(StoreTest, FileStreamsRespectSharingAndMissingFiles) {
    IStream* stream = nullptr;
    std::string missing = (prefix_.path() / "nothing.txt").string();
    EXPECT_TRUE(FAILED(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_READ, missing.c_str(), nullptr, &stream)));
    EXPECT_EQ(stream, nullptr);
    std::string path = (prefix_.path() / "busy.txt").string();
    IStream* writer = nullptr;
    ASSERT_EQ(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_CREATE | STGM_READWRITE, path.c_str(), nullptr, &writer),
              S_OK);
    Ptr<IStream> heldWriter(writer);
    EXPECT_EQ(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_READ | STGM_SHARE_EXCLUSIVE, path.c_str(), nullptr,
                               &stream),
              STG_E_ACCESSDENIED);
    heldWriter.reset();
    ASSERT_EQ(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_READ | STGM_SHARE_EXCLUSIVE, path.c_str(), nullptr,
                               &stream),
              S_OK);
    stream->Release();
}

// Runs body in a child process that must finish within five seconds;
// returns the child's exit code, or -1 when it hung or crashed.
template <typename Body>
int InChildWithin5s(Body body) {
    const pid_t child = fork();
    if (child == 0) {
        // SIGALRM's default action ends the child by signal, so WIFEXITED is false and the parent
        // returns -1 for a hang.
        alarm(5);
        // _exit skips atexit handlers and static destructors in the forked copy. Only the low 8
        // bits of body's result reach the parent.
        _exit(body());
    }
    int status = 0;
    // A failed fork, a failed wait and a child ended by a signal all give -1.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A FIFO in each open mode, a directory and a symlink opened with create must all be refused with
// MAPI_E_NO_ACCESS and a null stream. Opening a FIFO without O_NONBLOCK blocks until the other end
// opens, hence the child. After the loop, the link's target must still read "keep".
TEST_F(StoreTest, FileStreamsRefuseWhatIsNoRegularFileAndDoNotFollowLinksWhenCreating) {
    const std::string fifo = (prefix_.path() / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string target = (prefix_.path() / "target.txt").string();
    std::ofstream(target) << "keep";
    const std::string link = (prefix_.path() / "link.txt").string();
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        ULONG flags;
    };
    const Case cases[] = {
        {"FIFO read", fifo, STGM_READ | STGM_SHARE_EXCLUSIVE},
        {"FIFO write", fifo, STGM_WRITE},
        {"FIFO created", fifo, STGM_CREATE | STGM_READWRITE},
        {"directory", prefix_.path().string(), STGM_READ},
        {"link created", link, STGM_CREATE | STGM_WRITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A child, so that an open that blocks shows as a failure, not a hang.
        const int code = InChildWithin5s([&] {
            IStream* stream = nullptr;
            HRESULT hr = OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, c.flags, c.path.c_str(),
                                          nullptr, &stream);
            // The child reports 0 only for exactly MAPI_E_NO_ACCESS with a null stream; any other
            // outcome is 1.
            return hr == MAPI_E_NO_ACCESS && stream == nullptr ? 0 : 1;
        });
        EXPECT_EQ(code, 0) << "-1: the open blocked";
    }
    std::ifstream in(target);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep") << "the link's target was written through";
}

// A forked child takes a POSIX write lock and reports 'y' or 'n' through ready. It then holds the
// lock until the parent writes to release, so both opens below run while another process holds the
// lock.
TEST_F(StoreTest, ExclusiveOpensHoldAgainstPosixLocksOfOtherPrograms) {
    const std::string path = (prefix_.path() / "locked.txt").string();
    std::ofstream(path) << "being written";
    // Another program holds a classic fcntl write lock while it writes.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int fd = ::open(path.c_str(), O_RDWR);
        // The value-initialised l_start and l_len of 0 make the lock cover the whole file, to its
        // end.
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        char byte = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1) _exit(1);
        // The read blocks until the parent writes a byte, or returns 0 at end of file.
        if (::read(release[0], &byte, 1) < 0) _exit(1);
        _exit(0);
    }
    char locked = 0;
    ASSERT_EQ(::read(ready[0], &locked, 1), 1);
    ASSERT_EQ(locked, 'y');
    IStream* stream = nullptr;
    EXPECT_EQ(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_READ | STGM_SHARE_EXCLUSIVE, path.c_str(),
                               nullptr, &stream),
              STG_E_ACCESSDENIED);
    // Creating over it neither succeeds nor empties what the other program writes.
    EXPECT_EQ(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_CREATE | STGM_WRITE, path.c_str(), nullptr,
                               &stream),
              STG_E_ACCESSDENIED);
    // "being written" is 13 bytes, so the refused create did not truncate the file.
    EXPECT_EQ(std::filesystem::file_size(path), 13u);
    // The child exits on this byte, and its fcntl lock goes with the process.
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    int status = 0;
    waitpid(writer, &status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    // With the lock gone, the same exclusive open succeeds.
    ASSERT_EQ(OpenStreamOnFile(MAPIAllocateBuffer, MAPIFreeBuffer, STGM_READ | STGM_SHARE_EXCLUSIVE, path.c_str(),
                               nullptr, &stream),
              S_OK);
    stream->Release();
}

TEST_F(StoreTest, TablesFollowColumnsRestrictionAndCursor) {
    Ptr<IMAPIFolder> outbox = OpenFolder(store_.get(), PR_IPM_OUTBOX_ENTRYID);
    // The three messages are saved in order one, two, three, and the rows below come back in that
    // order.
    for (const char* subject : {"one", "two", "three"}) SaveSimpleMessage(outbox.get(), subject);
    IMAPITable* raw = nullptr;
    ASSERT_EQ(outbox->GetContentsTable(0, &raw), S_OK);
    Ptr<IMAPITable> table(raw);
    // PR_SENSITIVITY is on none of the messages, so its column answers PT_ERROR in every row.
    SizedSPropTagArray(2, columns) = {2, {PR_SUBJECT_A, PR_SENSITIVITY}};
    ASSERT_EQ(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&columns), TBL_BATCH), S_OK);
    LPSPropTagArray asked = nullptr;
    ASSERT_EQ(table->QueryColumns(0, &asked), S_OK);
    Buffer<SPropTagArray> heldColumns(asked);
    ASSERT_EQ(asked->cValues, 2u);
    EXPECT_EQ(asked->aulPropTag[1], PR_SENSITIVITY);
    ULONG count = 0;
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 3u);
    LPSRowSet rows = nullptr;
    // The cursor advances: two rows first, then a second QueryRows(2) gets only the one row left.
    ASSERT_EQ(table->QueryRows(2, 0, &rows), S_OK);
    Rows firstTwo(rows);
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_STREQ(rows->aRow[1].lpProps[0].Value.lpszA, "two");
    EXPECT_EQ(PROP_TYPE(rows->aRow[1].lpProps[1].ulPropTag), PT_ERROR);
    ASSERT_EQ(table->QueryRows(2, 0, &rows), S_OK);
    Rows last(rows);
    EXPECT_EQ(rows->cRows, 1u);

    SPropValue wanted = String8(PR_SUBJECT_A, "three");
    SRestriction restriction{};
    restriction.rt = RES_PROPERTY;
    restriction.res.resProperty = {RELOP_EQ, PR_SUBJECT_A, &wanted};
    // Restrict on subject equal to "three" reduces GetRowCount to 1.
    ASSERT_EQ(table->Restrict(&restriction, 0), S_OK);
    ASSERT_EQ(table->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(StoreTest, DeletePropsRemovesAndRefusesComputed) {
    // What the RTF synchronisation does on a new message.
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    std::vector<BYTE> empty;
    SPropValue values[] = {String8(PR_BODY_A, " "), Bool(PR_RTF_IN_SYNC, true), Binary(PR_RTF_COMPRESSED, empty)};
    ASSERT_EQ(message->SetProps(3, values, nullptr), S_OK);
    // The three tags are one present property, one never set, and one computed. Only the computed
    // PR_ENTRYID is reported as a problem, so deleting an absent property is not one, and the call
    // itself returns S_OK.
    SizedSPropTagArray(3, gone) = {3, {PR_RTF_COMPRESSED, PR_RTF_SYNC_BODY_TAG_A, PR_ENTRYID}};
    LPSPropProblemArray problems = nullptr;
    ASSERT_EQ(message->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), &problems), S_OK);
    Buffer<SPropProblemArray> held(problems);
    ASSERT_NE(problems, nullptr);
    ASSERT_EQ(problems->cProblem, 1u);
    EXPECT_EQ(problems->aProblem[0].ulPropTag, PR_ENTRYID);
    LPSPropValue value = nullptr;
    EXPECT_EQ(HrGetOneProp(message.get(), PR_RTF_COMPRESSED, &value), MAPI_E_NOT_FOUND);
    // PR_BODY_A, not in the list, keeps its value.
    EXPECT_EQ(GetString(message.get(), PR_BODY_A), " ");
}

// A second folder with the same name under the same parent is MAPI_E_COLLISION and leaves the out
// pointer null. With OPEN_IF_EXISTS, the call opens the existing folder instead: a message saved
// through the first handle is counted through the reopened one.
TEST_F(StoreTest, CreateFolderCollidesUnlessAskedToOpen) {
    Ptr<IMAPIFolder> subtree = OpenFolder(store_.get(), PR_IPM_SUBTREE_ENTRYID);
    IMAPIFolder* first = nullptr;
    ASSERT_EQ(subtree->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Faxes"), nullptr, nullptr, 0, &first), S_OK);
    Ptr<IMAPIFolder> created(first);
    IMAPIFolder* second = nullptr;
    EXPECT_EQ(subtree->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Faxes"), nullptr, nullptr, 0, &second),
              MAPI_E_COLLISION);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(subtree->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Faxes"), nullptr, nullptr, OPEN_IF_EXISTS, &second),
              S_OK);
    Ptr<IMAPIFolder> reopened(second);
    SaveSimpleMessage(created.get(), "filed");
    EXPECT_EQ(ContentCount(reopened.get()), 1u);  // the same folder
}

// Rows of a table of the profile database, read beside the provider.
std::int64_t CountRows(const char* table) {
    // -1 when the database won't open or the query fails, so a missing table never compares equal
    // to 0. The handle is closed even after a failed open, as SQLite requires, and finalize on a
    // null statement does nothing.
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(ovmapi::ProfileDatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // The table name is pasted into the SQL, so only fixed names from this file are passed.
        std::string sql = std::string("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

// Files of the values directory beside the profile database.
std::size_t CountValueFiles() {
    // The error_code form makes a missing values directory count as zero files instead of
    // throwing.
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ovmapi::ProfileDatabasePath().parent_path() / "values", ec)) {
        (void)entry;
        ++count;
    }
    return count;
}

// With create, the data property is opened for writing with MAPI_CREATE; otherwise read-only. A
// failed open is recorded through EXPECT.
Ptr<IStream> OpenData(IAttach* attach, bool create) {
    IUnknown* opened = nullptr;
    HRESULT hr = create ? attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_CREATE | STGM_WRITE,
                                               MAPI_MODIFY | MAPI_CREATE, &opened)
                        : attach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_READ, 0, &opened);
    EXPECT_EQ(hr, S_OK);
    return Ptr<IStream>(As<IStream>(opened));
}

// Reads in 100000-byte pieces until Read fails or returns no bytes.
std::string ReadAll(IStream* stream) {
    std::string all;
    char buffer[100000];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got != 0) all.append(buffer, got);
    return all;
}

// An attachment of several megabytes is kept out of the property record, in
// a file of its own: written in odd pieces, patched after the rest was
// written, saved, read back by another session and exported, and its file
// goes with the message.
TEST_F(StoreTest, LargeAttachmentLivesOutOfLineAndGoesWithItsMessage) {
    // 5 MiB / 2 + 12345 = 2633785 bytes, filled with a byte pattern that varies with n, so
    // misplaced pieces are detected.
    std::string data(5 * 1024 * 1024 / 2 + 12345, '\0');
    for (std::size_t n = 0; n < data.size(); ++n) data[n] = static_cast<char>((n * 2654435761u) >> 13);

    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    SPropValue subject = String8(PR_SUBJECT_A, "large");
    ASSERT_EQ(message->SetProps(1, &subject, nullptr), S_OK);
    ULONG number = 0;
    IAttach* rawAttach = nullptr;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &rawAttach), S_OK);
    Ptr<IAttach> attach(rawAttach);
    {
        Ptr<IStream> stream = OpenData(attach.get(), true);
        ULARGE_INTEGER tooLarge;
        // One byte over kMaxStreamValueBytes is refused with STG_E_MEDIUMFULL before anything is
        // written.
        tooLarge.QuadPart = ovmapi::kMaxStreamValueBytes + 1;
        EXPECT_EQ(stream->SetSize(tooLarge), STG_E_MEDIUMFULL);
        // Odd-sized writes, so that pieces of the value straddle writes.
        for (std::size_t at = 0; at < data.size(); at += 300001) {
            ULONG take = static_cast<ULONG>(std::min<std::size_t>(300001, data.size() - at));
            ULONG written = 0;
            ASSERT_EQ(stream->Write(data.data() + at, take, &written), S_OK);
            ASSERT_EQ(written, take);
        }
        // Patched across the first piece boundary after the rest was written.
        LARGE_INTEGER move;
        // The seven bytes at 1048573 through 1048579 span the 1 MiB offset (1048576); data is
        // patched the same way so the read back compares against it.
        move.QuadPart = 1024 * 1024 - 3;
        ASSERT_EQ(stream->Seek(move, STREAM_SEEK_SET, nullptr), S_OK);
        ASSERT_EQ(stream->Write("PATCHED", 7, nullptr), S_OK);
        data.replace(1024 * 1024 - 3, 7, "PATCHED");
        ASSERT_EQ(stream->Commit(0), S_OK);
    }
    SPropValue method = Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
    ASSERT_EQ(attach->SetProps(1, &method, nullptr), S_OK);
    // The attachment is saved before it is released and before the message is saved. Only after
    // the message save do one row in large_values and one file exist.
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    attach.reset();
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    LPSPropValue id = nullptr;
    ASSERT_EQ(HrGetOneProp(message.get(), PR_ENTRYID, &id), S_OK);
    Buffer<SPropValue> heldId(id);
    message.reset();
    // The count is read directly from the profile database, beside the provider, after the message
    // is released.
    EXPECT_EQ(CountRows("large_values"), 1);
    EXPECT_EQ(CountValueFiles(), 1u);

    {
        Ptr<IMAPISession> other = Logon();
        IUnknown* opened = nullptr;
        ULONG type = 0;
        ASSERT_EQ(other->OpenEntry(id->Value.bin.cb, reinterpret_cast<LPENTRYID>(id->Value.bin.lpb), &IID_IMessage, 0,
                                   &type, &opened),
                  S_OK);
        Ptr<IMessage> reopened(As<IMessage>(opened));
        ASSERT_EQ(reopened->OpenAttach(number, nullptr, 0, &rawAttach), S_OK);
        Ptr<IAttach> back(rawAttach);
        Ptr<IStream> stream = OpenData(back.get(), false);
        STATSTG stat{};
        ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
        EXPECT_EQ(stat.cbSize.QuadPart, data.size());
        EXPECT_TRUE(ReadAll(stream.get()) == data);
        // Too large to be handed over as a value: it is read as a stream.
        LPSPropValue value = nullptr;
        EXPECT_EQ(HrGetOneProp(back.get(), PR_ATTACH_DATA_BIN, &value), MAPI_E_NOT_ENOUGH_MEMORY);
        // The value returned by the refused HrGetOneProp is handed back to MAPIFreeBuffer.
        MAPIFreeBuffer(value);
    }

    const std::filesystem::path exported = prefix_.path() / "large.msg";
    std::string error;
    // The export takes the raw entry id bytes. The .msg file must carry the whole value, patch
    // included, in its one attachment.
    ASSERT_EQ(ovmapi::ExportMessage(std::vector<BYTE>(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb), exported,
                                    error),
              S_OK)
        << error;
    ov::msgfile::Message file;
    ASSERT_TRUE(ov::msgfile::ReadMsgFile(exported, file).ok());
    ASSERT_EQ(file.attachments.size(), 1u);
    const ov::msgfile::Property* bytes = ov::msgfile::FindProperty(file.attachments[0].properties, 0x37010102);
    ASSERT_NE(bytes, nullptr);
    const auto& content = std::get<ov::msgfile::Bytes>(bytes->value);
    EXPECT_TRUE(std::string(content.begin(), content.end()) == data);

    // Deleting the message must remove both the large_values row and its file.
    ENTRYLIST list{1, &id->Value.bin};
    ASSERT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    EXPECT_EQ(CountRows("large_values"), 0);
    EXPECT_EQ(CountValueFiles(), 0u);
}

// A large value never passes through the database: neither the database
// nor its write-ahead log grows with it (each byte written once, not to the
// log and again to the database), and it reads back whole.
TEST_F(StoreTest, StreamedLargeValueStaysOutOfTheDatabase) {
    // 24 chunks of 1 MiB, each filled with one letter ('A' + n % 26), so the read back checks both
    // content and chunk order.
    const std::size_t chunk = 1024 * 1024;
    const std::size_t chunks = 24;
    std::string piece(chunk, '\0');
    const std::filesystem::path database = ovmapi::ProfileDatabasePath();
    // The database size plus its "-wal" log when one exists; ec is set when there is no log, and
    // the log then counts as 0.
    auto databaseBytes = [&database] {
        std::error_code ec;
        std::uintmax_t log = std::filesystem::file_size(database.string() + "-wal", ec);
        return std::filesystem::file_size(database) + (ec ? 0 : log);
    };

    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    IMessage* raw = nullptr;
    ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
    Ptr<IMessage> message(raw);
    ULONG number = 0;
    IAttach* rawAttach = nullptr;
    ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &rawAttach), S_OK);
    Ptr<IAttach> attach(rawAttach);
    Ptr<IStream> stream = OpenData(attach.get(), true);
    const auto sizeBefore = databaseBytes();
    for (std::size_t n = 0; n < chunks; ++n) {
        std::fill(piece.begin(), piece.end(), static_cast<char>('A' + n % 26));
        ASSERT_EQ(stream->Write(piece.data(), static_cast<ULONG>(piece.size()), nullptr), S_OK);
    }
    ASSERT_EQ(stream->Commit(0), S_OK);
    stream.reset();
    SPropValue method = Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
    ASSERT_EQ(attach->SetProps(1, &method, nullptr), S_OK);
    ASSERT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // Growth must stay under one chunk, while 24 chunks were written, so the value never went
    // through the database.
    EXPECT_LT(databaseBytes(), sizeBefore + chunk) << "the value went through the database";

    // The attachment is still open after its KEEP_OPEN_READWRITE save and is read back through a
    // new stream.
    Ptr<IStream> back = OpenData(attach.get(), false);
    for (std::size_t n = 0; n < chunks; ++n) {
        ULONG read = 0;
        ASSERT_EQ(back->Read(piece.data(), static_cast<ULONG>(piece.size()), &read), S_OK);
        ASSERT_EQ(read, chunk);
        ASSERT_EQ(piece.find_first_not_of(static_cast<char>('A' + n % 26)), std::string::npos) << "chunk " << n;
    }
}

// A large value written for a message that is thrown away unsaved, or a
// stream released without its commit, leaves nothing in the store, row or
// file.
TEST_F(StoreTest, LargeValuesOfUnsavedWorkAreDropped) {
    // 3 MiB of 'x'. The first round releases the stream without Commit. The second commits and
    // saves the attachment, but never saves the message.
    const std::string data(3 * 1024 * 1024, 'x');
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    for (bool commit : {false, true}) {
        IMessage* raw = nullptr;
        ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
        Ptr<IMessage> message(raw);
        ULONG number = 0;
        IAttach* rawAttach = nullptr;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &rawAttach), S_OK);
        Ptr<IAttach> attach(rawAttach);
        Ptr<IStream> stream = OpenData(attach.get(), true);
        ASSERT_EQ(stream->Write(data.data(), static_cast<ULONG>(data.size()), nullptr), S_OK);
        // The row already exists after the write, before any commit or save, so the cleanup below
        // is what removes it.
        EXPECT_EQ(CountRows("large_values"), 1) << commit;
        if (commit) {
            ASSERT_EQ(stream->Commit(0), S_OK);
            ASSERT_EQ(attach->SaveChanges(0), S_OK);
        }
        // Stream, attachment and message are released in that order. After that, neither row nor
        // file may remain, in either round.
        stream.reset();
        attach.reset();
        message.reset();
        EXPECT_EQ(CountRows("large_values"), 0) << commit;
        EXPECT_EQ(CountValueFiles(), 0u) << commit;
    }
}

}  // namespace
}  // namespace mapitest
