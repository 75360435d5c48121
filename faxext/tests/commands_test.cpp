// The commands: New FAX and New FAX To Contact open the fax form on a stamped
// message; Open FAX Report shows a report's text; failures explain
// themselves in message boxes.
#include <gtest/gtest.h>

#include "faxmsg/propset.h"
#include "fixture.h"
#include "internal.h"
#include "ovmapi/mapicode.h"
#include "ovmapi/mapitags.h"

namespace faxtest {
namespace {

// Command ids passed to DoCommand. Viewer installs the commands at 1000 and expects the install to
// report base 1003.
constexpr UINT kNewFax = 1000;
constexpr UINT kContact = 1001;
constexpr UINT kReport = 1002;

class CommandTest : public ExtensionTest {
protected:
    // Fixes the screen model so placement checks have known numbers: a maximized window of 1024 by
    // 740, a caption height of 19, and a work area of 800 by 570.
    void SetUp() override {
        ExtensionTest::SetUp();
        ov::ScreenModel screen;
        screen.maximizedWidth = 1024;
        screen.maximizedHeight = 740;
        screen.captionHeight = 19;
        screen.workArea = RECT{0, 0, 800, 570};
        ov::SetScreenForTesting(screen);
    }
    // Installs the given form class first, unless it is null, and then installs the extension in
    // the viewer context.
    Installed Viewer(const char* formClass = "IPM.Note.OVFAX.SUBMIT") {
        if (formClass != nullptr) {
            EXPECT_EQ(ovmapi::InstallForm(formClass, "Send FAX"), S_OK);
        }
        auto installed = InstallIn(EECONTEXT_VIEWER, 1000);
        EXPECT_EQ(installed.base, 1003u);
        return installed;
    }
    // Returns the last message's recipients as "ADDRTYPE:address (display name)". Values index 0,
    // 1 and 2 follow the requested columns: email address, address type, display name. The result
    // is empty when there is no message or a query fails.
    std::vector<std::string> RecipientAddresses() {
        std::vector<std::string> addresses;
        LPMAPITABLE raw = nullptr;
        if (host_->lastMessage == nullptr || FAILED(host_->lastMessage->GetRecipientTable(0, &raw))) return addresses;
        Ref<IMAPITable> table(raw);
        SizedSPropTagArray(3, columns) = {3, {PR_EMAIL_ADDRESS_A, PR_ADDRTYPE_A, PR_DISPLAY_NAME_A}};
        LPSRowSet rows = nullptr;
        if (FAILED(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&columns), nullptr, nullptr, 0, &rows)))
            return addresses;
        for (ULONG i = 0; i < rows->cRows; ++i) {
            const SPropValue* values = rows->aRow[i].lpProps;
            addresses.push_back(std::string(values[1].Value.lpszA) + ":" + values[0].Value.lpszA + " (" +
                                values[2].Value.lpszA + ")");
        }
        FreeProws(rows);
        return addresses;
    }
};

