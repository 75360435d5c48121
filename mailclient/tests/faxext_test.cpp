// The fax extension in the mail client, as a user meets it: entered in the
// client's extension list, its three items and its toolbar button in the
// viewer, New FAX opening the submission form, New FAX To Contact addressed
// to a contact imported from a vCard (or refused for one without a fax
// number), Open FAX Report showing a report's text centred on the screen,
// and the German texts in a client started in its own process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mailclient/client.h"
#include "mailclient/extensions.h"
#include "mailclient/oft.h"
#include "mailclient/registration.h"
#include "mapi_fixture.h"
#include "ovcom/com.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"
#include "ovplatform/ui.h"
#include "ovtest/shell.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Ann Lee has a work fax number and Carl Moss only an e-mail address, one for the accepted and one
// for the refused New FAX To Contact.
const char* const kCards =
    "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Lee\nN:Lee;Ann;;;\nORG:Acme\nTEL;TYPE=WORK,FAX:+44 20 7946 0001\nEND:VCARD\n"
    "BEGIN:VCARD\nVERSION:3.0\nFN:Carl Moss\nN:Moss;Carl;;;\nEMAIL:carl@example.org\nEND:VCARD\n";
// The report body, CRLF included, must appear unchanged in the dialog's text control.
const char* const kReportText = "Fax to +44 20 7946 0001\r\n2 pages sent.";

// Returns the first top-level menu with exactly this text, mnemonic included, or null.
const mailclient::MenuView* MenuNamed(const std::vector<mailclient::MenuView>& menus, const char* text) {
    for (const auto& menu : menus)
        if (menu.text == text) return &menu;
    return nullptr;
}

// Gives a menu's item texts, with "-" for separators, so a menu prefix can be compared in one
// expression.
std::vector<std::string> Texts(const mailclient::MenuView& menu) {
    std::vector<std::string> texts;
    for (const auto& item : menu.items) texts.push_back(item.separator ? "-" : item.text);
    return texts;
}

// Searches every menu in order and returns the first item with exactly this text, or null; each
// item tested is expected to appear once.
const mailclient::MenuItemView* ItemNamed(const std::vector<mailclient::MenuView>& menus, const char* text) {
    for (const auto& menu : menus)
        for (const auto& item : menu.items)
            if (item.text == text) return &item;
    return nullptr;
}

