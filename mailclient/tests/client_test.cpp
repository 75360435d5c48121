// The mail client's model and its forms: the viewer's pages and selection,
// form scripts and their limits, and the fax forms across processes — the
// installer's handshake through the registered opener, a fax composed in
// the submission form through the scripted front end and read back from the
// pickup directory by an independent reader, and "/c".
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "mailclient/client.h"
#include "mailclient/forms.h"
#include "mailclient/registration.h"
#include "ovcom/com.h"
#include "ovmapi/mapitags.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"
#include "ovtest/files.h"
#include "ovtest/require_tool.h"
#include "ovtest/shell.h"
#include "ovtest/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every helper and test takes built binaries, templates and modules from this one directory, which
// is read once before any test runs.
const fs::path kBin = ovtest::BinaryDirectory();

// Binary mode writes the text byte for byte, so line endings in scripts and JSON requests reach
// the file exactly as given.
void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Builds a template in memory with a fixed display name and serialises it with WriteTemplate; the
// tests write the result to an .oft path and open it.
std::string TemplateWith(const std::string& messageClass, const std::string& script) {
    mailclient::FormTemplate form;
    form.messageClass = messageClass;
    form.displayName = "Test form";
    form.script = script;
    return mailclient::WriteTemplate(form);
}

// Looks the folder up by name in the client's folder list and returns its message count; -1 means
// there is no folder of that name, which never matches a count the tests expect.
long FolderCount(mailclient::Client& client, const std::string& name) {
    for (const auto& folder : client.Folders())
        if (folder.name == name) return folder.messages;
    return -1;
}

// Lists the .msg files in the provider's pickup directory, where sent items land. The error_code
// form of the iterator turns a missing directory into an empty list instead of an exception, so
// "nothing sent yet" reads as zero files.
std::vector<fs::path> PickedUp() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ovmapi::PickupDirectory(), ec))
        if (entry.path().extension() == ".msg") files.push_back(entry.path());
    return files;
}

// The submit control registered in the prefix, as the forms installer does.
void RegisterSubmitControl() {
    // The module is copied into the prefix's system directory before registration, so the
    // registered server path points inside the test prefix; overwrite_existing lets each test
    // repeat the copy.
    fs::path module = ov::SystemDirectory() / "ovexcsub.dll";
    fs::copy_file(kBin / "ovexcsub.dll", module, fs::copy_options::overwrite_existing);
    ASSERT_EQ(ov::com::RegisterServerModule(module.string()), S_OK);
}

class ClientTest : public ovtest::PrefixTest {
protected:
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions work only in functions
    // returning void; callers check the returned pointer and stop on null.
    std::unique_ptr<mailclient::Client> LogOn(mailclient::OpenOptions options = {}) {
        std::string error;
        auto client = mailclient::Client::LogOn(error, options);
        EXPECT_TRUE(client) << error;
        return client;
    }
};