// ------------------------------------------------------------------ New FAX
TEST_F(CommandTest, NewFaxStampsTheMessageInOneCallAndOpensTheFormBesideTheClient) {
    // New FAX should ask for a message site once with flag 0 and stamp seven properties in a
    // single SetProps call.
    auto installed = Viewer();
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kNewFax), S_OK);
    EXPECT_TRUE(ov::ShownMessageBoxes().empty());
    EXPECT_EQ(host_->newMessageSiteFlags, std::vector<ULONG>{0});
    ASSERT_NE(host_->lastMessage, nullptr);
    ASSERT_EQ(host_->lastMessage->setPropsCalls.size(), 1u);
    const auto& call = host_->lastMessage->setPropsCalls[0];
    ASSERT_EQ(call.tags.size(), 7u);
    const std::vector<ULONG> standard = {PR_MESSAGE_CLASS_A, PR_BODY_A,      PR_SUBJECT_A,
                                         PR_NORMALIZED_SUBJECT_A, PR_SENSITIVITY, PR_IMPORTANCE};
    EXPECT_EQ(std::vector<ULONG>(call.tags.begin(), call.tags.begin() + 6), standard);
    // In order: the form class, a body of one space, an empty subject, an empty normalized
    // subject, sensitivity 0, importance 1, and the named boolean set to false.
    EXPECT_EQ(call.values, (std::vector<std::string>{"IPM.Note.OVFAX.SUBMIT", " ", "", "", "0", "1", "0"}));
    // The seventh is MS_EXCHANGE_01 of the fax property set, as the store maps it.
    ULONG tag = 0;
    ASSERT_EQ(faxmsg::MapFaxProperty(folder_.get(), faxmsg::kMsExchange01, tag), S_OK);
    // The named property's mapped id is expected with its type changed to PT_BOOLEAN.
    EXPECT_EQ(call.tags[6], CHANGE_PROP_TYPE(tag, PT_BOOLEAN));

    const auto forms = ovmapi::ShownForms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].messageClass, "IPM.Note.OVFAX.SUBMIT");
    EXPECT_TRUE(forms[0].newMessage);
    EXPECT_EQ(forms[0].parentWindow, reinterpret_cast<ULONG_PTR>(host_->window));
    // The client window (10,20 1000x700) moved by a caption, at most three
    // quarters of a maximized window (1024x740): 768 by 555.
    ASSERT_TRUE(forms[0].position.has_value());
    // 10 + 19 = 29 and 20 + 19 = 39. The 1000 by 700 size is capped at 1024 × 3/4 = 768 and 740 ×
    // 3/4 = 555.
    EXPECT_EQ(forms[0].position->left, 29);
    EXPECT_EQ(forms[0].position->top, 39);
    EXPECT_EQ(forms[0].position->right - forms[0].position->left, 768);
    EXPECT_EQ(forms[0].position->bottom - forms[0].position->top, 555);
}

TEST_F(CommandTest, TheFormClassFallsBackToTheOlderFormThenTheNote) {
    auto installed = Viewer("IPM.Note.OrvaneNote");
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kNewFax), S_OK);
    ASSERT_EQ(ovmapi::ShownForms().size(), 1u);
    EXPECT_EQ(ovmapi::ShownForms()[0].messageClass, "IPM.Note.OrvaneNote");
    EXPECT_EQ(host_->lastMessage->setPropsCalls.at(0).values[0], "IPM.Note.OrvaneNote");

    // The fax form went away after the commands were installed.
    ASSERT_EQ(ovmapi::RemoveForm("IPM.Note.OrvaneNote"), S_OK);
    // Shown forms are cleared so the next count covers only the second command.
    ovmapi::ClearShownForms();
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kNewFax), S_OK);
    ASSERT_EQ(ovmapi::ShownForms().size(), 1u);
    EXPECT_EQ(ovmapi::ShownForms()[0].messageClass, "IPM.Note");
    EXPECT_EQ(host_->lastMessage->setPropsCalls.at(0).values[0], "IPM.Note");
}

// Only E_INVALIDARG triggers a second request with flag 1. MAPI_E_NO_SUPPORT ends after one
// request with no form and the initializing-message error.
TEST_F(CommandTest, MessageSiteIsAskedAgainWithFlagOneOnlyAfterInvalidArgument) {
    auto installed = Viewer();
    host_->newMessageSiteRefusals = {E_INVALIDARG};
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kNewFax), S_OK);
    EXPECT_EQ(host_->newMessageSiteFlags, (std::vector<ULONG>{0, 1}));
    EXPECT_EQ(ovmapi::ShownForms().size(), 1u);

    host_->newMessageSiteFlags.clear();
    ovmapi::ClearShownForms();
    host_->newMessageSiteRefusals = {MAPI_E_NO_SUPPORT};
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kNewFax), S_OK);
    EXPECT_EQ(host_->newMessageSiteFlags, std::vector<ULONG>{0});
    EXPECT_TRUE(ovmapi::ShownForms().empty());
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"An error took place while initializing the new message."});
}

