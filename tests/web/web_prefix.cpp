// web_prefix: makes the prefix ($ORVANE_PREFIX) the browser tests and the
// browser benchmark open the web front end on: the profile, the submit
// control registered, the fax extension in the client's extension list, the
// submission form installed, two contacts in the address book, a fax report
// and an item whose subject holds markup in the Inbox, and on request German
// texts or a folder "Archive" of many items.
//   web_prefix BIN_DIR [--german] [--archive N]
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "mailclient/client.h"
#include "mailclient/oft.h"
#include "mailclient/registration.h"
#include "ovcom/com.h"
#include "ovmapi/mapitags.h"
#include "ovmapi/mapiutil.h"
#include "ovmapi/provider.h"
#include "ovplatform/platform.h"

namespace {

namespace fs = std::filesystem;

// Two vCard 3.0 entries in one text: the first has a work fax number that matches the number in
// the fax report's body below, and the second has only an e-mail address. This gives the address
// book one contact with a fax number and one without.
const char* const kCards =
    "BEGIN:VCARD\nVERSION:3.0\nFN:Ann Lee\nN:Lee;Ann;;;\nORG:Acme\nTEL;TYPE=WORK,FAX:+44 20 7946 "
    "0001\nEND:VCARD\n"
    "BEGIN:VCARD\nVERSION:3.0\nFN:Carl Moss\nN:Moss;Carl;;;\nEMAIL:carl@example.org\nEND:VCARD\n";

// Reports the failed step on standard error, prefixed with the program name, and returns exit
// status 1, so every caller can end with return Fail(...).
int Fail(const std::string& what) {
    std::cerr << "web_prefix: " << what << "\n";
    return 1;
}

// Turns a hex entry id from the client's folder list into a folder opened with MAPI_MODIFY. It
// returns nullptr when the hex does not parse or OpenEntry fails. The caller owns the returned
// reference and must Release it.
IMAPIFolder* OpenById(mailclient::Client& client, const std::string& hex) {
    auto id = mailclient::IdFromHex(hex);
    ULONG type = 0;
    IUnknown* opened = nullptr;
    if (!id || FAILED(client.Store()->OpenEntry(static_cast<ULONG>(id->size()),
                                                reinterpret_cast<LPENTRYID>(id->data()), nullptr,
                                                MAPI_MODIFY, &type, &opened)))
        return nullptr;
    return reinterpret_cast<IMAPIFolder*>(opened);
}

// Creates one message in folder with the given class, subject and body and the fixed sender "Fax
// Server". When report is true, it adds three long properties, then saves. Once CreateMessage has
// succeeded, the message is released whether or not saving worked.
bool Save(IMAPIFolder* folder, const char* messageClass, const std::string& subject,
          const std::string& body, bool report) {
    LPMESSAGE message = nullptr;
    if (FAILED(folder->CreateMessage(nullptr, 0, &message))) return false;
    // Seven slots: four text properties are always set and three more only for a report, so count
    // ends at 4 or 7.
    SPropValue values[7]{};
    ULONG count = 0;
    values[count].ulPropTag = PR_MESSAGE_CLASS_A;
    // The const_casts only satisfy the field's non-const type; the strings stay alive until
    // SetProps has run.
    values[count++].Value.lpszA = const_cast<char*>(messageClass);
    values[count].ulPropTag = PR_SUBJECT_A;
    values[count++].Value.lpszA = const_cast<char*>(subject.c_str());
    values[count].ulPropTag = PR_BODY_A;
    values[count++].Value.lpszA = const_cast<char*>(body.c_str());
    values[count].ulPropTag = PR_SENDER_NAME_A;
    values[count++].Value.lpszA = const_cast<char*>("Fax Server");
    if (report) {
        // The report's kind, pages and result, as the fax server writes them.
        values[count].ulPropTag = PROP_TAG(PT_LONG, 0x6A00);
        values[count++].Value.l = 6;
        values[count].ulPropTag = PROP_TAG(PT_LONG, 0x6A01);
        values[count++].Value.l = 2;
        values[count].ulPropTag = PROP_TAG(PT_LONG, 0x6A02);
        values[count++].Value.l = 1;
    }
    // The && short-circuit means SaveChanges runs only when SetProps succeeded.
    bool saved =
        SUCCEEDED(message->SetProps(count, values, nullptr)) && SUCCEEDED(message->SaveChanges(0));
    message->Release();
    return saved;
}

}  // namespace

