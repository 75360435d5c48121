// The submit control's members against the real store: SendFax over
// imported contacts, containers and nested lists; the records byte for
// byte; the five buffers and the overflow question; Installing and
// SignalInstallEnd; Resend into the pickup directory, read back with the
// independent .msg readers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <sqlite3.h>

#include "fax_readers.h"
#include "mapi_fixture.h"
#include "ovexcsub/submit.h"
#include "ovplatform/platform.h"

namespace {

using namespace mapitest;
using ovexcsub::FormatRecord;
using ovexcsub::RecipientFields;
using ovexcsub::SubmitControl;

std::string HexOf(const std::vector<BYTE>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Each field is written as its length, a semicolon and its text, and the record ends with one more
// semicolon. The fields appear in this order: fax address, display name, a fixed "1;0" in each
// case below, the remaining five fields in their given order, then three empty "0;" fields.
TEST(RecordTest, FieldsAreLengthPrefixedAndClosedBySemicolon) {
    struct Case {
        RecipientFields fields;
        std::string expected;
    } cases[] = {
        // The 48-character record of a seven-character fax address.
        {{"5551234", "Ann Lee", "Ann", "Lee", "", "Acme", ""},
         "7;55512347;Ann Lee1;03;Ann3;Lee0;4;Acme0;0;0;0;;"},
        {{}, "0;0;1;00;0;0;0;0;0;0;0;;"},
        {{"+49 30 123", "Bob", "", "Stone", "Sales", "", "+49 30 1"},
         "10;+49 30 1233;Bob1;00;5;Stone5;Sales0;8;+49 30 10;0;0;;"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRecord(c.fields), c.expected);
    }
    // Trace of the first record: "7;5551234" (9) + "7;Ann Lee" (9) + "1;0" (3) + "3;Ann" (5) +
    // "3;Lee" (5) + "0;" (2) + "4;Acme" (6) + "0;" (2) + three "0;" (6) + closing ";" (1) = 48.
    EXPECT_EQ(FormatRecord(cases[0].fields).size(), 48u);
}

// DecodeEntryId reads pairs of hexadecimal digits in either letter case, and an empty text gives
// no bytes. An unpaired last character is dropped only when it is itself a digit, so "ABC" gives
// one byte while "ABx" fails. Any other character, a space or a sign included, makes the whole
// text invalid.
TEST(EntryIdTextTest, DecodesTwoDigitsPerByte) {
    struct Case {
        const char* text;
        std::optional<std::vector<BYTE>> bytes;
    } cases[] = {
        {"00FFa0", std::vector<BYTE>{0x00, 0xFF, 0xA0}},
        {"aBcD", std::vector<BYTE>{0xAB, 0xCD}},
        {"ABC", std::vector<BYTE>{0xAB}},  // odd final digit ignored
        {"", std::vector<BYTE>{}},
        {"0G", std::nullopt},
        {"ABx", std::nullopt},
        {"12 4", std::nullopt},
        {"-1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ovexcsub::DecodeEntryId(c.text), c.bytes) << c.text;
    }
}

// Fixture for the buffer limits. TearDown clears whatever message-box presenter a test installed,
// so scripted answers do not carry over.
class FillingTest : public ovtest::PrefixTest {
protected:
    void TearDown() override { ov::SetMessageBoxPresenter(nullptr); }
    // A record of exactly length characters.
    static RecipientFields OfLength(std::size_t length) {
        RecipientFields fields;
        // An all-empty record is 24 characters: ten "0;" fields, "1;0" and the closing ";". It is
        // kept only for the failure message.
        const std::size_t base = FormatRecord(fields).size();  // all fields empty
        // A fax address of n characters adds n plus the digits of n beyond "0".
        for (std::size_t n = 0; n < length; ++n) {
            fields.faxAddress.assign(n, 'x');
            // For 2000 the loop stops at n = 1973, since 24 + 1973 + 3 extra digits of "1973" =
            // 2000; 2001 needs n = 1974. Lengths skipped by the jump at n = 10 cannot be built: 34
            // is one, since n = 9 gives 33 and n = 10 gives 35. Such a length ends in ADD_FAILURE.
            if (FormatRecord(fields).size() == length) return fields;
        }
        ADD_FAILURE() << "no record of length " << length << " (base " << base << ")";
        return fields;
    }
};

// A 2000-character record is stored. One of 2001 is refused with no message box, and the buffer is
// left as it was. The 8000 left after 2000 shows that a buffer takes 10,000 characters.
TEST_F(FillingTest, RecordLengthLimitIsTwoThousand) {
    SubmitControl control;
    EXPECT_TRUE(control.AppendRecord(OfLength(2000)));
    EXPECT_EQ(control.FaxInfo(1)->size(), 2000u);
    EXPECT_EQ(control.RemainingCapacity(1), 8000);
    EXPECT_FALSE(control.AppendRecord(OfLength(2001)));
    EXPECT_EQ(control.FaxInfo(1)->size(), 2000u);
    EXPECT_TRUE(ov::ShownMessageBoxes().empty());
}

// Runs once per answer to the overflow question, each time with a fresh control and a presenter
// scripted to give that single answer.
TEST_F(FillingTest, FillsBuffersInOrderThenAsks) {
    for (int answer : {IDOK, IDCANCEL}) {
        ov::ClearShownMessageBoxes();
        ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter({answer}));
        SubmitControl control;
        // 1,500-character records: six fit in a buffer (9,000), the seventh
        // goes on to the next one.
        const RecipientFields record = OfLength(1500);
        // 30 records of 1500 are six per buffer across five buffers, so every buffer ends at 9000
        // with 1000 free. The ASSERT stops the run if any of these appends is refused.
        for (int i = 0; i < 30; ++i) ASSERT_TRUE(control.AppendRecord(record)) << i;
        for (int k = 1; k <= 5; ++k) {
            EXPECT_EQ(control.FaxInfo(k)->size(), 9000u);
            EXPECT_EQ(control.RemainingCapacity(k), 1000);
        }
        // A short record still fits in the first buffer's rest.
        ASSERT_TRUE(control.AppendRecord(OfLength(1000)));
        // A record exactly as long as the free space is accepted, leaving 0.
        EXPECT_EQ(control.RemainingCapacity(1), 0);
        EXPECT_TRUE(ov::ShownMessageBoxes().empty());

        // Now no buffer has 1500 characters free, so the control asks once, and the answer decides
        // the return value.
        const bool sent = control.AppendRecord(record);
        auto boxes = ov::ShownMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text,
                  "To many recipients to resolve.\nPress OK to send anyway.\n"
                  "Press cancel to edit recipient list.");
        EXPECT_EQ(boxes[0].caption, "Orvane");
        EXPECT_EQ(boxes[0].style, MB_OKCANCEL | MB_ICONWARNING);
        if (answer == IDOK) {
            // With IDOK the append succeeds, the overflow flag is set and all five buffers are
            // dropped. Later records are accepted without being stored or asked about again.
            EXPECT_TRUE(sent);
            EXPECT_TRUE(control.Overflowed());
            for (int k = 1; k <= 5; ++k) EXPECT_FALSE(control.FaxInfo(k)) << k;
            // Nothing more is stored, nothing more is asked.
            EXPECT_TRUE(control.AppendRecord(OfLength(100)));
            EXPECT_FALSE(control.FaxInfo(1));
            EXPECT_EQ(ov::ShownMessageBoxes().size(), 1u);
        } else {
            // With IDCANCEL the append fails, the flag stays clear and the records already stored
            // remain.
            EXPECT_FALSE(sent);
            EXPECT_FALSE(control.Overflowed());
            EXPECT_EQ(control.FaxInfo(2)->size(), 9000u);
        }
    }
}

// Four cards go into "Contacts". Ann has a work fax, a voice number and an organisation of company
// plus unit. Carl has only e-mail, and Dora has a fax. "Team" is a version-4 group whose members
// are Dora, then Carl.
const char* const kBook = R"(BEGIN:VCARD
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
UID:carl
FN:Carl Mail
N:Mail;Carl;;;
EMAIL:carl@example.org
END:VCARD
BEGIN:VCARD
VERSION:3.0
UID:dora
FN:Dora Fax
N:Fax;Dora;;;
TEL;TYPE=FAX:+33 1 22
END:VCARD
BEGIN:VCARD
VERSION:4.0
UID:team
KIND:group
FN:Team
MEMBER:urn:uuid:dora
MEMBER:urn:uuid:carl
END:VCARD
)";