// When the named-property ids cannot be obtained, the named property is left out, yet stamping and
// opening the form still go ahead.
TEST_F(CommandTest, WithoutTheWholePropertySetOnlySixPropertiesAreStamped) {
    auto installed = Viewer();
    ovmapi::faults::ScopedFault refuse("IMAPIProp::GetIDsFromNames", MAPI_E_NOT_ENOUGH_MEMORY, 1, 0);
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kNewFax), S_OK);
    ASSERT_EQ(host_->lastMessage->setPropsCalls.size(), 1u);
    EXPECT_EQ(host_->lastMessage->setPropsCalls[0].tags.size(), 6u);
    EXPECT_EQ(ovmapi::ShownForms().size(), 1u);
}

TEST_F(CommandTest, FailuresShowTheirMessagesAndOpenNothing) {
    auto installed = Viewer();
    struct Case {
        const char* what;
        const char* fault;  // null: the host refuses
        HRESULT sessionResult;
        HRESULT objectResult;
        std::string firstLine;
        bool formShown;
        // Whether IMAPIForm::ShutdownForm should have been called once; only the DoVerb failure
        // expects it.
        bool formShutDown;
    } cases[] = {
        {"no session", nullptr, MAPI_E_LOGON_FAILED, S_OK,
         "The extension could not obtain a reference to the current Exchange session.", false, false},
        {"no focus object", nullptr, S_OK, MAPI_E_NOT_FOUND,
         "The extension failed to obtain some elementary information from Exchange.", false, false},
        {"no form manager", "MAPIOpenFormMgr", S_OK, S_OK,
         "An error took place while locating and launching the FAX note form.", false, false},
        {"no form for any class", "IMAPIFormMgr::ResolveMessageClass", S_OK, S_OK,
         "While locating and launching the FAX note form.", false, false},
        {"the form cannot be created", "IMAPIFormMgr::CreateForm", S_OK, S_OK,
         "While locating and launching the FAX note form.", false, false},
        {"stamping fails", "IMAPIProp::SetProps", S_OK, S_OK, "While initializing new message", false, false},
        {"the form cannot load", "IPersistMessage::Load", S_OK, S_OK,
         "While locating and launching the FAX note form.", false, false},
        {"the form cannot open", "IMAPIForm::DoVerb", S_OK, S_OK, "While locating and launching the FAX note form.",
         false, true},
        {"InitNew fails silently", "IPersistMessage::InitNew", S_OK, S_OK, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ov::ClearShownMessageBoxes();
        ovmapi::ClearShownForms();
        ovmapi::faults::ClearAll();
        host_->sessionResult = c.sessionResult;
        host_->objectResult = c.objectResult;
        if (c.fault != nullptr) ovmapi::faults::Inject(c.fault, MAPI_E_CALL_FAILED, 1, 0);
        EXPECT_EQ(installed.commands->DoCommand(host_.get(), kNewFax), S_OK);
        // The shutdown count is read before the faults are cleared on the next line.
        const unsigned shutdowns = ovmapi::faults::CallCount("IMAPIForm::ShutdownForm");
        ovmapi::faults::ClearAll();
        EXPECT_EQ(ovmapi::ShownForms().empty(), !c.formShown);
        EXPECT_EQ(shutdowns, c.formShutDown ? 1u : 0u);
        const auto texts = BoxTexts();
        // An empty first line marks a failure that must show no box, as for InitNew.
        if (c.firstLine.empty()) {
            EXPECT_TRUE(texts.empty());
            continue;
        }
        ASSERT_EQ(texts.size(), 1u);
        // Only the start is compared, because MAPI-error boxes append more lines.
        EXPECT_EQ(texts[0].substr(0, c.firstLine.size()), c.firstLine);
        // Multi-line boxes come from ShowMapiError. Their third line must start with the failing
        // component, with no padding and no low-level code, and end with " - [80004005]", which is
        // 13 characters.
        if (texts[0].find("\r\n") != std::string::npos) {
            EXPECT_NE(texts[0].find("\r\nOrvane "), std::string::npos) << texts[0];  // the failing object's component
            EXPECT_EQ(texts[0].substr(texts[0].size() - 13), " - [80004005]") << texts[0];  // MAPI_E_CALL_FAILED
        }
    }
    host_->sessionResult = S_OK;
    host_->objectResult = S_OK;
}

// ------------------------------------------------------- New FAX To Contact
TEST_F(CommandTest, ContactsFaxGroupIsChosenFax2ThenFax3ThenFax1) {
    // Fax2 is preferred, then Fax3, then Fax1. A group without an entry id is passed over, and a
    // contact with no fax group gets string 39 and no form.
    auto installed = Viewer();
    const AddressGroup fax1{"Anna (Fax1)", "FAX", "+49 30 1111", {0xA1}};
    const AddressGroup fax2{"Anna (Fax2)", "FAX", "+49 30 2222", {0xA2}};
    const AddressGroup fax3{"Anna (Fax3)", "ORVANE", "+49 30 3333", {0xA3}};
    const AddressGroup fax2WithoutEntryId{"Anna (Fax2)", "FAX", "+49 30 2222", {}};
    const AddressGroup email{"Anna", "SMTP", "anna@example.org", {0xE1}};
    struct Case {
        const char* what;
        std::vector<std::pair<int, AddressGroup>> groups;
        std::string recipient;  // empty: string 39
    } cases[] = {
        {"Fax1 and Fax3", {{kFax1, fax1}, {kFax3, fax3}}, "ORVANE:+49 30 3333 (Anna (Fax3))"},
        {"Fax2 only", {{kFax2, fax2}}, "FAX:+49 30 2222 (Anna (Fax2))"},
        {"all three", {{kFax1, fax1}, {kFax2, fax2}, {kFax3, fax3}}, "FAX:+49 30 2222 (Anna (Fax2))"},
        {"Fax2 without its entry id", {{kFax2, fax2WithoutEntryId}, {kFax3, fax3}}, "ORVANE:+49 30 3333 (Anna (Fax3))"},
        {"e-mail only", {{kEmailGroup, email}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ov::ClearShownMessageBoxes();
        ovmapi::ClearShownForms();
        Select({SaveContact("IPM.Contact", c.groups)});
        ASSERT_EQ(installed.commands->DoCommand(host_.get(), kContact), S_OK);
        if (c.recipient.empty()) {
            EXPECT_TRUE(ovmapi::ShownForms().empty());
            EXPECT_EQ(BoxTexts(), std::vector<std::string>{"The contact selected has no fax number configured. "
                                                           "Please edit the contact and retry."});
            continue;
        }
        EXPECT_TRUE(ov::ShownMessageBoxes().empty());
        ASSERT_EQ(ovmapi::ShownForms().size(), 1u);
        EXPECT_EQ(RecipientAddresses(), std::vector<std::string>{c.recipient});
    }
    // Two items, a note, or no selection: nothing, silently.
    ov::ClearShownMessageBoxes();
    ovmapi::ClearShownForms();
    // Selections that are not one contact must open nothing and show no box.
    for (const auto& selection : {std::vector<std::vector<BYTE>>{}, {SaveSimpleMessage(folder_.get(), "note")}}) {
        Select(selection);
        EXPECT_EQ(installed.commands->DoCommand(host_.get(), kContact), S_OK);
    }
    EXPECT_TRUE(ovmapi::ShownForms().empty());
    EXPECT_TRUE(ov::ShownMessageBoxes().empty());
}

// Imports two vCards, the first with a work fax and the second with only an e-mail address. The
// test then points folder_ and a new host at Contacts before installing.
TEST_F(CommandTest, ContactImportedFromAVCardGetsTheFormAddressedToItsFax) {
    ovmapi::ImportSummary summary;
    ASSERT_EQ(ovmapi::ImportVCardText("BEGIN:VCARD\nVERSION:3.0\nUID:anna\nFN:Anna Berg\nN:Berg;Anna;;;\n"
                                      "ORG:Berg AG;Sales\nTEL;TYPE=WORK,FAX:+49 30 5555\nEND:VCARD\n"
                                      "BEGIN:VCARD\nVERSION:3.0\nUID:dee\nFN:Dee Mail\nEMAIL:dee@example.org\n"
                                      "END:VCARD\n",
                                      "", summary),
              S_OK);
    folder_ = FolderNamed("Contacts");
    ASSERT_TRUE(folder_);
    host_ = std::make_unique<TestHost>(session_.get(), store_.get(), folder_.get());
    auto installed = Viewer();
    const auto items = ItemsOf(folder_.get());
    ASSERT_EQ(items.size(), 2u);

    Select({items[0]});
    // A selection change followed by InitMenu should leave the contact command enabled for a
    // contact that has a fax.
    installed.events->OnSelectionChange(host_.get());
    installed.commands->InitMenu(host_.get());
    EXPECT_EQ(GetMenuState(host_->menuBar, kContact, MF_BYCOMMAND), MF_ENABLED);
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kContact), S_OK);
    ASSERT_EQ(ovmapi::ShownForms().size(), 1u);
    EXPECT_EQ(RecipientAddresses(), std::vector<std::string>{"FAX:+49 30 5555 (Anna Berg)"});

    Select({items[1]});  // a contact with an e-mail address only
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kContact), S_OK);
    // The form count is still 1 from the earlier command, because shown forms were not cleared; no
    // new form opened.
    EXPECT_EQ(ovmapi::ShownForms().size(), 1u);
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{"The contact selected has no fax number configured. "
                                                   "Please edit the contact and retry."});
}

