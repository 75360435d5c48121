// The address book: one-off identifiers, containers, mail users, nested
// lists, name resolution, recipient preparation and vCard import.
#include <sqlite3.h>

#include <cstring>

#include "mapi_fixture.h"
#include "ovmapi/provider.h"

namespace mapitest {
namespace {

// Three persons and two groups. Ann has a work voice number and a work fax, so the fax becomes her
// address. Bob and Bobby share the display name "Bob Stone". Team lists Ann and Inner, and Inner
// lists Bob and Team, which would close a loop. The parser has no handler for the VERSION lines.
const char* const kContacts = R"(BEGIN:VCARD
VERSION:3.0
UID:ann
FN:Ann Lee
N:Lee;Ann;;;
ORG:Acme Corp;Sales
TEL;TYPE=WORK,VOICE:+1 555 1000
TEL;TYPE=WORK,FAX:+1 555 1234
END:VCARD
BEGIN:VCARD
VERSION:3.0
UID:bob
FN:Bob Stone
N:Stone;Bob;;;
TEL;TYPE=FAX:+49 30 123
END:VCARD
BEGIN:VCARD
VERSION:3.0
UID:bobby
FN:Bob Stone
N:Stone;Bobby;;;
TEL;TYPE=FAX:+49 30 999
END:VCARD
BEGIN:VCARD
VERSION:4.0
UID:team
KIND:group
FN:Team
MEMBER:urn:uuid:ann
MEMBER:urn:uuid:inner
END:VCARD
BEGIN:VCARD
VERSION:4.0
UID:inner
KIND:group
FN:Inner
MEMBER:urn:uuid:bob
MEMBER:urn:uuid:team
END:VCARD
)";

// Each test gets an address book, opened without dialogs from the fixture's session.
class AddressBookTest : public MapiTest {
protected:
    void SetUp() override {
        MapiTest::SetUp();
        IAddrBook* raw = nullptr;
        ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &raw), S_OK);
        book_.reset(raw);
    }
    void TearDown() override {
        // The book is released before the base teardown runs, so it does not outlive the fixture's
        // session.
        book_.reset();
        MapiTest::TearDown();
    }
    // A one-entry address list asking for a name, as the submit control
    // forms it: its entry id turned into an error value.
    LPADRLIST NameList(const char* name) {
        void* block = nullptr;
        EXPECT_EQ(MAPIAllocateBuffer(CbNewADRLIST(1), &block), S_OK);
        auto* list = static_cast<ADRLIST*>(block);
        list->cEntries = 1;
        list->aEntries[0].ulReserved1 = 0;
        list->aEntries[0].cValues = 3;
        EXPECT_EQ(MAPIAllocateBuffer(3 * sizeof(SPropValue), reinterpret_cast<void**>(&list->aEntries[0].rgPropVals)), S_OK);
        LPSPropValue values = list->aEntries[0].rgPropVals;
        void* text = nullptr;
        // The name is allocated with MAPIAllocateMore onto the value block, so FreePadrlist
        // releases it together with the values.
        EXPECT_EQ(MAPIAllocateMore(static_cast<ULONG>(std::strlen(name) + 1), values, &text), S_OK);
        std::strcpy(static_cast<char*>(text), name);
        values[0] = String8(PR_DISPLAY_NAME_A, static_cast<char*>(text));
        values[1] = Long(PR_RECIPIENT_TYPE, MAPI_TO);
        // An entry id typed PT_ERROR with MAPI_E_NOT_FOUND marks the entry as not yet resolved.
        values[2].ulPropTag = CHANGE_PROP_TYPE(PR_ENTRYID, PT_ERROR);
        values[2].Value.err = MAPI_E_NOT_FOUND;
        return list;
    }
    // Returns "<missing>" when the tag is absent. It reads the value as PT_STRING8 text, so it
    // only suits string tags.
    std::string Value(const ADRENTRY& entry, ULONG tag) {
        LPSPropValue value = PpropFindProp(entry.rgPropVals, entry.cValues, tag);
        return value ? value->Value.lpszA : "<missing>";
    }

    Ptr<IAddrBook> book_;
};