// One fax contact, imported into the second container.
const char* const kPartners = R"(BEGIN:VCARD
VERSION:3.0
UID:eve
FN:Eve Partner
N:Partner;Eve;;;
ORG:Globex
TEL;TYPE=FAX:+44 20 7
END:VCARD
)";

class SendFaxTest : public MapiTest {
protected:
    // The containers are created before the Partners import names one. "Partners" has "Contacts"
    // as parent, while "Nested" and "Many" have an empty parent and get cards only in the tests
    // that use them. Then the book and the outbox are opened, and a new unsaved message is created
    // there.
    void SetUp() override {
        MapiTest::SetUp();
        ov::ClearShownMessageBoxes();
        ovmapi::ImportSummary summary;
        ASSERT_EQ(ovmapi::ImportVCardText(kBook, "Contacts", summary), S_OK);
        // A second container, below the first (found at convenient depth).
        ASSERT_EQ(ovmapi::CreateAddressBookContainer("Partners", "Contacts", nullptr), S_OK);
        ASSERT_EQ(ovmapi::CreateAddressBookContainer("Nested", "", nullptr), S_OK);
        ASSERT_EQ(ovmapi::CreateAddressBookContainer("Many", "", nullptr), S_OK);
        ASSERT_EQ(ovmapi::ImportVCardText(kPartners, "Partners", summary), S_OK);
        IAddrBook* raw = nullptr;
        ASSERT_EQ(session_->OpenAddressBook(0, nullptr, 0, &raw), S_OK);
        book_.reset(raw);
        outbox_ = OpenFolder(store_.get(), PR_IPM_OUTBOX_ENTRYID);
        IMessage* message = nullptr;
        ASSERT_EQ(outbox_->CreateMessage(nullptr, 0, &message), S_OK);
        message_.reset(message);
    }
    // Releases the message, folder and book in reverse order of opening, before the base fixture's
    // teardown runs.
    void TearDown() override {
        message_.reset();
        outbox_.reset();
        book_.reset();
        ov::SetMessageBoxPresenter(nullptr);
        MapiTest::TearDown();
    }
    // Adds a recipient resolved by name in the address book, as the form does.
    void AddByName(const char* name) {
        void* block = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(CbNewADRLIST(1), &block), S_OK);
        auto* list = static_cast<ADRLIST*>(block);
        list->cEntries = 1;
        list->aEntries[0].ulReserved1 = 0;
        list->aEntries[0].cValues = 2;
        ASSERT_EQ(MAPIAllocateBuffer(2 * sizeof(SPropValue),
                                     reinterpret_cast<void**>(&list->aEntries[0].rgPropVals)),
                  S_OK);
        // The name is allocated with MAPIAllocateMore against the property array, so it is freed
        // with that block. ResolveName replaces the row's properties with the resolved entry's,
        // and FreePadrlist frees the rows and the list.
        void* text = nullptr;
        ASSERT_EQ(MAPIAllocateMore(static_cast<ULONG>(std::strlen(name) + 1),
                                   list->aEntries[0].rgPropVals, &text),
                  S_OK);
        std::strcpy(static_cast<char*>(text), name);
        list->aEntries[0].rgPropVals[0] = String8(PR_DISPLAY_NAME_A, static_cast<char*>(text));
        list->aEntries[0].rgPropVals[1] = Long(PR_RECIPIENT_TYPE, MAPI_TO);
        // A name the book cannot resolve fails this ASSERT, which returns from the helper. The
        // failure message shows the name.
        ASSERT_EQ(book_->ResolveName(0, 0, nullptr, list), S_OK) << name;
        EXPECT_EQ(message_->ModifyRecipients(MODRECIP_ADD, list), S_OK);
        FreePadrlist(list);
    }
    // Saves with KEEP_OPEN_READWRITE, which keeps the message open for writing. Returns its
    // PR_ENTRYID as hexadecimal text, the form SendFax and Resend take here. held frees the
    // property value on return.
    std::string SavedId() {
        EXPECT_EQ(message_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        LPSPropValue id = nullptr;
        EXPECT_EQ(HrGetOneProp(message_.get(), PR_ENTRYID, &id), S_OK);
        Buffer<SPropValue> held(id);
        return HexOf(BinaryOf(*id));
    }

    Ptr<IAddrBook> book_;
    Ptr<IMAPIFolder> outbox_;
    Ptr<IMessage> message_;
};