// Each call appends one entry to the same list, so three calls give three entries. A null or empty
// department or company leaves its tag out, while the five mandatory tags, given and surname, and
// the last raw tag are present in every case.
TEST(FaxRecipient, RowHoldsTheMandatoryFiveThenTheGivenOptionalOnesInOrder) {
    struct Case {
        const char* department;
        const char* company;
        std::vector<ULONG> tags;
    } cases[] = {
        {"Sales", "Berg AG",
         {PR_EMAIL_ADDRESS_A, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_A, PR_ENTRYID, PR_ADDRTYPE_A, PR_GIVEN_NAME_A,
          PR_SURNAME_A, PROP_TAG(PT_STRING8, 0x3A18), PR_COMPANY_NAME_A, PROP_TAG(PT_STRING8, 0x3A08)}},
        {nullptr, "Berg AG",
         {PR_EMAIL_ADDRESS_A, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_A, PR_ENTRYID, PR_ADDRTYPE_A, PR_GIVEN_NAME_A,
          PR_SURNAME_A, PR_COMPANY_NAME_A, PROP_TAG(PT_STRING8, 0x3A08)}},
        {"", "",
         {PR_EMAIL_ADDRESS_A, PR_RECIPIENT_TYPE, PR_DISPLAY_NAME_A, PR_ENTRYID, PR_ADDRTYPE_A, PR_GIVEN_NAME_A,
          PR_SURNAME_A, PROP_TAG(PT_STRING8, 0x3A08)}},
    };
    LPADRLIST list = nullptr;
    BYTE bytes[] = {1, 2, 3};
    const SBinary entryId{3, bytes};
    for (const auto& c : cases) {
        ASSERT_EQ(faxext::BuildFaxRecipient("Anna", "FAX", "+49 30 1111", entryId, "Anna", "Berg", c.department,
                                            c.company, "+49 30 1234", MAPI_TO, &list),
                  S_OK);
    }
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->cEntries, 3u);
    for (ULONG i = 0; i < 3; ++i) {
        const ADRENTRY& entry = list->aEntries[i];
        std::vector<ULONG> tags;
        for (ULONG n = 0; n < entry.cValues; ++n) tags.push_back(entry.rgPropVals[n].ulPropTag);
        EXPECT_EQ(tags, cases[i].tags) << i;
        // Index 0 holds the fax number as the address, index 1 the recipient type, and index 3 the
        // three entry-id bytes.
        EXPECT_STREQ(entry.rgPropVals[0].Value.lpszA, "+49 30 1111");
        EXPECT_EQ(entry.rgPropVals[1].Value.l, static_cast<LONG>(MAPI_TO));
        ASSERT_EQ(entry.rgPropVals[3].Value.bin.cb, 3u);
        EXPECT_EQ(entry.rgPropVals[3].Value.bin.lpb[2], 3);
    }
    FreePadrlist(list);
}