TEST_F(AddressBookTest, OneOffIdsHaveThePublishedLayout) {
    ULONG cb = 0;
    LPENTRYID id = nullptr;
    ASSERT_EQ(book_->CreateOneOff(const_cast<LPSTR>("Ann"), const_cast<LPSTR>("FAX"), const_cast<LPSTR>("Ann@+15551234"),
                                  0, &cb, &id),
              S_OK);
    Buffer<ENTRYID> ansi(id);
    // Four zero bytes, sixteen identifying bytes and four more bytes, then display name, address
    // type and address, each ending in a NUL. That gives 24 + 4 + 4 + 14 = 46 bytes.
    const BYTE expectedAnsi[] = {0,    0,    0,    0,    0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19, 0x9D, 0x6E,
                                 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02, 0,    0,    0,    0,    'A',  'n',  'n',  0,
                                 'F',  'A',  'X',  0,    'A',  'n',  'n',  '@',  '+',  '1',  '5',  '5',  '5',  '1',
                                 '2',  '3',  '4',  0};
    ASSERT_EQ(cb, sizeof expectedAnsi);
    EXPECT_EQ(std::memcmp(id, expectedAnsi, cb), 0);

    // Unicode strings with no rich text: flags word 0x8001, UTF-16LE texts.
    LPENTRYID wide = nullptr;
    ASSERT_EQ(book_->CreateOneOff(reinterpret_cast<LPSTR>(const_cast<char16_t*>(u"Ann")),
                                  reinterpret_cast<LPSTR>(const_cast<char16_t*>(u"FAX")),
                                  reinterpret_cast<LPSTR>(const_cast<char16_t*>(u"Ann@+15551234")),
                                  MAPI_UNICODE | MAPI_SEND_NO_RICH_INFO, &cb, &wide),
              S_OK);
    Buffer<ENTRYID> heldWide(wide);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(wide);
    // A 24-byte header plus three UTF-16 texts with terminators: "Ann" is 4 units, "FAX" 4 and
    // "Ann@+15551234" 14. At two bytes per unit the texts take 44 bytes.
    ASSERT_EQ(cb, 24u + 2 * (4 + 4 + 14));
    // The flags word is stored low byte first. The display name starts at byte 24, with a zero
    // high byte after 'A'.
    EXPECT_EQ(bytes[22], 0x01);
    EXPECT_EQ(bytes[23], 0x80);
    EXPECT_EQ(bytes[24], 'A');
    EXPECT_EQ(bytes[25], 0);
    // Opening a one-off gives a mail user with its three texts.
    ULONG type = 0;
    IUnknown* opened = nullptr;
    ASSERT_EQ(book_->OpenEntry(cb, wide, nullptr, MAPI_BEST_ACCESS, &type, &opened), S_OK);
    Ptr<IMailUser> user(As<IMailUser>(opened));
    EXPECT_EQ(type, MAPI_MAILUSER);
    EXPECT_EQ(GetString(user.get(), PR_EMAIL_ADDRESS_A), "Ann@+15551234");
    // Both forms name the same recipient.
    ULONG same = FALSE;
    // The ANSI and Unicode ids of the same texts compare as one recipient.
    ASSERT_EQ(book_->CompareEntryIDs(sizeof expectedAnsi, ansi.get(), cb, wide, 0, &same), S_OK);
    EXPECT_TRUE(same);
    // A one-off without display name and address type is refused.
    EXPECT_EQ(book_->CreateOneOff(nullptr, nullptr, const_cast<LPSTR>("x"), 0, &cb, &wide), MAPI_E_INVALID_PARAMETER);
}

