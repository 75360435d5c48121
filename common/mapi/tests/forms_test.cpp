// Forms: resolving classes, creating forms, and the host that plays them.
#include "mapi_fixture.h"
#include <fstream>
#include "ovmapi/mapi.h"

namespace mapitest {
namespace {

using ovmapi::FormAction;

class FormTest : public MapiTest {
protected:
    // Uses EXPECT rather than ASSERT, so when the open fails the test keeps running and gets back
    // a Ptr that wraps a null manager.
    Ptr<IMAPIFormMgr> Manager() {
        IMAPIFormMgr* raw = nullptr;
        EXPECT_EQ(MAPIOpenFormMgr(session_.get(), &raw), S_OK);
        return Ptr<IMAPIFormMgr>(raw);
    }
    // The outcome goes out through hr so that tables of cases can check failures as well. On
    // failure the result is an empty string. Otherwise it is the class of the form that was found,
    // which may be an ancestor of the requested class; held releases the info once that class has
    // been read.
    std::string Resolve(IMAPIFormMgr* manager, const char* messageClass, ULONG flags, HRESULT& hr) {
        IMAPIFormInfo* info = nullptr;
        hr = manager->ResolveMessageClass(messageClass, flags, nullptr, &info);
        if (FAILED(hr)) return {};
        Ptr<IMAPIFormInfo> held(info);
        return GetString(info, PR_MESSAGE_CLASS_A);
    }
};

// Exact matching ignores case. Without MAPIFORM_EXACTMATCH the lookup walks up the dotted class.
// For example, "IPM.Note.OVFAX.SUBMIT.Special" drops its last part and reaches the installed form,
// and "IPM.Note.OrvaneNote" falls back to "IPM.Note", which resolves here even though this test
// installs only the fax form.
TEST_F(FormTest, ResolvesExactlyOrUpTheClassHierarchy) {
    ASSERT_EQ(ovmapi::InstallForm("IPM.Note.OVFAX.SUBMIT", "Fax"), S_OK);
    Ptr<IMAPIFormMgr> manager = Manager();
    struct Case {
        const char* messageClass;
        ULONG flags;
        HRESULT result;
        const char* form;
    };
    const Case cases[] = {
        {"IPM.Note.OVFAX.SUBMIT", MAPIFORM_EXACTMATCH, S_OK, "IPM.Note.OVFAX.SUBMIT"},
        {"ipm.note.ovfax.submit", MAPIFORM_EXACTMATCH, S_OK, "IPM.Note.OVFAX.SUBMIT"},
        {"IPM.Note.OrvaneNote", MAPIFORM_EXACTMATCH, MAPI_E_NOT_FOUND, nullptr},
        {"IPM.Note.OVFAX.SUBMIT.Special", 0, S_OK, "IPM.Note.OVFAX.SUBMIT"},
        {"IPM.Note.OrvaneNote", 0, S_OK, "IPM.Note"},
        {"IPM.Note", 0, S_OK, "IPM.Note"},
    };
    for (const Case& c : cases) {
        HRESULT hr = S_OK;
        std::string form = Resolve(manager.get(), c.messageClass, c.flags, hr);
        EXPECT_EQ(hr, c.result) << c.messageClass;
        // A null form marks the not-found case, where Resolve returns an empty string and there is
        // nothing to compare.
        if (c.form != nullptr) {
            EXPECT_EQ(form, c.form) << c.messageClass;
        }
    }
    // Removal is given the class in a different case from the one used at install time, so it
    // matches without regard to case. Once the form is gone, exact resolution fails, and a second
    // removal reports MAPI_E_NOT_FOUND.
    ASSERT_EQ(ovmapi::RemoveForm("IPM.NOTE.OVFAX.SUBMIT"), S_OK);
    HRESULT hr = S_OK;
    Resolve(manager.get(), "IPM.Note.OVFAX.SUBMIT", MAPIFORM_EXACTMATCH, hr);
    EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
    EXPECT_EQ(ovmapi::RemoveForm("IPM.NOTE.OVFAX.SUBMIT"), MAPI_E_NOT_FOUND);
}

// Resolve the class, create the form as IPersistMessage, then query the same object for IMAPIForm.
// The scripted host holds a single Send, which the DoVerb below plays.
TEST_F(FormTest, ALaunchedFormThatSendsSubmitsTheMessage) {
    ASSERT_EQ(ovmapi::InstallForm("IPM.Note.OVFAX.SUBMIT", "Fax"), S_OK);
    ovmapi::SetFormHost(ovmapi::MakeScriptedFormHost({FormAction::Send}));
    Ptr<IMAPIFormMgr> manager = Manager();
    IMAPIFormInfo* rawInfo = nullptr;
    ASSERT_EQ(manager->ResolveMessageClass("IPM.Note.OVFAX.SUBMIT", MAPIFORM_EXACTMATCH, nullptr, &rawInfo), S_OK);
    Ptr<IMAPIFormInfo> info(rawInfo);
    void* rawPersist = nullptr;
    ASSERT_EQ(manager->CreateForm(0, MAPI_DIALOG, info.get(), IID_IPersistMessage, &rawPersist), S_OK);
    Ptr<IPersistMessage> persist(static_cast<IPersistMessage*>(rawPersist));
    void* rawForm = nullptr;
    ASSERT_EQ(persist->QueryInterface(IID_IMAPIForm, &rawForm), S_OK);
    Ptr<IMAPIForm> form(static_cast<IMAPIForm*>(rawForm));

    // The host's part: a new message in the Outbox with its site.
    Ptr<IMAPIFolder> outbox = OpenFolder(store_.get(), PR_IPM_OUTBOX_ENTRYID);
    IMessage* rawMessage = nullptr;
    ASSERT_EQ(outbox->CreateMessage(nullptr, 0, &rawMessage), S_OK);
    Ptr<IMessage> message(rawMessage);
    IMAPIMessageSite* rawSite = nullptr;
    ASSERT_EQ(ovmapi::CreateMessageSite(session_.get(), store_.get(), outbox.get(), message.get(), &rawSite), S_OK);
    Ptr<IMAPIMessageSite> site(rawSite);
    IMAPIViewContext* rawView = nullptr;
    ASSERT_EQ(ovmapi::CreateViewContext(&rawView), S_OK);
    Ptr<IMAPIViewContext> view(rawView);

    // HandsOffMessage makes the form let go of the message so the test can write its class,
    // subject and recipient directly. Load then attaches the message again as unsent.
    ASSERT_EQ(persist->InitNew(site.get(), message.get()), S_OK);
    ASSERT_EQ(persist->HandsOffMessage(), S_OK);
    SPropValue values[] = {String8(PR_MESSAGE_CLASS_A, "IPM.Note.OVFAX.SUBMIT"), String8(PR_SUBJECT_A, "")};
    ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
    IAddrBook* rawBook = nullptr;
    ASSERT_EQ(session_->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &rawBook), S_OK);
    Ptr<IAddrBook> book(rawBook);
    // A recipient with the FAX address type. The host later reports it by display name only.
    AddRecipient(message.get(), book.get(), "Ann", "FAX", "+1555");
    ASSERT_EQ(persist->Load(site.get(), message.get(), 0, MSGFLAG_UNSENT), S_OK);
    ASSERT_EQ(form->SetViewContext(view.get()), S_OK);
    RECT position{0, 0, 400, 300};
    // Opening the form runs the host's next scripted action, Send, and leaves one FormShowing
    // record behind.
    ASSERT_EQ(form->DoVerb(EXCHIVERB_OPEN, nullptr, 0, &position), S_OK);