// Records follow recipient order. Carl is skipped both at top level and inside Team. "Lower" is
// skipped because its type "fax" does not match "FAX" in that letter case. The ORVANE one-off is
// kept with only its address and display name.
TEST_F(SendFaxTest, CollectsFaxRecipientsFromContainersAndLists) {
    AddByName("Ann Lee");      // FAX contact with company and telephone
    AddByName("Carl Mail");    // SMTP: not a fax recipient
    AddByName("Team");         // list: Dora (FAX) and Carl (SMTP)
    AddByName("Eve Partner");  // a second container
    AddRecipient(message_.get(), book_.get(), "Lower", "fax", "+1 999");  // not "FAX"
    AddRecipient(message_.get(), book_.get(), "Gone", "ORVANE", "+1 000");  // nothing known
    const std::string id = SavedId();

    SubmitControl control;
    ASSERT_EQ(control.SendFax(id), 1);
    // Ann's record shows the mapping: the second ORG part "Sales" becomes the department, "Acme
    // Corp" the company, and the voice number "+1 555 1000" the telephone field.
    EXPECT_EQ(*control.FaxInfo(1),
              "11;+1 555 12347;Ann Lee1;03;Ann3;Lee5;Sales9;Acme Corp11;+1 555 10000;0;0;;"
              "8;+33 1 228;Dora Fax1;04;Dora3;Fax0;0;0;0;0;0;;"
              "8;+44 20 711;Eve Partner1;03;Eve7;Partner0;6;Globex0;0;0;0;;"
              // The one-off opens through a container, with nothing to add.
              "6;+1 0004;Gone1;00;0;0;0;0;0;0;0;;");
    // The four records fit in the first buffer, so the other four buffers stay absent.
    for (int k = 2; k <= 5; ++k) EXPECT_FALSE(control.FaxInfo(k));
    EXPECT_TRUE(ov::ShownMessageBoxes().empty());

    // A second call appends to what the first one left.
    const std::string first = *control.FaxInfo(1);
    ASSERT_EQ(control.SendFax(id), 1);
    EXPECT_EQ(*control.FaxInfo(1), first + first);
}