TEST_F(AddressBookTest, ImportedContactsResolveByName) {
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText(kContacts, "", summary), S_OK);
    // Ann, Bob and Bobby become mail users, and Team and Inner become lists.
    EXPECT_EQ(summary.mailUsers, 3u);
    EXPECT_EQ(summary.distributionLists, 2u);
    // Inner names Team, which names Inner: that membership is refused.
    ASSERT_EQ(summary.warnings.size(), 1u);
    EXPECT_NE(summary.warnings[0].find("contain itself"), std::string::npos);

    struct Case {
        const char* name;
        HRESULT result;
        const char* address;
    };
    // Resolved persons show their fax number, because the importer stores it in preference to
    // e-mail. The list case expects an empty address. The bracketed type:address form resolves
    // without any book entry.
    const Case cases[] = {
        {"Ann Lee", S_OK, "+1 555 1234"},
        {"ann lee", S_OK, "+1 555 1234"},   // letter case aside
        {"Ann", S_OK, "+1 555 1234"},       // the only name that begins so
        {"inn", S_OK, ""},                  // a list, by the beginning of its name
        {"+49 30 123", S_OK, "+49 30 123"}, // by address
        {"Bob Stone", MAPI_E_AMBIGUOUS_RECIP, nullptr},
        {"bob", MAPI_E_AMBIGUOUS_RECIP, nullptr},  // two names begin so
        {"Ann Lee ", MAPI_E_NOT_FOUND, nullptr},   // longer than the name
        {"Carol", MAPI_E_NOT_FOUND, nullptr},
        {"[FAX:+33 1 2345]", S_OK, "+33 1 2345"},
    };
    for (const Case& c : cases) {
        LPADRLIST list = NameList(c.name);
        // ResolveName rewrites the list in place, so each case builds and frees its own list.
        EXPECT_EQ(book_->ResolveName(0, 0, nullptr, list), c.result) << c.name;
        if (c.result == S_OK) {
            EXPECT_EQ(Value(list->aEntries[0], PR_EMAIL_ADDRESS_A), c.address) << c.name;
            LPSPropValue id = PpropFindProp(list->aEntries[0].rgPropVals, list->aEntries[0].cValues, PR_ENTRYID);
            ASSERT_NE(id, nullptr) << c.name;
            // What was asked besides the name is kept.
            LPSPropValue type = PpropFindProp(list->aEntries[0].rgPropVals, list->aEntries[0].cValues, PR_RECIPIENT_TYPE);
            ASSERT_NE(type, nullptr);
            EXPECT_EQ(type->Value.l, static_cast<LONG>(MAPI_TO));
        }
        FreePadrlist(list);
    }
}

// Resolves a one-entry list and frees it: the address it resolved to, or
// the failure as text.
std::string Failed(HRESULT hr) { return "error " + std::to_string(static_cast<long>(hr)); }

std::string ResolvedAddress(IAddrBook* book, LPADRLIST list) {
    HRESULT hr = book->ResolveName(0, 0, nullptr, list);
    // A failure is reported as "error " plus the HRESULT as a signed decimal, so a mismatch shows
    // which code came back. The list is freed either way, so callers may pass NameList(...)
    // directly.
    std::string result = Failed(hr);
    if (hr == S_OK) {
        LPSPropValue value = PpropFindProp(list->aEntries[0].rgPropVals, list->aEntries[0].cValues, PR_EMAIL_ADDRESS_A);
        result = value ? value->Value.lpszA : "<missing>";
    }
    FreePadrlist(list);
    return result;
}

// A card imported again under its UID with another name and number is found
// by the new ones only.
TEST_F(AddressBookTest, ReimportedContactIsFoundByItsNewName) {
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText(kContacts, "", summary), S_OK);
    // Same UID, same default container: the importer updates the entry it finds by UID and object
    // type instead of adding a second one. That is why the old name and fax no longer resolve.
    // Each import resets summary.
    ASSERT_EQ(ovmapi::ImportVCardText("BEGIN:VCARD\nVERSION:3.0\nUID:ann\nFN:Anna Berg\n"
                                      "TEL;TYPE=FAX:+1 555 7777\nEND:VCARD\n",
                                      "", summary),
              S_OK);
    EXPECT_EQ(ResolvedAddress(book_.get(), NameList("Anna Berg")), "+1 555 7777");
    EXPECT_EQ(ResolvedAddress(book_.get(), NameList("+1 555 7777")), "+1 555 7777");
    EXPECT_EQ(ResolvedAddress(book_.get(), NameList("Ann Lee")), Failed(MAPI_E_NOT_FOUND));
    EXPECT_EQ(ResolvedAddress(book_.get(), NameList("+1 555 1234")), Failed(MAPI_E_NOT_FOUND));
}