class FaxExtensionInClientTest : public mapitest::MapiTest {
protected:
    void SetUp() override {
        // The fixture's own setup runs before anything here touches the registry or the store.
        MapiTest::SetUp();
        bin_ = ovtest::BinaryDirectory();
        // The submit control is copied into the system directory and registered there, overwriting
        // any copy already present.
        fs::path control = ov::SystemDirectory() / "ovexcsub.dll";
        fs::copy_file(bin_ / "ovexcsub.dll", control, fs::copy_options::overwrite_existing);
        ASSERT_EQ(ov::com::RegisterServerModule(control.string()), S_OK);
        // The fax extension is the only registered extension, so Loads holds a single entry.
        const std::string registration = "4.0;" + (bin_ / "faxext.so").string() + ";ExchEntryPoint";
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, mailclient::kExtensionsKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "Orvane Send FAX", 0, REG_SZ, reinterpret_cast<const BYTE*>(registration.c_str()),
                                 static_cast<DWORD>(registration.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(key);

        ovmapi::ImportSummary summary;
        ASSERT_EQ(ovmapi::ImportVCardText(kCards, "", summary), S_OK);
        // The report is saved before logon, so the Inbox already holds it when the client opens.
        SaveReport();

        ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter());
        ov::ClearShownMessageBoxes();
        // The scripted dialog presenter answers the first dialog with IDOK and records what it
        // showed, so the report dialog returns without a user.
        ov::SetDialogPresenter(ov::MakeScriptedDialogPresenter({ov::DialogAnswer{IDOK, {}}}));
        ov::ClearShownDialogs();

        std::string error;
        client_ = mailclient::Client::LogOn(error);
        ASSERT_TRUE(client_) << error;
        mailclient::FormTemplate form;
        ASSERT_TRUE(mailclient::ReadTemplateFile(bin_ / "submit.oft", form, error)) << error;
        // The submission form is installed before the extensions start, so New FAX can open its
        // class.
        ASSERT_FALSE(client_->InstallTemplate(form));
        client_->StartExtensions();
        host_ = client_->Extensions();
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override {
        client_.reset();
        ov::SetMessageBoxPresenter(nullptr);
        ov::SetDialogPresenter(nullptr);
        MapiTest::TearDown();
    }

    // A report as the fax server delivers it, in the Inbox.
    void SaveReport() {
        // A separate MAPI session writes the report straight into the store. It gets the report
        // message class, three long properties at tags 0x6A00 to 0x6A02, and the report text as
        // its body.
        auto session = Logon();
        ASSERT_TRUE(session);
        auto store = OpenDefaultStore(session.get());
        auto inbox = OpenInbox(store.get());
        IMessage* raw = nullptr;
        ASSERT_EQ(inbox->CreateMessage(nullptr, 0, &raw), S_OK);
        mapitest::Ptr<IMessage> message(raw);
        std::vector<SPropValue> values = {mapitest::String8(PR_MESSAGE_CLASS_A, "IPM.Document.Kestrin_Report"),
                                          mapitest::String8(PR_SUBJECT_A, "Fax report"),
                                          mapitest::Long(PROP_TAG(PT_LONG, 0x6A00), 6),
                                          mapitest::Long(PROP_TAG(PT_LONG, 0x6A01), 2),
                                          mapitest::Long(PROP_TAG(PT_LONG, 0x6A02), 1),
                                          mapitest::String8(PR_BODY_A, kReportText)};
        ASSERT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        ASSERT_EQ(message->SaveChanges(0), S_OK);
    }

    // Opens the folder, searches its first 50 items for the subject and returns that item's entry
    // id. On a miss it records a failure listing each class and subject seen, then returns an
    // empty id.
    std::string ItemWithSubject(const char* folder, const char* subject) {
        EXPECT_FALSE(client_->OpenFolder(folder)) << folder;
        std::string seen;
        for (const auto& item : client_->Items(0, 50).items) {
            if (item.subject == subject) return item.entryId;
            seen += item.messageClass + " \"" + item.subject + "\"; ";
        }
        ADD_FAILURE() << "no \"" << subject << "\" in " << folder << ": " << seen;
        return {};
    }

    fs::path bin_;
    std::unique_ptr<mailclient::Client> client_;
    mailclient::ExtensionHost* host_ = nullptr;
};

TEST_F(FaxExtensionInClientTest, ItemsAndButtonGoWhereTheExtensionPutsThemAndFollowTheSelection) {
    const auto& loads = host_->Loads();
    // With only one extension registered there is one load entry, and it must be installed.
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_TRUE(loads[0].installed) << loads[0].reason;

    auto menus = host_->Menus();
    const auto* compose = MenuNamed(menus, "&Compose");
    ASSERT_NE(compose, nullptr);
    auto composeTexts = Texts(*compose);
    ASSERT_GE(composeTexts.size(), 3u);
    // The extension puts New FAX To Contact before New Message and New FAX after it. Only the
    // first three entries are compared, so later host items do not matter.
    EXPECT_EQ(std::vector<std::string>(composeTexts.begin(), composeTexts.begin() + 3),
              (std::vector<std::string>{"New FAX To Contact", "New &Message", "New FA&X"}));
    const auto* file = MenuNamed(menus, "&File");
    ASSERT_NE(file, nullptr);
    // Open FAX Report must come directly after the host's Open item, which is found by its command
    // and not by its text.
    auto open = std::find_if(file->items.begin(), file->items.end(),
                             [](const auto& item) { return item.command == EECMDID_FileOpen; });
    ASSERT_NE(open, file->items.end());
    ASSERT_NE(open + 1, file->items.end());
    EXPECT_EQ((open + 1)->text, "Open FAX Report");

    const auto* newFax = ItemNamed(menus, "New FA&X");
    // With no selection only New FAX is enabled; the items that act on a selected contact or
    // report are greyed.
    EXPECT_TRUE(newFax->enabled);
    EXPECT_EQ(newFax->status, "Send a new FAX");
    EXPECT_EQ(newFax->tooltip, "Send FAX");
    EXPECT_FALSE(ItemNamed(menus, "New FAX To Contact")->enabled);
    EXPECT_FALSE(ItemNamed(menus, "Open FAX Report")->enabled);
    auto buttons = host_->Buttons();
    ASSERT_FALSE(buttons.empty());
    // The toolbar's last button is New FAX with the same command, and its image index must lie
    // inside the toolbar bitmap.
    EXPECT_EQ(buttons.back().command, newFax->command);
    EXPECT_EQ(buttons.back().description, "Compose - New FAX");
    auto images = ov::ToolbarImages(host_->Toolbar());
    ASSERT_GT(images.size(), static_cast<std::size_t>(buttons.back().image));
    EXPECT_EQ(images[buttons.back().image].width, 16);

    // One contact enables New FAX To Contact; one report enables Open FAX Report.
    const std::string ann = ItemWithSubject("Contacts", "Ann Lee");
    // Selecting the contact enables only the contact command. Selecting the report, which also
    // switches to the Inbox, enables only Open FAX Report.
    ASSERT_FALSE(client_->Select({ann}));
    EXPECT_TRUE(ItemNamed(host_->Menus(), "New FAX To Contact")->enabled);
    EXPECT_FALSE(ItemNamed(host_->Menus(), "Open FAX Report")->enabled);
    const std::string report = ItemWithSubject("Inbox", "Fax report");
    ASSERT_FALSE(client_->Select({report}));
    EXPECT_FALSE(ItemNamed(host_->Menus(), "New FAX To Contact")->enabled);
    EXPECT_TRUE(ItemNamed(host_->Menus(), "Open FAX Report")->enabled);
}

TEST_F(FaxExtensionInClientTest, NewFaxCommandsOpenTheSubmissionForm) {
    // New FAX opens an empty submission form, with no subject and no recipients.
    ASSERT_FALSE(host_->Invoke("New FAX"));
    auto forms = client_->OpenForms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].messageClass, "IPM.Note.OVFAX.SUBMIT");
    EXPECT_EQ(forms[0].item.subject, "");
    EXPECT_TRUE(forms[0].item.recipients.empty());
    ASSERT_FALSE(client_->FormCommand(forms[0].id, "close"));

    // With a contact selected, the form opens addressed to that contact's fax number with the FAX
    // address type, and no message box appears.
    ASSERT_FALSE(client_->Select({ItemWithSubject("Contacts", "Ann Lee")}));
    ASSERT_FALSE(host_->Invoke("New FAX To Contact"));
    forms = client_->OpenForms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].messageClass, "IPM.Note.OVFAX.SUBMIT");
    ASSERT_EQ(forms[0].item.recipients.size(), 1u);
    EXPECT_EQ(forms[0].item.recipients[0].address, "+44 20 7946 0001");
    EXPECT_EQ(forms[0].item.recipients[0].addressType, "FAX");
    ASSERT_FALSE(client_->FormCommand(forms[0].id, "close"));
    EXPECT_TRUE(ov::ShownMessageBoxes().empty());

    // A contact with only an e-mail address: the extension says so, no form.
    ASSERT_FALSE(client_->Select({ItemWithSubject("Contacts", "Carl Moss")}));
    // For Carl Moss the command still succeeds but opens no form; instead the extension shows one
    // box captioned "Send FAX".
    ASSERT_FALSE(host_->Invoke("New FAX To Contact"));
    EXPECT_TRUE(client_->OpenForms().empty());
    auto boxes = ov::ShownMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Send FAX");
    EXPECT_EQ(boxes[0].text,
              "The contact selected has no fax number configured. Please edit the contact and retry.");
}