    std::vector<ovmapi::FormShowing> shown = ovmapi::ShownForms();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].messageClass, "IPM.Note.OVFAX.SUBMIT");
    EXPECT_EQ(shown[0].recipients, std::vector<std::string>{"Ann"});
    EXPECT_EQ(shown[0].result, S_OK);
    // Passing ec keeps directory_iterator from throwing. Exactly one file in the pickup directory
    // shows that the sent message was submitted.
    std::error_code ec;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ovmapi::PickupDirectory(), ec),
                            std::filesystem::directory_iterator()),
              1);
    // After ShutdownForm the form refuses further verbs with E_UNEXPECTED.
    EXPECT_EQ(form->ShutdownForm(SAVEOPTS_NOSAVE), S_OK);
    EXPECT_EQ(form->DoVerb(EXCHIVERB_OPEN, nullptr, 0, &position), E_UNEXPECTED);
}

TEST_F(FormTest, ShowFormReportsCancelAndFailure) {
    // The script runs in the same order as the expected results: Cancel gives MAPI_E_USER_CANCEL,
    // Fail gives MAPI_E_CALL_FAILED, and Save gives S_OK.
    ovmapi::SetFormHost(ovmapi::MakeScriptedFormHost({FormAction::Cancel, FormAction::Fail, FormAction::Save}));
    Ptr<IMAPIFolder> inbox = OpenInbox(store_.get());
    for (HRESULT expected : {MAPI_E_USER_CANCEL, MAPI_E_CALL_FAILED, S_OK}) {
        IMessage* raw = nullptr;
        ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
        ULONG token = 0;
        // The token stands for the prepared message in ShowForm, which is why the local reference
        // can be released straight away.
        ASSERT_EQ(session_->PrepareForm(&IID_IMessage, raw, &token), S_OK);
        raw->Release();  // the session keeps the message for the form
        EXPECT_EQ(session_->ShowForm(0, store_.get(), inbox.get(), &IID_IMessage, token, nullptr, MAPI_NEW_MESSAGE, 0,
                                     MSGFLAG_READ | MSGFLAG_UNSENT, MAPI_ACCESS_MODIFY | MAPI_ACCESS_READ,
                                     const_cast<LPSTR>("IPM.Note")),
                  expected);
    }
    // Only the message from the Save action is in the inbox; the cancelled and failed new messages
    // were not stored.
    EXPECT_EQ(ContentCount(inbox.get()), 1u);  // only the saved one
    // Token 999 was never prepared and the pointers are null, so ShowForm rejects the call as
    // invalid.
    EXPECT_EQ(session_->ShowForm(0, nullptr, nullptr, nullptr, 999, nullptr, 0, 0, 0, 0, nullptr), MAPI_E_INVALID_PARAMETER);
}