// A profile written before entries kept their names in columns of their own
// gets them at the next logon, filled from the stored properties.
TEST_F(AddressBookTest, OlderProfileIsResolvedAfterTheNextLogon) {
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText(kContacts, "", summary), S_OK);
    book_.reset();
    // Opens the profile database directly and removes the name and email columns and their
    // indexes, so it looks like a profile written before those columns existed.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(ovmapi::ProfileDatabasePath().c_str(), &db), SQLITE_OK);
    // Waits up to ten seconds for locks held by other connections to the same file.
    sqlite3_busy_timeout(db, 10000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db,
                           "DROP INDEX ab_entries_by_name; DROP INDEX ab_entries_by_email; DROP INDEX ab_entries_by_uid;"
                           "ALTER TABLE ab_entries DROP COLUMN display_name; ALTER TABLE ab_entries DROP COLUMN email;",
                           nullptr, nullptr, &error),
              SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);

    IMAPISession* raw = nullptr;
    // A fresh logon is the step this test expects to rebuild the columns from the stored
    // properties.
    ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, MAPI_EXTENDED | MAPI_USE_DEFAULT, &raw), S_OK);
    Ptr<IMAPISession> session(raw);
    IAddrBook* rawBook = nullptr;
    ASSERT_EQ(session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &rawBook), S_OK);
    Ptr<IAddrBook> book(rawBook);
    EXPECT_EQ(ResolvedAddress(book.get(), NameList("ann lee")), "+1 555 1234");
    EXPECT_EQ(ResolvedAddress(book.get(), NameList("+49 30 999")), "+49 30 999");
    // Bob Stone is still there twice, so the rebuilt columns must keep the name ambiguous.
    EXPECT_EQ(ResolvedAddress(book.get(), NameList("Bob")), Failed(MAPI_E_AMBIGUOUS_RECIP));
    // New entries are found by name too.
    ASSERT_EQ(ovmapi::ImportVCardText("BEGIN:VCARD\nVERSION:3.0\nUID:cy\nFN:Cy Wong\nTEL;TYPE=FAX:+1 2\nEND:VCARD\n",
                                      "", summary),
              S_OK);
    // An entry written after the rebuild resolves by the beginning of its name.
    EXPECT_EQ(ResolvedAddress(book.get(), NameList("cy")), "+1 2");
    session->Logoff(0, 0, 0);
}

TEST_F(AddressBookTest, PrepareRecipsPutsTheAskedColumnsFirst) {
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText(kContacts, "", summary), S_OK);
    LPADRLIST list = NameList("Ann Lee");
    ASSERT_EQ(book_->ResolveName(0, 0, nullptr, list), S_OK);
    // The asked columns come first, in this order. Ann has no home fax, so that position holds a
    // PT_ERROR value.
    SizedSPropTagArray(4, columns) = {4, {PR_COMPANY_NAME_A, PR_DEPARTMENT_NAME_A, PR_SURNAME_A, PR_HOME_FAX_NUMBER_A}};
    ASSERT_EQ(book_->PrepareRecips(0, reinterpret_cast<LPSPropTagArray>(&columns), list), S_OK);
    const ADRENTRY& entry = list->aEntries[0];
    ASSERT_GE(entry.cValues, 4u);
    EXPECT_STREQ(entry.rgPropVals[0].Value.lpszA, "Acme Corp");
    EXPECT_STREQ(entry.rgPropVals[1].Value.lpszA, "Sales");
    EXPECT_STREQ(entry.rgPropVals[2].Value.lpszA, "Lee");
    EXPECT_EQ(entry.rgPropVals[3].ulPropTag, CHANGE_PROP_TYPE(PR_HOME_FAX_NUMBER_A, PT_ERROR));
    // Columns that were not asked for, such as the recipient type, are kept after them.
    EXPECT_NE(PpropFindProp(entry.rgPropVals, entry.cValues, PR_RECIPIENT_TYPE), nullptr);
    FreePadrlist(list);
}