// ------------------------------------------------------------ error box
TEST(MapiErrorBox, ThirdLineFollowsWhatTheErrorRecordHolds) {
    // Traces MapiErrorText's four third-line forms. 50 - 4 = 46 spaces pad "MAPI". An empty
    // context and a null record fall back to both default strings, with E_FAIL printed as
    // 80004005.
    char mapi[] = "MAPI";
    char text[] = "The object was not found.";
    struct Case {
        char* component;
        ULONG lowLevel;
        char* errorText;
        std::string expected;
    } cases[] = {
        {mapi, 0, text, "While initializing new message\r\nThe object was not found.\r\nMAPI - [8004010F]"},
        {mapi, 5, text,
         "While initializing new message\r\nThe object was not found.\r\n" + std::string(46, ' ') +
             "MAPI - 5 - [8004010F]"},
        {nullptr, 5, nullptr,
         "While initializing new message\r\n(No further information on the error is available.)\r\n5 - [8004010F]"},
        {nullptr, 0, nullptr,
         "While initializing new message\r\n(No further information on the error is available.)\r\n[8004010F]"},
    };
    for (const auto& c : cases) {
        MAPIERROR error{0, c.errorText, c.component, c.lowLevel, 0};
        EXPECT_EQ(faxext::MapiErrorText("While initializing new message", &error, static_cast<HRESULT>(0x8004010F)),
                  c.expected);
    }
    EXPECT_EQ(faxext::MapiErrorText("", nullptr, E_FAIL),
              "(Unknown error.)\r\n(No further information on the error is available.)\r\n[80004005]");
}