TEST_F(ClientTest, PagesOfAFolderCoverItsItemsOnceAndTheSelectionTakesOnlyItsItems) {
    auto client = LogOn();
    ASSERT_TRUE(client);
    // Client calls here return an error value that is empty on success, so ASSERT_FALSE means the
    // call went through.
    ASSERT_FALSE(client->Compose("IPM.Note"));  // a form opens on a new draft
    auto forms = client->OpenForms();
    ASSERT_EQ(forms.size(), 1u);
    // The same open form is saved five times with different subjects. The Drafts count below is 5
    // although only four more drafts follow, so these repeated saves update one item and do not
    // add five.
    for (int n = 0; n < 5; ++n) {
        ASSERT_FALSE(client->SetFormField(forms[0].id, "subject", "item " + std::to_string(n)));
        ASSERT_FALSE(client->FormCommand(forms[0].id, "save"));
    }
    ASSERT_FALSE(client->FormCommand(forms[0].id, "close"));
    // Each further draft gets its own newly composed form, which is the last entry in OpenForms; 1
    // + 4 = 5 drafts in all.
    for (int n = 0; n < 4; ++n) {
        ASSERT_FALSE(client->Compose("IPM.Note"));
        int id = client->OpenForms().back().id;
        ASSERT_FALSE(client->SetFormField(id, "subject", "draft " + std::to_string(n)));
        ASSERT_FALSE(client->FormCommand(id, "save"));
        ASSERT_FALSE(client->FormCommand(id, "close"));
    }
    EXPECT_EQ(FolderCount(*client, "Drafts"), 5);
    ASSERT_FALSE(client->OpenFolder("Drafts"));
    std::set<std::string> seen;
    // Pages of size 2 at offsets 0, 2 and 4 over 5 items hold 2, 2 and 1 items, and every page
    // reports the folder total of 5 whatever its own size.
    for (std::size_t offset : {0u, 2u, 4u}) {
        mailclient::ItemPage page = client->Items(offset, 2);
        EXPECT_EQ(page.total, 5u);
        EXPECT_EQ(page.items.size(), offset == 4 ? 1u : 2u);
        // insert returns false only if two pages overlap, and the failure names the repeated
        // subject.
        for (const auto& item : page.items) EXPECT_TRUE(seen.insert(item.entryId).second) << item.subject;
    }
    EXPECT_EQ(seen.size(), 5u);
    // An offset equal to the total gives an empty page, not an error.
    EXPECT_TRUE(client->Items(5, 10).items.empty());

    // The set's ordering makes *seen.begin() the smallest entry id, which is simply one valid
    // item.
    ASSERT_FALSE(client->Select({*seen.begin()}));
    EXPECT_EQ(client->Selection().size(), 1u);
    // An entry id that is not in the open folder makes Select refuse with a "no item" reason and
    // keep the prior selection.
    auto refused = client->Select({"00AB"});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->text.find("no item"), std::string::npos);
    EXPECT_EQ(client->Selection().size(), 1u);  // unchanged by a refused selection
    // Changing folders clears the selection, and an unknown folder name is an error.
    ASSERT_FALSE(client->OpenFolder("Inbox"));
    EXPECT_TRUE(client->Selection().empty());
    EXPECT_TRUE(client->OpenFolder("No Such Folder"));
}

TEST_F(ClientTest, AFormScriptThatFailsGivesItsReasonAndLeavesTheStoreUnchanged) {
    mailclient::OpenOptions limits;
    // The limits are small enough that the endless loop and the memory hog hit them quickly:
    // 200'000 instructions and 4u << 20 = 4,194,304 bytes.
    limits.maxInstructions = 200'000;
    limits.maxMemory = 4u << 20;
    auto client = LogOn(limits);
    ASSERT_TRUE(client);
    // Each case pairs a script with a fragment that its failure text must contain. The
    // runtime-error case sets the subject before it fails, so the checks also show that partial
    // changes are not kept.
    struct Case {
        const char* what;
        const char* script;
        const char* reason;
    } cases[] = {
        {"syntax error", "Item.Subject = = 1", "syntax error"},
        {"runtime error", "Item.Subject = 'half'\nerror('the form broke')", "the form broke"},
        {"unknown member", "Item:Explode()", "Explode"},
        {"endless loop", "Item.Subject = 'x'\nwhile true do end", "instruction limit"},
        {"memory hog", "local t = {}\nfor i = 1, 1e7 do t[i] = string.rep('x', 4096) .. i end", "memory limit"},
        {"no file access", "io.open('/etc/passwd')", "io"},
    };
    for (const Case& c : cases) {
        // The same path is overwritten for each case. No case may leave behind a registration, a
        // forms-directory file, a draft or an open form.
        fs::path file = prefix_.path() / "bad.oft";
        WriteText(file, TemplateWith("IPM.Note.Bad", c.script));
        auto error = client->OpenTemplate(file);
        ASSERT_TRUE(error) << c.what;
        EXPECT_NE(error->text.find(c.reason), std::string::npos) << c.what << ": " << error->text;
        std::vector<ovmapi::FormRegistration> forms;
        ASSERT_EQ(ovmapi::ListForms(forms), S_OK);
        EXPECT_TRUE(forms.empty()) << c.what;
        // The upper-cased class with .OFT is the file name a successful install of this template
        // would have produced.
        EXPECT_FALSE(fs::exists(mailclient::FormsDirectory() / "IPM.NOTE.BAD.OFT")) << c.what;
        EXPECT_EQ(FolderCount(*client, "Drafts"), 0) << c.what;
        EXPECT_TRUE(client->OpenForms().empty()) << c.what;
    }
}