// A one-off FAX recipient is recorded from its own address and display name, with the other fields
// empty.
TEST_F(SendFaxTest, OneOffFaxRecipientIsRecordedWithItsOwnFields) {
    AddRecipient(message_.get(), book_.get(), "Zed", "FAX", "+7 1");
    const std::string id = SavedId();
    SubmitControl control;
    ASSERT_EQ(control.SendFax(id), 1);
    EXPECT_EQ(control.FaxInfo(1), "4;+7 13;Zed1;00;0;0;0;0;0;0;0;;");
}

// With no recipients SendFax still returns 1, and the buffers stay absent (null) rather than
// becoming empty strings.
TEST_F(SendFaxTest, MessageWithoutRecipientsLeavesBuffersAsTheyWere) {
    const std::string id = SavedId();
    SubmitControl control;
    EXPECT_EQ(control.SendFax(id), 1);
    for (int k = 1; k <= 5; ++k) EXPECT_FALSE(control.FaxInfo(k));
}

TEST_F(SendFaxTest, BadIdentifiers) {
    const std::string id = SavedId();
    std::string unknown = id;
    // Changes only the last hexadecimal digit, so the text still decodes to the same length but
    // names no message.
    unknown[unknown.size() - 1] = unknown.back() == '0' ? '1' : '0';
    // Texts that fail to decode return 0 with no box. Texts that decode but are rejected by the
    // store return 0 and show one "MAPI error" box. Those are: empty, a single byte, an unknown
    // identifier, and one that is one byte short.
    struct Case {
        std::string text;
        bool showsMapiError;
    } cases[] = {
        {"XYZ", false},
        {id.substr(0, 4) + "G" + id.substr(5), false},
        {"", true},
        {"00", true},
        {unknown, true},
        {id.substr(0, id.size() - 2), true},
    };
    for (const auto& c : cases) {
        ov::ClearShownMessageBoxes();
        SubmitControl control;
        EXPECT_EQ(control.SendFax(c.text), 0) << c.text;
        auto boxes = ov::ShownMessageBoxes();
        ASSERT_EQ(boxes.size(), c.showsMapiError ? 1u : 0u) << c.text;
        if (c.showsMapiError) {
            EXPECT_EQ(boxes[0].text.rfind("MAPI error: 0x", 0), 0u) << boxes[0].text;
            // The error code is printed as exactly eight hexadecimal digits after the prefix.
            EXPECT_EQ(boxes[0].text.size(), std::strlen("MAPI error: 0x") + 8);
            EXPECT_EQ(boxes[0].caption, "Orvane");
        }
        // Resend also returns 0 for each of these texts.
        EXPECT_EQ(control.Resend(c.text), 0) << c.text;
    }
}