// Resets the presenter so the scripted answers do not carry into other tests.
class MapiErrorHelp : public ovtest::PrefixTest {
protected:
    void TearDown() override { ov::SetMessageBoxPresenter(nullptr); }
};

TEST_F(MapiErrorHelp, ComponentWithAHelpFileGetsAHelpButtonThatOpensItsContext) {
    WritePrivateProfileStringA("Help File Mappings", "MAPI", "C:\\help\\mapi.hlp", "mapisvc.inf");
    // The answers are IDHELP and then IDOK for the first box, since Help leaves it open, then one
    // IDOK each for the next two boxes.
    ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter({IDHELP, IDOK, IDOK, IDOK}));
    ov::ClearShownMessageBoxes();
    ov::ClearWinHelpCalls();
    // Builds a getLastError that allocates a MAPIERROR naming the given component and help
    // context.
    auto answer = [](const char* component, ULONG context) {
        return [component, context](HRESULT, LPMAPIERROR* out) -> HRESULT {
            void* room = nullptr;
            MAPIAllocateBuffer(sizeof(MAPIERROR), &room);
            auto* error = static_cast<LPMAPIERROR>(room);
            *error = MAPIERROR{0, nullptr, const_cast<char*>(component), 0, context};
            *out = error;
            return S_OK;
        };
    };
    // Five calls in this order. A mapped component with context 77 gets a Help button. An unmapped
    // component and a zero context each get a plain box. A user cancel and S_FALSE show nothing.
    faxext::ShowMapiError(faxext::Owner{}, answer("MAPI", 77), MAPI_E_NOT_FOUND, faxext::kStrLaunchingContext);
    faxext::ShowMapiError(faxext::Owner{}, answer("Other", 77), MAPI_E_NOT_FOUND, faxext::kStrLaunchingContext);
    faxext::ShowMapiError(faxext::Owner{}, answer("MAPI", 0), MAPI_E_NOT_FOUND, faxext::kStrLaunchingContext);
    faxext::ShowMapiError(faxext::Owner{}, answer("MAPI", 77), MAPI_E_USER_CANCEL, faxext::kStrLaunchingContext);
    faxext::ShowMapiError(faxext::Owner{}, answer("MAPI", 77), S_FALSE, faxext::kStrLaunchingContext);

    const auto boxes = ov::ShownMessageBoxes();
    ASSERT_EQ(boxes.size(), 4u);  // Help, then OK on the first; one box each for the next two
    EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND | MB_HELP);
    EXPECT_EQ(boxes[0].contextHelpId, 77u);
    EXPECT_EQ(boxes[0].language, ov::kLangEnglish);
    EXPECT_EQ(boxes[2].style, MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND);
    EXPECT_EQ(boxes[3].style, MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND);
    const auto help = ov::WinHelpCalls();
    ASSERT_EQ(help.size(), 1u);
    EXPECT_EQ(help[0].file, "C:\\help\\mapi.hlp");
    EXPECT_EQ(help[0].command, HELP_CONTEXT);
    EXPECT_EQ(help[0].data, 77u);
}