TEST_F(ClientTest, TheItemObjectServesTheScriptAndItemSendDecides) {
    auto client = LogOn();
    ASSERT_TRUE(client);
    // The attachment holds "three words here", which is 16 bytes, the size the form view must
    // report.
    fs::path attachment = prefix_.path() / "notes.txt";
    WriteText(attachment, "three words here");
    // The script's top level runs when the template opens and fills the item. It also defines
    // Item_Send, which can veto a send by returning false, and Action_Stamp, which FormCommand
    // reaches as "Stamp".
    std::string script = R"(
Item.Subject = "from the script"
Item:AddRecipient("+1 555 0100")
Item:SetProperty("BillCode", "B-7")
Item:SetProperty("Pages", 3)
Item:AddAttachment(")" + attachment.string() + R"(")
function Item_Send()
  if Item.Subject == "hold" then return false end
  Item:SetProperty("Checked", Item.RecipientCount == 1 and Item:RecipientAddress(1) == "FAX:+1 555 0100")
  return true
end
function Action_Stamp()
  Item.Body = "stamped " .. Item:GetProperty("BillCode") .. " " .. Item:Attachment(1)
end
)";
    fs::path file = prefix_.path() / "fax.oft";
    WriteText(file, TemplateWith("IPM.Note.Scripted", script));
    // Opening a valid template both registers its message class and opens a form on a new item.
    ASSERT_FALSE(client->OpenTemplate(file));
    std::vector<ovmapi::FormRegistration> registered;
    ASSERT_EQ(ovmapi::ListForms(registered), S_OK);
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].messageClass, "IPM.Note.Scripted");

    auto forms = client->OpenForms();
    ASSERT_EQ(forms.size(), 1u);
    const mailclient::FormView& view = forms[0];
    // The view already shows what the top-level script set. The bare number gains the FAX address
    // type, and named properties keep their types: the string "B-7" and the number 3.
    EXPECT_TRUE(view.scripted);
    EXPECT_EQ(view.item.subject, "from the script");
    ASSERT_EQ(view.item.recipients.size(), 1u);
    EXPECT_EQ(view.item.recipients[0].addressType, "FAX");
    EXPECT_EQ(view.item.named.at("BillCode"), "B-7");
    EXPECT_EQ(view.item.named.at("Pages"), 3);
    ASSERT_EQ(view.item.attachments.size(), 1u);
    EXPECT_EQ(view.item.attachments[0].size, 16u);

    // Action_Stamp builds the body from BillCode and the first attachment's name: "stamped " +
    // "B-7" + " " + "notes.txt".
    auto stamped = client->FormCommand(view.id, "Stamp");
    ASSERT_FALSE(stamped) << stamped->text;
    EXPECT_EQ(client->OpenForms()[0].item.body, "stamped B-7 notes.txt");
    // A command with no matching Action_ function is refused.
    EXPECT_TRUE(client->FormCommand(view.id, "explode"));

    // With the subject "hold", Item_Send returns false, so the send is refused with "did not send"
    // and nothing reaches the pickup directory.
    ASSERT_FALSE(client->SetFormField(view.id, "subject", "hold"));
    auto held = client->FormCommand(view.id, "send");
    ASSERT_TRUE(held);
    EXPECT_NE(held->text.find("did not send"), std::string::npos) << held->text;
    EXPECT_TRUE(PickedUp().empty());

    // With any other subject Item_Send returns true. The form closes, one .msg is picked up and
    // the item reaches Sent Items with its class and the Checked value, which Item_Send set while
    // the single recipient was FAX:+1 555 0100.
    ASSERT_FALSE(client->SetFormField(view.id, "subject", "go"));
    ASSERT_FALSE(client->FormCommand(view.id, "send"));
    EXPECT_TRUE(client->OpenForms().empty());
    EXPECT_EQ(PickedUp().size(), 1u);
    EXPECT_EQ(FolderCount(*client, "Sent Items"), 1);
    ASSERT_FALSE(client->OpenFolder("Sent Items"));
    // Sent Items now holds only the sent fax, so the first item of the first page is that fax.
    auto sent = client->ReadItem(client->Items(0, 1).items.at(0).entryId);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->named.at("Checked"), true);
    EXPECT_EQ(sent->messageClass, "IPM.Note.Scripted");
}