// Lists nested twelve deep, each with one fax member: the members of the
// eleventh and twelfth lists are not visited.
TEST_F(SendFaxTest, ListsNestedDeeperThanTenAreNotVisited) {
    // Level i holds member i and, below twelve, level i + 1. Member i is therefore reached only
    // through i nested lists.
    std::string cards;
    for (int i = 1; i <= 12; ++i) {
        const std::string n = std::to_string(i);
        cards += "BEGIN:VCARD\nVERSION:3.0\nUID:m" + n + "\nFN:Member " + n + "\nN:M" + n +
                 ";Given" + n + ";;;\nTEL;TYPE=FAX:+1 " + n + "\nEND:VCARD\n";
        cards += "BEGIN:VCARD\nVERSION:4.0\nUID:l" + n + "\nKIND:group\nFN:Level " + n +
                 "\nMEMBER:urn:uuid:m" + n + "\n";
        if (i < 12) cards += "MEMBER:urn:uuid:l" + std::to_string(i + 1) + "\n";
        cards += "END:VCARD\n";
    }
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText(cards, "Nested", summary), S_OK);
    AddByName("Level 1");
    const std::string id = SavedId();
    SubmitControl control;
    ASSERT_EQ(control.SendFax(id), 1);
    const std::string records = *control.FaxInfo(1);
    for (int i = 1; i <= 12; ++i) {
        const std::string given = "Given" + std::to_string(i);
        const bool expected = i <= 10;
        // Looks for the given-name field followed by the surname field. For i = 1 that is
        // "6;Given1" + "2;M1" = "6;Given12;M1"; for i = 10 it is "7;Given103;M10". The length
        // prefix keeps "Given1" from matching inside "Given10".
        EXPECT_EQ(records.find(std::to_string(given.size()) + ";" + given + std::to_string(std::to_string(i).size() + 1) + ";M" + std::to_string(i)) != std::string::npos, expected) << i;
    }
}

// A list that holds itself, as another program may leave one in the book:
// the walk ends after ten levels, having met Dora once on each.
TEST_F(SendFaxTest, ListThatContainsItselfEnds) {
    // Writes straight into the profile database a member row that makes Team a member of itself at
    // position 99. sqlite3_changes confirms the SELECT matched exactly one entry.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((ov::MapiDirectory() / "profile.db").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db,
                           "INSERT INTO ab_members(list_id, position, member_id) "
                           "SELECT id, 99, id FROM ab_entries WHERE uid = 'team' AND object_type = 8",
                           nullptr, nullptr, &error),
              SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);

    AddByName("Team");
    const std::string id = SavedId();
    SubmitControl control;
    ASSERT_EQ(control.SendFax(id), 1);
    const std::string dora = "8;+33 1 228;Dora Fax1;04;Dora3;Fax0;0;0;0;0;0;;";
    std::string expected;
    // Each of the ten visited levels adds Dora once, and Carl is skipped at every level.
    for (int level = 0; level < 10; ++level) expected += dora;
    EXPECT_EQ(control.FaxInfo(1), expected);
}