// ------------------------------------------------------------- report viewer
TEST(ReportPlacement, CentredOnTheWorkAreaWithTheLeftAndTopEdgesWinning) {
    // Expected points: 400 - 150 = 250 and 285 - 160 = 125. For height 600 in 30..600, 315 - 300 =
    // 15 becomes 30. For width 900, -50 becomes 0, and 300 - 100 = 200. For 301 in 100..800, 450 -
    // 150 = 300 and 300 - 150 = 150.
    struct Case {
        RECT workArea;
        LONG width, height;
        LONG left, top;
    } cases[] = {
        {{0, 0, 800, 570}, 300, 320, 250, 125},
        {{0, 30, 800, 600}, 300, 600, 250, 30},   // taller than the area: the top edge wins
        {{0, 0, 800, 600}, 900, 200, 0, 200},     // wider: the left edge wins
        {{100, 0, 800, 600}, 301, 301, 300, 150},  // halves rounded toward zero
    };
    for (const auto& c : cases) {
        const POINT at = faxext::CentreOnWorkArea(RECT{5, 5, 5 + c.width, 5 + c.height}, c.workArea);
        EXPECT_EQ(at.x, c.left);
        EXPECT_EQ(at.y, c.top);
    }
    // A 500 by 400 rectangle moved down and right by the caption height of 19 stays under the 768
    // by 555 caps, so its size is kept.
    const RECT form = faxext::FormRectangle(RECT{0, 0, 500, 400}, 19, 1024, 740);
    EXPECT_EQ(form.left, 19);
    EXPECT_EQ(form.right, 519);  // small enough: kept
    EXPECT_EQ(form.bottom, 419);
}