TEST_F(ClientTest, RecipientsAreAddressBookEntriesOrFaxNumbers) {
    ovmapi::ImportSummary summary;
    // Ann Lee is imported before logon with one work fax number, so the address book can resolve
    // her name.
    ASSERT_EQ(ovmapi::ImportVCardText("BEGIN:VCARD\nVERSION:3.0\nFN:Ann Lee\nN:Lee;Ann;;;\nORG:Acme\n"
                                      "TEL;TYPE=WORK,FAX:+44 20 7946 0001\nEND:VCARD\n",
                                      "", summary),
              S_OK);
    auto client = LogOn();
    ASSERT_TRUE(client);
    ASSERT_FALSE(client->Compose("IPM.Note"));
    int id = client->OpenForms()[0].id;
    // A "to" value resolves either as an address-book name, which gives that entry's fax number,
    // or as a typed fax number kept exactly as written.
    ASSERT_FALSE(client->SetFormField(id, "to", "Ann Lee"));
    ASSERT_FALSE(client->SetFormField(id, "to", "+49 (30) 555-0101"));
    // Each refused value leaves the recipient list unchanged. "12" is rejected as neither a known
    // name nor a fax number, and the empty string has its own reason.
    struct Refused {
        const char* text;
        const char* reason;
    } refused[] = {{"Nobody Known", "neither in the address book nor a fax number"},
                   {"", "empty"},
                   {"12", "neither"}};
    for (const Refused& r : refused) {
        auto error = client->SetFormField(id, "to", r.text);
        ASSERT_TRUE(error) << r.text;
        EXPECT_NE(error->text.find(r.reason), std::string::npos) << error->text;
    }
    auto recipients = client->OpenForms()[0].item.recipients;
    ASSERT_EQ(recipients.size(), 2u);
    EXPECT_EQ(recipients[0].name, "Ann Lee");
    EXPECT_EQ(recipients[0].addressType, "FAX");
    EXPECT_EQ(recipients[0].address, "+44 20 7946 0001");
    EXPECT_EQ(recipients[1].address, "+49 (30) 555-0101");
    // RemoveRecipient takes a zero-based index. After index 0 is removed one recipient remains, so
    // index 5 is out of range and refused.
    ASSERT_FALSE(client->RemoveRecipient(id, 0));
    EXPECT_EQ(client->OpenForms()[0].item.recipients.size(), 1u);
    EXPECT_TRUE(client->RemoveRecipient(id, 5));
}

// ------------------------------------------------------- across processes
std::string MailClient() { return ovtest::ShellQuote((kBin / "mailclient").string()); }

TEST_F(ClientTest, TheInstallerOpensTheSubmissionFormThroughTheRegisteredOpener) {
    // The submit control is registered before the separate client process runs the form's script.
    RegisterSubmitControl();
    // --register writes the opener for .oft files, and the check wants a command that runs
    // mailclient.exe with /t and the quoted file.
    ovtest::ShellResult registered = ovtest::Shell(MailClient() + " --register");
    ASSERT_EQ(registered.exitCode, 0) << registered.output;
    EXPECT_NE(mailclient::OpenerCommand().find("mailclient.exe\" /t \"%1\""), std::string::npos)
        << mailclient::OpenerCommand();

    // The holder is started with "2"; according to the failure message below, it exits with 0 once
    // it sees READY.2.
    long holder = ov::StartProcess((kBin / "ovexcsub_install_holder").string(), {"2"});
    ASSERT_GT(holder, 0);
    // Polls up to 500 × 10 ms = 5 s until a mutex named "ovnetinstalling" can be opened, so the
    // template is opened only after the holder has taken it; after 5 s the test goes on
    // regardless.
    for (int n = 0; n < 500; ++n) {  // until the installer holds its mutex
        HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "ovnetinstalling");
        if (mutex) {
            CloseHandle(mutex);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // As the installer does: the template opened by its registered opener,
    // whose command names "mailclient.exe".
    fs::path form = prefix_.path() / "install dir" / "submit.oft";
    fs::create_directories(form.parent_path());
    // The template is copied into a directory whose name contains a blank, as an installer path
    // may.
    fs::copy_file(kBin / "submit.oft", form);
    // ShellExecuteA reports success with a value above 32, hence the cast to an integer and the
    // comparison.
    HINSTANCE started = ShellExecuteA(nullptr, "open", form.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    ASSERT_GT(reinterpret_cast<std::uintptr_t>(started), 32u);
    // Waits up to 60 s for the holder, whose exit code tells whether the client's run of the form
    // script produced READY.2.
    auto result = ov::WaitProcess(holder, std::chrono::seconds(60));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exitCode, 0) << "the holder saw no READY.2";
    EXPECT_TRUE(fs::exists(ov::FindFileNoCase(ov::MapPath("C:\\dadadiri.whb\\READY.2"))));
    // The client installs the form once its script has run.
    std::vector<ovmapi::FormRegistration> forms;
    // The client installs the form only after the script has finished, so the list is polled up to
    // 300 × 20 ms = 6 s until it is non-empty.
    for (int n = 0; n < 300 && forms.empty(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(ovmapi::ListForms(forms), S_OK);
    }
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].messageClass, "IPM.Note.OVFAX.SUBMIT");
}