// The steps run in a fixed order: arguments, profile, client registration, submit control,
// extension entry, optional language, contacts, then logon for the form and the Inbox items. Every
// failure after argument parsing ends in Fail with status 1.
int main(int argc, char** argv) {
    if (argc < 2 || std::string(argv[1]) == "--help") {
        std::cout << "usage: web_prefix BIN_DIR [--german] [--archive N]\n";
        // With no arguments, the usage goes to standard output and the status is 2; with --help
        // the status is 0.
        return argc < 2 ? 2 : 0;
    }
    fs::path bin = argv[1];
    bool german = false;
    long archive = 0;
    for (int n = 2; n < argc; ++n) {
        std::string a = argv[n];
        if (a == "--german")
            german = true;
        else if (a == "--archive" && n + 1 < argc)
            archive = std::strtol(argv[++n], nullptr, 10);
        else
            return Fail("unknown argument " + a);
    }
    if (ovmapi::EnsureProfile() != S_OK) return Fail("cannot make the profile");
    if (auto error = mailclient::RegisterClient(bin)) return Fail(error->text);
    // The control is copied into the system directory and registered from there, not from BIN_DIR;
    // overwrite_existing lets repeated runs replace an earlier copy.
    fs::path control = ov::SystemDirectory() / "ovexcsub.dll";
    std::error_code ec;
    fs::copy_file(bin / "ovexcsub.dll", control, fs::copy_options::overwrite_existing, ec);
    if (ec || ov::com::RegisterServerModule(control.string()) != S_OK)
        return Fail("cannot register the submit control");
    // With BIN_DIR /opt/bin the value becomes "4.0;/opt/bin/faxext.so;ExchEntryPoint".
    const std::string registration = "4.0;" + (bin / "faxext.so").string() + ";ExchEntryPoint";
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, mailclient::kExtensionsKey, 0, nullptr, 0, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS ||
        RegSetValueExA(key, "Orvane Send FAX", 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(registration.c_str()),
                       static_cast<DWORD>(registration.size() + 1)) != ERROR_SUCCESS)
        return Fail("cannot enter the fax extension");
    RegCloseKey(key);
    // Only with --german: this writes Language=German into the [Options] section of ovclient.ini.
    if (german) WritePrivateProfileStringA("Options", "Language", "German", "ovclient.ini");
    ovmapi::ImportSummary summary;
    // Only the returned HRESULT decides success; summary is filled but not read here.
    if (ovmapi::ImportVCardText(kCards, "", summary) != S_OK)
        return Fail("cannot import the contacts");

    std::string error;
    auto client = mailclient::Client::LogOn(error);
    if (!client) return Fail(error);
    mailclient::FormTemplate form;
    if (!mailclient::ReadTemplateFile(bin / "submit.oft", form, error)) return Fail(error);
    if (auto problem = client->InstallTemplate(form)) return Fail(problem->text);
    // Only folders named exactly "Inbox" get the items. If none has that name, nothing is saved
    // and the program still reports the prefix as ready.
    for (const auto& folder : client->Folders()) {
        if (folder.name != "Inbox") continue;
        IMAPIFolder* inbox = OpenById(*client, folder.entryId);
        if (inbox == nullptr) return Fail("cannot open the Inbox");
        // Through &&, the second item is saved only after the first. Its subject is an HTML img
        // element whose onerror handler sets the document title, so a page that inserted subjects
        // as markup rather than text would change its title.
        bool saved = Save(inbox, "IPM.Document.Kestrin_Report", "Fax report",
                          "Fax to +44 20 7946 0001\r\n2 pages sent.", true) &&
                     Save(inbox, "IPM.Note", "<img src=x onerror=\"document.title='owned'\">",
                          "markup", false);
        IMAPIFolder* created = nullptr;
        if (saved && archive > 0) {
            // The folder is made only when both Inbox items were saved and archive is above 0; a
            // failed CreateFolder leaves saved false, so the loop saves nothing.
            saved = SUCCEEDED(inbox->CreateFolder(FOLDER_GENERIC, const_cast<char*>("Archive"),
                                                  nullptr, nullptr, 0, &created));
            for (long n = 0; saved && n < archive; ++n)
                saved = Save(created, "IPM.Note", "Archived fax " + std::to_string(n), "", false);
            if (created) created->Release();
        }
        inbox->Release();
        if (!saved) return Fail("cannot save the Inbox's items");
    }
    // The prefix path is printed last, so a caller sees this line only when every step succeeded.
    std::cout << "prefix ready: " << ov::Prefix().string() << "\n";
    return 0;
}