TEST_F(AddressBookTest, ContainersListsAndNesting) {
    ASSERT_EQ(ovmapi::CreateAddressBookContainer("Branch", "Contacts"), S_OK);
    ovmapi::ImportSummary summary;
    // All five cards go into Branch rather than the default Contacts container.
    ASSERT_EQ(ovmapi::ImportVCardText(kContacts, "Branch", summary), S_OK);

    ULONG type = 0;
    IUnknown* opened = nullptr;
    ASSERT_EQ(book_->OpenEntry(0, nullptr, &IID_IABContainer, MAPI_BEST_ACCESS, &type, &opened), S_OK);
    Ptr<IABContainer> root(As<IABContainer>(opened));
    IMAPITable* raw = nullptr;
    ASSERT_EQ(root->GetHierarchyTable(CONVENIENT_DEPTH, &raw), S_OK);
    Ptr<IMAPITable> hierarchy(raw);
    SizedSPropTagArray(3, columns) = {3, {PR_DISPLAY_NAME_A, PR_ENTRYID, PR_DEPTH}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(HrQueryAllRows(hierarchy.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows), S_OK);
    Rows containers(rows);
    // Two containers, with Branch in the second row at depth 2.
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_STREQ(rows->aRow[1].lpProps[0].Value.lpszA, "Branch");
    EXPECT_EQ(rows->aRow[1].lpProps[2].Value.l, 2);
    const SBinary& branchId = rows->aRow[1].lpProps[1].Value.bin;
    ASSERT_EQ(root->OpenEntry(branchId.cb, reinterpret_cast<LPENTRYID>(branchId.lpb), nullptr, MAPI_BEST_ACCESS, &type, &opened),
              S_OK);
    EXPECT_EQ(type, MAPI_ABCONT);
    Ptr<IABContainer> branch(As<IABContainer>(opened));

    ASSERT_EQ(branch->GetContentsTable(0, &raw), S_OK);
    Ptr<IMAPITable> contents(raw);
    SizedSPropTagArray(3, entryColumns) = {3, {PR_DISPLAY_NAME_A, PR_ENTRYID, PR_OBJECT_TYPE}};
    ASSERT_EQ(HrQueryAllRows(contents.get(), reinterpret_cast<LPSPropTagArray>(&entryColumns), nullptr, nullptr, 0, &rows), S_OK);
    Rows entries(rows);
    // Three mail users and two lists.
    ASSERT_EQ(rows->cRows, 5u);
    // Team holds Ann and the list Inner, which holds Bob.
    const SRow* team = nullptr;
    for (ULONG n = 0; n < rows->cRows; ++n)
        if (std::string(rows->aRow[n].lpProps[0].Value.lpszA) == "Team") team = &rows->aRow[n];
    ASSERT_NE(team, nullptr);
    EXPECT_EQ(team->lpProps[2].Value.l, static_cast<LONG>(MAPI_DISTLIST));
    const SBinary& teamId = team->lpProps[1].Value.bin;
    ASSERT_EQ(book_->OpenEntry(teamId.cb, reinterpret_cast<LPENTRYID>(teamId.lpb), nullptr, MAPI_BEST_ACCESS, &type, &opened),
              S_OK);
    EXPECT_EQ(type, MAPI_DISTLIST);
    Ptr<IDistList> list(As<IDistList>(opened));
    ASSERT_EQ(list->GetContentsTable(0, &raw), S_OK);
    Ptr<IMAPITable> members(raw);
    ASSERT_EQ(HrQueryAllRows(members.get(), reinterpret_cast<LPSPropTagArray>(&entryColumns), nullptr, nullptr, 0, &rows), S_OK);
    Rows memberRows(rows);
    // Team's members come in position order: Ann first, then the list Inner.
    ASSERT_EQ(rows->cRows, 2u);
    EXPECT_STREQ(rows->aRow[0].lpProps[0].Value.lpszA, "Ann Lee");
    EXPECT_EQ(rows->aRow[1].lpProps[2].Value.l, static_cast<LONG>(MAPI_DISTLIST));
    const SBinary& innerId = rows->aRow[1].lpProps[1].Value.bin;
    ASSERT_EQ(list->OpenEntry(innerId.cb, reinterpret_cast<LPENTRYID>(innerId.lpb), nullptr, 0, &type, &opened), S_OK);
    Ptr<IDistList> inner(As<IDistList>(opened));
    ASSERT_EQ(inner->GetContentsTable(0, &raw), S_OK);
    Ptr<IMAPITable> innerMembers(raw);
    ULONG count = 0;
    ASSERT_EQ(innerMembers->GetRowCount(0, &count), S_OK);
    EXPECT_EQ(count, 1u);  // Bob only: the loop back to Team was refused
}

TEST_F(AddressBookTest, GroupMembersLinkWhicheverWayTheUidIsSpelled) {
    struct Case {
        const char* uid;
        const char* member;
    };
    // The four cases write the UID and the member reference with and without the prefix. The
    // fourth writes the prefix in capitals, which Reference strips because it compares a lowered
    // copy.
    const Case cases[] = {
        {"urn:uuid:0f1e2d3c-0001", "urn:uuid:0f1e2d3c-0001"},
        {"0f1e2d3c-0002", "urn:uuid:0f1e2d3c-0002"},
        {"urn:uuid:0f1e2d3c-0003", "0f1e2d3c-0003"},
        {"URN:UUID:0f1e2d3c-0004", "urn:uuid:0f1e2d3c-0004"},
    };
    for (const Case& c : cases) {
        // Each case imports its own text. The group card has no UID, so every import adds a fresh
        // group.
        SCOPED_TRACE(std::string(c.uid) + " / " + c.member);
        const std::string text = std::string("BEGIN:VCARD\r\nVERSION:4.0\r\nUID:") + c.uid +
                                 "\r\nFN:Ann\r\nTEL;TYPE=FAX:1\r\nEND:VCARD\r\n"
                                 "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:G\r\nMEMBER:" +
                                 c.member + "\r\nEND:VCARD\r\n";
        ovmapi::ImportSummary summary;
        ASSERT_EQ(ovmapi::ImportVCardText(text, "", summary), S_OK);
        EXPECT_EQ(summary.mailUsers, 1u);
        EXPECT_EQ(summary.distributionLists, 1u);
        // The message after << is built only when the check fails, so warnings[0] exists whenever
        // it is read.
        EXPECT_TRUE(summary.warnings.empty()) << summary.warnings[0];
    }
}

TEST(VCardParsing, HandlesFoldingEscapesAndOldForms) {
    // A 2.1 card with bare parameters, a folded number, an escaped comma and a quoted-printable
    // soft break, followed by a 3.0 card with only an e-mail address.
    const char* text =
        "BEGIN:VCARD\r\nVERSION:2.1\r\nN:M\xC3\xBCller;J\xC3\xB6rg\r\nORG:Big\\, Small;Dept\r\n"
        "TEL;WORK;FAX:+49\r\n  89 1\r\nNOTE;ENCODING=QUOTED-PRINTABLE:a=3D=\r\nb\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL:nobody@example.org\r\nEND:VCARD\r\n";
    std::vector<ovmapi::ContactCard> cards;
    std::string error;
    ASSERT_TRUE(ovmapi::ParseVCards(text, cards, error)) << error;
    ASSERT_EQ(cards.size(), 1u);  // the second card has no name
    // The card has no FN, so the display name is built from N as given name then surname.
    EXPECT_EQ(cards[0].displayName, "J\xC3\xB6rg M\xC3\xBCller");
    EXPECT_EQ(cards[0].company, "Big, Small");
    EXPECT_EQ(cards[0].department, "Dept");
    // The folded line loses one of its two leading blanks, which keeps the space between "+49" and
    // "89 1".
    EXPECT_EQ(cards[0].fax, "+49 89 1");
    // No line has a colon, so none parses and no BEGIN:VCARD is seen. The parser fails with an
    // error naming vCard.
    EXPECT_FALSE(ovmapi::ParseVCards("just some text", cards, error));
    EXPECT_NE(error.find("vCard"), std::string::npos);
}

}  // namespace
}  // namespace mapitest