TEST_F(SendFaxTest, ManyRecipientsOverflowAndTheUserDecides) {
    std::string cards;
    // Each contact carries a 150-character organisation. For numbers 100 to 299 a record is 8 + 13
    // + 3 + 10 + 13 + 2 + 154 + 2 + 6 + 1 = 212 characters, so the whole list needs over 60,000,
    // more than five 10,000-character buffers hold.
    for (int i = 0; i < 300; ++i) {
        const std::string n = std::to_string(i);
        cards += "BEGIN:VCARD\nVERSION:3.0\nUID:p" + n + "\nFN:Person " + n + "\nN:Surname" + n +
                 ";Given" + n + ";;;\nORG:" + std::string(150, 'C') + "\nTEL;TYPE=FAX:+1 " + n +
                 "\nEND:VCARD\n";
    }
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText(cards, "Many", summary), S_OK);
    for (int i = 0; i < 300; ++i) AddByName(("Person " + std::to_string(i)).c_str());
    const std::string id = SavedId();
    // Each answer gets a fresh control. The question is asked once for the whole walk, not once
    // per record.
    for (int answer : {IDOK, IDCANCEL}) {
        ov::ClearShownMessageBoxes();
        ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter({answer}));
        SubmitControl control;
        // IDOK sends anyway, returning 1 with every buffer dropped; IDCANCEL returns 0 and leaves
        // all five buffers filled.
        EXPECT_EQ(control.SendFax(id), answer == IDOK ? 1 : 0);
        ASSERT_EQ(ov::ShownMessageBoxes().size(), 1u);
        if (answer == IDOK) {
            for (int k = 1; k <= 5; ++k) EXPECT_FALSE(control.FaxInfo(k));
        } else {
            for (int k = 1; k <= 5; ++k) EXPECT_TRUE(control.FaxInfo(k)) << k;
        }
    }
}

TEST(HandshakeTest, InstallingAndReadyFiles) {
    ovtest::TempPrefix prefix;
    SubmitControl control;
    // Installing reports -1 while the named mutex "ovnetinstalling" exists (here it is held by
    // this very process) and 0 otherwise.
    EXPECT_EQ(control.Installing(), 0);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "ovnetinstalling");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(control.Installing(), -1);
    CloseHandle(mutex);
    EXPECT_EQ(control.Installing(), 0);

    // No handshake directory: nothing is created.
    EXPECT_EQ(control.SignalInstallEnd(2), 0);
    // The handshake directory C:\dadadiri.whb, as mapped under the prefix's drive_c.
    const auto directory = prefix.path() / "drive_c" / "dadadiri.whb";
    EXPECT_FALSE(std::filesystem::exists(directory));

    // The installer makes it in lower case and looks for "ready.2".
    std::filesystem::create_directories(directory);
    // -1 reports that the file was written, and it is created empty.
    EXPECT_EQ(control.SignalInstallEnd(2), -1);
    EXPECT_TRUE(std::filesystem::exists(directory / "ready.2"));
    EXPECT_EQ(std::filesystem::file_size(directory / "ready.2"), 0u);
    std::ofstream(directory / "ready.2") << "stale";
    // Content written in between is truncated to zero by the next signal.
    EXPECT_EQ(control.SignalInstallEnd(2), -1);
    EXPECT_EQ(std::filesystem::file_size(directory / "ready.2"), 0u);
    // An existing file is truncated under its own spelling.
    std::ofstream(directory / "READY.1") << "x";
    EXPECT_EQ(control.SignalInstallEnd(1), -1);
    EXPECT_EQ(std::filesystem::file_size(directory / "READY.1"), 0u);
    EXPECT_FALSE(std::filesystem::exists(directory / "ready.1"));
    EXPECT_EQ(control.SignalInstallEnd(-1), -1);
    // The number is written as an unsigned 32-bit value, so -1 names ready.4294967295.
    EXPECT_TRUE(std::filesystem::exists(directory / "ready.4294967295"));
}

class ResendTest : public SendFaxTest {
protected:
    // Finds or, with MAPI_CREATE, creates the string-named property in PS_PUBLIC_STRINGS. The
    // value is then written as an 8-bit string under the returned identifier, with its type set to
    // PT_STRING8.
    void SetNamed(IMAPIProp* object, const char* name, const char* value) {
        std::u16string wide = ov::AnsiToUtf16(name);
        GUID set = PS_PUBLIC_STRINGS;
        MAPINAMEID id{};
        id.lpguid = &set;
        id.ulKind = MNID_STRING;
        id.Kind.lpwstrName = wide.data();
        LPMAPINAMEID ids[1] = {&id};
        LPSPropTagArray tags = nullptr;
        ASSERT_EQ(object->GetIDsFromNames(1, ids, MAPI_CREATE, &tags), S_OK);
        Buffer<SPropTagArray> held(tags);
        SPropValue v = String8(CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_STRING8), value);
        ASSERT_EQ(HrSetOneProp(object, &v), S_OK);
    }
};