// "|" is the path delimiter. Save maps to SUCCESS_SUCCESS and Cancel to MAPI_USER_ABORT. The
// attachment is listed by file name, without its directory, and a path that does not exist gives
// MAPI_E_ATTACHMENT_OPEN_FAILURE.
TEST_F(FormTest, SendDocumentsAttachesTheFiles) {
    std::filesystem::path file = prefix_.path() / "print.ovk";
    std::ofstream(file) << "printed";
    ovmapi::SetFormHost(ovmapi::MakeScriptedFormHost({FormAction::Save, FormAction::Cancel}));
    std::string paths = file.string();
    EXPECT_EQ(MAPISendDocuments(0, const_cast<LPSTR>("|"), paths.data(), const_cast<LPSTR>(""), 0), SUCCESS_SUCCESS);
    EXPECT_EQ(MAPISendDocuments(0, const_cast<LPSTR>("|"), paths.data(), const_cast<LPSTR>(""), 0), MAPI_USER_ABORT);
    std::vector<ovmapi::FormShowing> shown = ovmapi::ShownForms();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].attachments, std::vector<std::string>{"print.ovk"});
    std::string missing = (prefix_.path() / "gone.ovk").string();
    EXPECT_EQ(MAPISendDocuments(0, const_cast<LPSTR>("|"), missing.data(), const_cast<LPSTR>(""), 0),
              MAPI_E_ATTACHMENT_OPEN_FAILURE);
}

// Each ScopedFault makes the named operation fail with the given HRESULT for one loop iteration
// only. SendDocuments turns that HRESULT into a Simple MAPI code; for example, a failed
// MAPILogonEx becomes MAPI_E_LOGIN_FAILURE.
TEST_F(FormTest, SendDocumentsFailuresGiveTheirSimpleMapiCodes) {
    std::filesystem::path file = prefix_.path() / "print.ovk";
    std::ofstream(file) << "printed";
    std::string paths = file.string();
    struct Case {
        const char* operation;
        HRESULT fault;
        ULONG result;
    };
    const Case cases[] = {
        {"MAPILogonEx", MAPI_E_LOGON_FAILED, MAPI_E_LOGIN_FAILURE},
        {"IMessage::CreateAttach", MAPI_E_CALL_FAILED, MAPI_E_ATTACHMENT_WRITE_FAILURE},
        {"MAPISendDocuments", MAPI_E_NOT_ENOUGH_MEMORY, MAPI_E_INSUFFICIENT_MEMORY},
        {"MAPISendDocuments", MAPI_E_CALL_FAILED, MAPI_E_FAILURE},
    };
    for (const auto& c : cases) {
        ovmapi::faults::ScopedFault fault(c.operation, c.fault);
        EXPECT_EQ(MAPISendDocuments(0, const_cast<LPSTR>("|"), paths.data(), const_cast<LPSTR>(""), 0), c.result)
            << c.operation;
    }
    // No form was recorded as shown, so every injected failure stopped the call before the host
    // was reached.
    EXPECT_TRUE(ovmapi::ShownForms().empty());
}

}  // namespace
}  // namespace mapitest