namespace mapitest {
namespace {

// The contact items vCard import leaves in the store's Contacts folder: the
// fax numbers in the contact address groups a mail client's contact form and
// its extensions read.
class ContactItemsTest : public MapiTest {
protected:
    // Looks among the direct children of the store's IPM subtree for the folder named "Contacts"
    // and opens it for modification. Returns nullptr when no child has that name.
    Ptr<IMAPIFolder> ContactsFolder() {
        std::vector<BYTE> subtree = StoreProp(store_.get(), PR_IPM_SUBTREE_ENTRYID);
        ULONG type = 0;
        LPUNKNOWN raw = nullptr;
        EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(subtree.size()), reinterpret_cast<LPENTRYID>(subtree.data()),
                                    nullptr, 0, &type, &raw),
                  S_OK);
        Ptr<IMAPIFolder> ipm(As<IMAPIFolder>(raw));
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(ipm->GetHierarchyTable(0, &table), S_OK);
        Ptr<IMAPITable> held(table);
        SizedSPropTagArray(2, columns) = {2, {PR_DISPLAY_NAME_A, PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows), S_OK);
        Rows heldRows(rows);
        for (ULONG i = 0; i < rows->cRows; ++i) {
            if (std::strcmp(rows->aRow[i].lpProps[0].Value.lpszA, "Contacts") != 0) continue;
            const SBinary& id = rows->aRow[i].lpProps[1].Value.bin;
            LPUNKNOWN folder = nullptr;
            EXPECT_EQ(store_->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, MAPI_MODIFY, &type, &folder),
                      S_OK);
            return Ptr<IMAPIFolder>(As<IMAPIFolder>(folder));
        }
        return nullptr;
    }
    // Each contact item's class, display name and groups as
    // "type:address(display)" for Email1, Fax1, Fax2, Fax3 ("-" when absent),
    // and whether each present group's entry id is a one-off of its address.
    std::vector<std::string> Items() {
        std::vector<std::string> items;
        Ptr<IMAPIFolder> folder = ContactsFolder();
        if (!folder) return items;
        LPMAPITABLE table = nullptr;
        EXPECT_EQ(folder->GetContentsTable(0, &table), S_OK);
        Ptr<IMAPITable> held(table);
        SizedSPropTagArray(1, columns) = {1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        EXPECT_EQ(HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows), S_OK);
        Rows heldRows(rows);
        // Email1, Fax1, Fax2 and Fax3 in PSETID_Address, each as display name, address type,
        // address and entry id. This is the same order the importer writes them in.
        const LONG groups[4][4] = {{0x8084, 0x8082, 0x8083, 0x8085},
                                   {0x80B4, 0x80B2, 0x80B3, 0x80B5},
                                   {0x80C4, 0x80C2, 0x80C3, 0x80C5},
                                   {0x80D4, 0x80D2, 0x80D3, 0x80D5}};
        for (ULONG r = 0; r < rows->cRows; ++r) {
            const SBinary& id = rows->aRow[r].lpProps[0].Value.bin;
            ULONG type = 0;
            LPUNKNOWN raw = nullptr;
            EXPECT_EQ(folder->OpenEntry(id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, 0, &type, &raw), S_OK);
            Ptr<IMessage> contact(As<IMessage>(raw));
            GUID set = PSETID_Address;
            MAPINAMEID names[16];
            LPMAPINAMEID pointers[16];
            // n / 4 picks the group and n % 4 its member.
            for (int n = 0; n < 16; ++n) {
                names[n] = MAPINAMEID{&set, MNID_ID, {groups[n / 4][n % 4]}};
                pointers[n] = &names[n];
            }
            LPSPropTagArray ids = nullptr;
            EXPECT_EQ(contact->GetIDsFromNames(16, pointers, 0, &ids), S_OK);
            Buffer<SPropTagArray> heldIds(ids);
            SizedSPropTagArray(18, wanted);
            wanted.cValues = 18;
            wanted.aulPropTag[0] = PR_MESSAGE_CLASS_A;
            wanted.aulPropTag[1] = PR_DISPLAY_NAME_A;
            for (int n = 0; n < 16; ++n)
                wanted.aulPropTag[2 + n] = CHANGE_PROP_TYPE(ids->aulPropTag[n], n % 4 == 3 ? PT_BINARY : PT_STRING8);
            ULONG count = 0;
            LPSPropValue values = nullptr;
            // The result is not checked. Properties the item lacks come back typed PT_ERROR, which
            // the loop below shows as "-".
            contact->GetProps(reinterpret_cast<LPSPropTagArray>(&wanted), 0, &count, &values);
            Buffer<SPropValue> heldValues(values);
            std::string item = std::string(values[0].Value.lpszA) + " " + values[1].Value.lpszA;
            for (int g = 0; g < 4; ++g) {
                const SPropValue* group = &values[2 + 4 * g];
                // A group counts as absent when its address did not come back as a string.
                if (PROP_TYPE(group[2].ulPropTag) != PT_STRING8) {
                    item += " -";
                    continue;
                }
                item += std::string(" ") + group[1].Value.lpszA + ":" + group[2].Value.lpszA + "(" +
                        group[0].Value.lpszA + ")";
                // A one-off id carries the one-off UID at byte offset 4, so the id must be longer
                // than 20 bytes before the 16-byte comparison.
                const bool oneOff = PROP_TYPE(group[3].ulPropTag) == PT_BINARY && group[3].Value.bin.cb > 20 &&
                                    std::memcmp(group[3].Value.bin.lpb + 4, MAPI_ONE_OFF_UID.ab, 16) == 0;
                if (!oneOff) item += "[no one-off id]";
            }
            items.push_back(item);
        }
        return items;
    }
};