TEST_F(ClientTest, AFaxComposedInTheSubmissionFormReachesThePickupDirectoryWithItsFaxInfo) {
    const fs::path nodeDir = OV_NODE_DIR;
    // Skips the test when node or the msgreader package is absent, because the picked-up message
    // is read back by a node script and not by the code under test.
    OV_REQUIRE_TOOL(ovtest::Shell("command -v node").exitCode == 0 &&
                        fs::exists(nodeDir / "node_modules" / "@kenjiuno" / "msgreader"),
                    "node or @kenjiuno/msgreader");
    RegisterSubmitControl();
    ovmapi::ImportSummary summary;
    // Ann Lee has only a fax number, while Bob Stone has both a voice and a fax number, so the
    // test can see that his fax number is the one chosen as his address.
    ASSERT_EQ(ovmapi::ImportVCardText(
                  "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Lee\nN:Lee;Ann;;;\nORG:Acme\nTEL;TYPE=WORK,FAX:+44 20 7946 0001\n"
                  "END:VCARD\nBEGIN:VCARD\nVERSION:3.0\nFN:Bob Stone\nN:Stone;Bob;;;\nORG:Stone Ltd\n"
                  "TEL;TYPE=WORK,VOICE:+33 1 555 0002\nTEL;TYPE=WORK,FAX:+33 1 555 0003\nEND:VCARD\n",
                  "", summary),
              S_OK);
    fs::path requests = prefix_.path() / "requests";
    std::string form = (kBin / "submit.oft").string();
    // One JSON request per line: open the template as form 1, add three recipients (two by name,
    // one typed number), set subject and body, send, ask for the state and quit. Requests that
    // carry an "id" get it echoed in their answer.
    WriteText(requests, json{{"op", "open-template"}, {"file", form}, {"id", 1}}.dump() + "\n" +
                            R"({"op":"form-set","form":1,"field":"to","value":"Ann Lee"})"
                            "\n"
                            R"({"op":"form-set","form":1,"field":"to","value":"Bob Stone"})"
                            "\n"
                            R"({"op":"form-set","form":1,"field":"to","value":"+1 212 555 0199"})"
                            "\n"
                            R"({"op":"form-set","form":1,"field":"subject","value":"Quarterly figures"})"
                            "\n"
                            R"({"op":"form-set","form":1,"field":"body","value":"Please find the figures."})"
                            "\n"
                            R"({"op":"form","form":1,"command":"send","id":"send"})"
                            "\n"
                            R"({"op":"state"})"
                            "\n"
                            R"({"op":"quit"})"
                            "\n");
    // stderr is discarded so that stdout carries only the JSON answers, one line per request.
    ovtest::ShellResult run =
        ovtest::Shell(MailClient() + " --script < " + ovtest::ShellQuote(requests.string()) + " 2>/dev/null");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::vector<json> answers;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    // Nine requests give nine answers. Index 0 is open-template, 1 to 5 are the field sets, 6 is
    // the send, 7 is the state and 8 is the quit, which the ok loop leaves out.
    ASSERT_EQ(answers.size(), 9u) << run.output;
    for (std::size_t n = 0; n + 1 < answers.size(); ++n) EXPECT_TRUE(answers[n]["ok"].get<bool>()) << answers[n].dump();
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_EQ(answers[6]["id"], "send");
    // The state taken after the send lists no open forms, because a sent form closes.
    EXPECT_TRUE(answers[7]["forms"].empty());

    auto picked = PickedUp();
    ASSERT_EQ(picked.size(), 1u);
    // The node script gets the package directory and the .msg path and prints one JSON object,
    // which has an "error" key on failure.
    json read = json::parse(ovtest::Shell("node " + ovtest::ShellQuote(OV_READ_MSG_JS) + " " +
                                          ovtest::ShellQuote(nodeDir.string()) + " " +
                                          ovtest::ShellQuote(picked[0].string()) + " 2>/dev/null")
                                .output);
    ASSERT_FALSE(read.contains("error")) << read.dump();
    EXPECT_EQ(read["subject"], "Quarterly figures");
    EXPECT_EQ(read["messageClass"], "IPM.Note.OVFAX.SUBMIT");
    ASSERT_EQ(read["recipients"].size(), 3u) << read.dump();
    std::vector<std::string> emails;
    for (const auto& r : read["recipients"]) emails.push_back(r["email"].get<std::string>());
    // Recipients keep the order they were entered in, and Bob Stone's address is his fax number,
    // +33 1 555 0003, not his voice number.
    EXPECT_EQ(emails, (std::vector<std::string>{"+44 20 7946 0001", "+33 1 555 0003", "+1 212 555 0199"}));
    const json& named = read["named"];
    EXPECT_EQ(named["OrvaneSign"], "Orvane Extended Properties") << named.dump();
    // The submit control's records of the recipients.
    std::string info = named["FaxInfo1"].get<std::string>();
    // Each field is its length, a semicolon, then its text. "16;" precedes the 16 characters of
    // "+44 20 7946 0001", "7;" precedes "Ann Lee", and a bare "0;" is an empty field. A trailing
    // ";" closes each recipient, and Bob's record also carries his voice number as a later field.
    EXPECT_EQ(info,
              "16;+44 20 7946 00017;Ann Lee1;03;Ann3;Lee0;4;Acme0;0;0;0;;"
              "14;+33 1 555 00039;Bob Stone1;03;Bob5;Stone0;9;Stone Ltd14;+33 1 555 00020;0;0;;"
              // the typed number, as the control finds it among the one-off entries
              "15;+1 212 555 019915;+1 212 555 01991;00;0;0;0;0;0;0;0;;");
    // value() with a null default makes a missing HighRes key fail the comparison instead of
    // throwing.
    EXPECT_EQ(named.value("HighRes", json()), false) << named.dump();
}