TEST_F(ResendTest, ResendsToTheOriginalFaxNumberIntoThePickupDirectory) {
    // 3000 bytes of 0x01 and one byte of every value from 0 to 255 check that attachment content
    // passes through unchanged.
    const std::string first(3000, '\x01');
    std::string second;
    for (int i = 0; i < 256; ++i) second += static_cast<char>(i);
    SPropValue subject = String8(PR_SUBJECT_A, "Quarterly report");
    ASSERT_EQ(HrSetOneProp(message_.get(), &subject), S_OK);
    SetNamed(message_.get(), "OriginalFax", "+49 30 5550");
    SetNamed(message_.get(), "BillCode", "4711");
    AddAttachment(message_.get(), "first.bin", first);
    AddAttachment(message_.get(), "second.bin", second);
    const std::string id = SavedId();
    // Later counts are compared with this one, so only the file Resend writes is checked.
    const auto before = readback::PickupFiles().size();

    SubmitControl control;
    // -1 reports the message was written, and exactly one new file appears in the pickup
    // directory.
    ASSERT_EQ(control.Resend(id), -1);
    auto files = readback::PickupFiles();
    ASSERT_EQ(files.size(), before + 1);
    // The file count is checked before the skip, so only the content checks depend on the external
    // readers.
    if (!readback::ReadersInstalled()) {
        GTEST_SKIP() << "node or the npm readers missing (scripts/deps.sh installs them)";
    }
    auto msg = readback::ReadFaxMsg(files.back());
    EXPECT_EQ(msg["subject"], "Quarterly report");
    EXPECT_EQ(msg["messageClass"], "IPM.Note");
    ASSERT_EQ(msg["recipients"].size(), 1u);
    // The single recipient is built from OriginalFax: it serves as both name and address, with
    // address type FAX.
    EXPECT_EQ(msg["recipients"][0]["name"], "+49 30 5550");
    EXPECT_EQ(msg["recipients"][0]["email"], "+49 30 5550");
    EXPECT_EQ(msg["recipients"][0]["addressType"], "FAX");
    // BillCode is copied across, and the other three named properties get fixed values.
    EXPECT_EQ(msg["named"]["BillCode"], "4711");
    EXPECT_EQ(msg["named"]["TMPLName"], "none");
    EXPECT_EQ(msg["named"]["CVRPageName"], "none");
    EXPECT_EQ(msg["named"]["OrvaneSign"], "Orvane Extended Properties");
    // Attachments keep their order, names and bytes.
    ASSERT_EQ(msg["attachments"].size(), 2u);
    EXPECT_EQ(msg["attachments"][0]["fileNameShort"], "first.bin");
    EXPECT_EQ(msg["attachments"][0]["contentHex"], readback::Hex(first));
    EXPECT_EQ(msg["attachments"][1]["fileNameShort"], "second.bin");
    EXPECT_EQ(msg["attachments"][1]["contentHex"], readback::Hex(second));
}

TEST_F(ResendTest, MissingOriginalFaxOrBillCodeSubmitsNothing) {
    // Each round builds a new message lacking one of the two named properties. Resend returns 0,
    // adds nothing to the outbox and writes no pickup file.
    for (const char* missing : {"OriginalFax", "BillCode"}) {
        IMessage* raw = nullptr;
        ASSERT_EQ(outbox_->CreateMessage(nullptr, 0, &raw), S_OK);
        message_.reset(raw);
        SPropValue subject = String8(PR_SUBJECT_A, "s");
        ASSERT_EQ(HrSetOneProp(message_.get(), &subject), S_OK);
        if (std::strcmp(missing, "OriginalFax") != 0) SetNamed(message_.get(), "OriginalFax", "+1");
        if (std::strcmp(missing, "BillCode") != 0) SetNamed(message_.get(), "BillCode", "1");
        const std::string id = SavedId();
        const ULONG inOutbox = ContentCount(outbox_.get());
        SubmitControl control;
        EXPECT_EQ(control.Resend(id), 0) << missing;
        EXPECT_EQ(ContentCount(outbox_.get()), inOutbox) << missing;
        EXPECT_TRUE(readback::PickupFiles().empty()) << missing;
    }
}

}  // namespace