TEST_F(ContactItemsTest, FaxNumbersGoToTheFaxGroupsOfAContactItem) {
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText("BEGIN:VCARD\nVERSION:3.0\nUID:ann\nFN:Ann Lee\n"
                                      "TEL;TYPE=FAX:+1 555 0003\nTEL;TYPE=HOME,FAX:+1 555 0002\n"
                                      "TEL;TYPE=WORK,FAX:+1 555 0001\nEMAIL:ann@example.org\nEND:VCARD\n"
                                      "BEGIN:VCARD\nVERSION:3.0\nUID:cy\nFN:Cy Wong\nTEL;TYPE=FAX:+49 30 1\nEND:VCARD\n"
                                      "BEGIN:VCARD\nVERSION:3.0\nUID:dee\nFN:Dee Mail\nEMAIL:dee@example.org\nEND:VCARD\n"
                                      "BEGIN:VCARD\nVERSION:4.0\nUID:team\nKIND:group\nFN:Team\nEND:VCARD\n",
                                      "", summary),
              S_OK);
    // Team is a group, so only the three persons get contact items.
    EXPECT_EQ(summary.contactMessages, 3u);
    // Ann's faxes are given plain, home, work. The work fax lands in Fax1, the home fax in Fax2,
    // and the plain one in the first free of Fax1, Fax3, Fax2, which is Fax3.
    EXPECT_EQ(Items(), (std::vector<std::string>{
                           "IPM.Contact Ann Lee SMTP:ann@example.org(Ann Lee) FAX:+1 555 0001(Ann Lee) "
                           "FAX:+1 555 0002(Ann Lee) FAX:+1 555 0003(Ann Lee)",
                           "IPM.Contact Cy Wong - FAX:+49 30 1(Cy Wong) - -",
                           "IPM.Contact Dee Mail SMTP:dee@example.org(Dee Mail) - - -",
                       }));

    // The same card again replaces its item.
    ASSERT_EQ(ovmapi::ImportVCardText("BEGIN:VCARD\nVERSION:3.0\nUID:cy\nFN:Cy Wong\nTEL;TYPE=HOME,FAX:+49 30 2\n"
                                      "END:VCARD\n",
                                      "", summary),
              S_OK);
    // Found again by its UID property, Cy's item is replaced rather than added. There are still
    // three items, and the home fax now fills Fax2 with Fax1 empty.
    const auto items = Items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1], "IPM.Contact Cy Wong - - FAX:+49 30 2(Cy Wong) -");
}

}  // namespace
}  // namespace mapitest