TEST_F(FaxExtensionInClientTest, OpenFaxReportShowsTheReportCentredOnTheWorkArea) {
    // The report is selected in the Inbox and opened, and the scripted dialog presenter captures
    // the dialog.
    ASSERT_FALSE(client_->Select({ItemWithSubject("Inbox", "Fax report")}));
    ASSERT_FALSE(host_->Invoke("Open FAX Report"));
    auto dialogs = ov::ShownDialogs();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Orvane Report");
    // The report text is looked up by control id 1018 in the captured dialog.
    auto text = std::find_if(dialogs[0].controls.begin(), dialogs[0].controls.end(),
                             [](const auto& control) { return control.id == 1018; });
    ASSERT_NE(text, dialogs[0].controls.end());
    EXPECT_EQ(text->text, kReportText);
    RECT work{};
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0));
    const RECT& r = dialogs[0].rect;
    // Integer halving can put the two centres one pixel apart, so a difference of at most 1 on
    // each axis counts as centred on the work area.
    EXPECT_LE(std::abs((r.left + r.right) / 2 - (work.left + work.right) / 2), 1);
    EXPECT_LE(std::abs((r.top + r.bottom) / 2 - (work.top + work.bottom) / 2), 1);
}

// German, in a client of its own process: the extension reads the language
// once, when it is loaded.
TEST_F(FaxExtensionInClientTest, AGermanUserSeesGermanItems) {
    // The language goes into ovclient.ini before a new client process starts, because the
    // extension in this process was loaded, and read its language, during SetUp.
    WritePrivateProfileStringA("Options", "Language", "German", "ovclient.ini");
    // The here-document sends a state request and then quit, so the first line of output is the
    // state answer.
    auto run = ovtest::Shell(ovtest::ShellQuote((bin_ / "mailclient").string()) +
                             " --script 2>/dev/null <<'EOF'\n{\"op\":\"state\"}\n{\"op\":\"quit\"}\nEOF\n");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::istringstream lines(run.output);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    json state = json::parse(line);
    std::vector<std::string> texts;
    std::string description;
    for (const auto& menu : state.at("menus"))
        for (const auto& item : menu.at("items")) texts.push_back(item.value("text", ""));
    // The description left at the end belongs to the last button that has one, the extension's New
    // FAX button.
    for (const auto& button : state.at("toolbar")) description = button.value("description", description);
    for (const char* expected : {"Neues FA&X", "Neues FAX an Kontakt", "FAX-Bericht öffnen"}) {
        // Each text is accepted either in UTF-8 or converted to the ANSI code page, since the
        // umlaut in "öffnen" can reach the output in either encoding.
        std::string ansi = ov::Utf8ToAnsi(expected);
        EXPECT_TRUE(std::find(texts.begin(), texts.end(), expected) != texts.end() ||
                    std::find(texts.begin(), texts.end(), ansi) != texts.end())
            << expected << " in " << state.at("menus").dump();
    }
    EXPECT_EQ(description, "Zusammenstellen - Neues FAX");
}

}  // namespace