// The English report dialog is resource 110. OK returns 1, so the owner is invalidated once with
// erase. Escape returns 0 and adds no repaint.
TEST_F(CommandTest, ReportDialogShowsTheBodyCentredAndOkRepaintsTheClient) {
    auto installed = Viewer();
    const auto report = SaveReport("IPM.Document.Kestrin_Status", "Fax to +49 30 5555\r\n3 pages sent.");
    Select({report});
    ov::SetDialogPresenter(ov::MakeScriptedDialogPresenter({ov::DialogAnswer{IDOK, {}}, ov::DialogAnswer{IDCANCEL, {}}}));
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kReport), S_OK);
    const auto dialogs = ov::ShownDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    const auto& dialog = dialogs[0];
    EXPECT_EQ(dialog.resourceId, 110u);
    EXPECT_EQ(dialog.title, "Orvane Report");
    EXPECT_EQ(dialog.owner, host_->window);
    ASSERT_EQ(dialog.controls.size(), 2u);
    EXPECT_EQ(dialog.controls[0].id, 1018);
    EXPECT_EQ(dialog.controls[0].text, "Fax to +49 30 5555\r\n3 pages sent.");
    EXPECT_EQ(dialog.controls[1].id, IDOK);
    EXPECT_EQ(dialog.controls[1].text, "OK");
    // 178 by 175 dialog units are 267 by 284 pixels, 273 by 309 with frame
    // and caption; centred on 0,0-800,570.
    EXPECT_EQ(dialog.rect.right - dialog.rect.left, 273);
    EXPECT_EQ(dialog.rect.bottom - dialog.rect.top, 309);
    // 400 - 136 = 264 and 285 - 154 = 131.
    EXPECT_EQ(dialog.rect.left, 400 - 273 / 2);
    EXPECT_EQ(dialog.rect.top, 285 - 309 / 2);
    // Button-face colours for the dialog and the read-only text.
    EXPECT_NE(dialog.brush, nullptr);
    EXPECT_EQ(dialog.backgroundColor, GetSysColor(COLOR_BTNFACE));
    EXPECT_EQ(dialog.controls[0].brush, dialog.brush);
    // The brush must be gone once WM_DESTROY has run.
    EXPECT_FALSE(ov::GdiObjectExists(dialog.brush));  // deleted with the dialog
    auto afterOk = ov::DescribeWindow(host_->window);
    EXPECT_EQ(afterOk->invalidations, 1);
    EXPECT_TRUE(afterOk->lastInvalidationErased);

    // Escape closes it without a repaint.
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kReport), S_OK);
    EXPECT_EQ(ov::ShownDialogs().size(), 2u);
    EXPECT_EQ(ov::DescribeWindow(host_->window)->invalidations, 1);

    // A selection that is not one fax report shows nothing.
    Select({SaveSimpleMessage(folder_.get(), "note")});
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kReport), S_OK);
    Select({report, report});
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kReport), S_OK);
    // A note and a two-item selection both return before any dialog opens, so the count stays at
    // 2.
    EXPECT_EQ(ov::ShownDialogs().size(), 2u);
    EXPECT_TRUE(ov::ShownMessageBoxes().empty());
}

// A report without a body still opens the dialog, and its text field stays empty.
TEST_F(CommandTest, ReportWithoutABodyOpensWithAnEmptyText) {
    auto installed = Viewer();
    Select({SaveReport("IPM.Document", nullptr)});
    ASSERT_EQ(installed.commands->DoCommand(host_.get(), kReport), S_OK);
    ASSERT_EQ(ov::ShownDialogs().size(), 1u);
    EXPECT_EQ(ov::ShownDialogs()[0].controls.at(0).text, "");
}

// Loads the library with the given language, opens a report, and checks the dialog resource and
// title chosen for that language.
class ReportLanguageTest : public CommandTest {
protected:
    void Check(const char* language, unsigned resource, const char* title) {
        LoadLibrary(language);
        auto installed = Viewer();
        Select({SaveReport("IPM.Document.Kestrin_Report", "Bericht")});
        ASSERT_EQ(installed.commands->DoCommand(host_.get(), kReport), S_OK);
        ASSERT_EQ(ov::ShownDialogs().size(), 1u);
        EXPECT_EQ(ov::ShownDialogs()[0].resourceId, resource);
        EXPECT_EQ(ov::ShownDialogs()[0].title, title);
    }
};

TEST_F(ReportLanguageTest, GermanUsesDialog113) { Check("German", 113, "Orvane Bericht"); }
// French has its own resource, but its title stays in English.
TEST_F(ReportLanguageTest, FrenchUsesDialog112) { Check("French", 112, "Orvane Report"); }

}  // namespace
}  // namespace faxtest