TEST_F(ClientTest, ComposeOpensTheClassFormWithTheFileAttached) {
    RegisterSubmitControl();
    {
        // The template is installed from a client that is destroyed at the end of this block,
        // before the separate client process starts.
        auto client = LogOn();
        ASSERT_TRUE(client);
        mailclient::FormTemplate form;
        std::string error;
        ASSERT_TRUE(mailclient::ReadTemplateFile(kBin / "submit.oft", form, error)) << error;
        ASSERT_FALSE(client->InstallTemplate(form));
    }
    fs::path document = prefix_.path() / "printed letter.fax";
    // The document only has to exist; the test never checks its contents.
    WriteText(document, "II*\0 not really a fax");
    // ORVANE_FORM_LOG names a file where the client records the form it shows as JSON, which the
    // test reads back in place of a window.
    fs::path log = prefix_.path() / "forms.log";
    // As the print launcher starts it: the file unquoted, its blank splitting it.
    ovtest::ShellResult run = ovtest::Shell("ORVANE_FORM_LOG=" + ovtest::ShellQuote(log.string()) + " " + MailClient() +
                                            " /c IPM.Note.OVFAX.SUBMIT " + document.string() + " </dev/null");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    json shown = json::parse(ovtest::ReadFile(log));
    EXPECT_EQ(shown["class"], "IPM.Note.OVFAX.SUBMIT");
    EXPECT_EQ(shown["action"], "open");
    EXPECT_EQ(shown["new"], true);
    // The unquoted path reaches the client as two arguments, yet one attachment named "printed
    // letter.fax" is shown, so the client joins the words after the class into one file name.
    EXPECT_EQ(shown["attachments"], json::array({"printed letter.fax"}));

    // A missing file ends with exit code 1 and "no such file", and /c without a class gives exit
    // code 2. Input from /dev/null keeps these runs from waiting on stdin.
    ovtest::ShellResult missing = ovtest::Shell(MailClient() + " /c IPM.Note.OVFAX.SUBMIT /no/such/file </dev/null");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.output.find("no such file"), std::string::npos) << missing.output;
    ovtest::ShellResult usage = ovtest::Shell(MailClient() + " /c </dev/null");
    EXPECT_EQ(usage.exitCode, 2);
}

}  // namespace
