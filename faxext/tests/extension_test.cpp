// The extension in its host: the version gate, where its commands and button
// go, help texts, button information, enabling on the selection, and its
// entry in the mail client's extension list.
#include <gtest/gtest.h>

#include <cstring>

#include "faxext/faxext.h"
#include "fixture.h"
#include "internal.h"
#include "ovmapi/mapitags.h"
#include "ovtest/shell.h"

namespace faxtest {
namespace {

// Compared character for character with the box text in the version-gate table, so spacing and
// punctuation must match the extension's own string exactly.
constexpr const char* kUnsupported =
    "You are loading Orvane Send FAX into a version of Exchange that it cannot support.  The extension will "
    "unload..";
// Expected on every failed version query in the viewer: the last two E_FAIL viewer rows both
// expect it, unlike the once-only unsupported warning.
constexpr const char* kNoElementaryInfo =
    "The extension failed to obtain some elementary information from Exchange.";

// Reads the label at a zero-based position and converts it from ANSI to UTF-8, so expectations can
// be UTF-8 literals such as the German umlauts. The zeroed buffer gives an empty string when
// nothing is read, and labels longer than 79 characters are cut.
std::string MenuText(HMENU menu, int position) {
    char text[80] = {};
    GetMenuStringA(menu, static_cast<UINT>(position), text, sizeof text, MF_BYPOSITION);
    return ov::AnsiToUtf8(text);
}

// Two entry-point calls must give two distinct objects. On one object the commands, user-events
// and IUnknown faces must all be obtainable and share a single reference count.
TEST_F(ExtensionTest, EntryPointGivesANewObjectWhoseFacesShareOneCount) {
    LPEXCHEXT first = NewExtension();
    LPEXCHEXT second = NewExtension();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    void* commands = nullptr;
    void* events = nullptr;
    void* unknown = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IExchExtCommands, &commands), S_OK);
    ASSERT_EQ(first->QueryInterface(IID_IExchExtUserEvents, &events), S_OK);
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, &unknown), S_OK);
    // IUnknown must come back as the very pointer the entry point returned, since COM identity
    // comparisons rely on that.
    EXPECT_EQ(unknown, static_cast<void*>(first));
    // 1 + three references taken above: the next AddRef gives 5 on any face.
    EXPECT_EQ(static_cast<IExchExtCommands*>(commands)->AddRef(), 5u);
    // Releasing through the events face drops the same counter to 4, which is only possible if
    // every face shares one reference count.
    EXPECT_EQ(static_cast<IExchExtUserEvents*>(events)->Release(), 4u);
    // These two releases plus the one through first bring the count from 4 to 1. That leaves
    // exactly the reference the fixture took, which TearDown releases.
    static_cast<IExchExtCommands*>(commands)->Release();
    static_cast<IExchExtCommands*>(commands)->Release();
    first->Release();
    // Seeded with a non-null value so the test can see QueryInterface clear the out pointer when
    // it answers E_NOINTERFACE.
    void* nothing = reinterpret_cast<void*>(1);
    EXPECT_EQ(first->QueryInterface(IID_IExchExtCallback, &nothing), E_NOINTERFACE);
    EXPECT_EQ(nothing, nullptr);
}

TEST_F(ExtensionTest, VersionGateAcceptsTheProductAndBuildAndWarnsOncePerProcess) {
    // One Install call on a fresh extension: what the host reports, what Install must return, and
    // the single box expected, if any.
    struct Step {
        const char* productVer;  // null: not configured
        ULONG context;
        ULONG presented;
        ULONG build;
        // What the host's version query itself returns; with E_FAIL the reported numbers are not
        // usable.
        HRESULT versionResult;
        HRESULT expected;
        const char* box;  // the box this step shows, if any
    } steps[] = {
        {nullptr, EECONTEXT_VIEWER, 0x01000002, 0x000D0C10, S_OK, S_OK, nullptr},
        {nullptr, EECONTEXT_READNOTEMESSAGE, 0x01FFFFFF, 0x000DFFFF, S_OK, S_OK, nullptr},
        {nullptr, EECONTEXT_SENDNOTEMESSAGE, 0x01000002, 0x000D0C10, S_OK, S_FALSE, nullptr},
        {nullptr, EECONTEXT_SESSION, 0x01000002, 0x000D0C10, E_FAIL, S_FALSE, nullptr},  // no question asked
        {nullptr, EECONTEXT_VIEWER, 0x01000002, 0x000E0000, S_OK, S_FALSE, kUnsupported},
        {nullptr, EECONTEXT_READPOSTMESSAGE, 0x01000002, 0x000E0000, S_OK, S_FALSE, nullptr},  // once only
        {nullptr, EECONTEXT_VIEWER, 0x01000002, 0x000D0C10, E_FAIL, S_FALSE, kNoElementaryInfo},
        {nullptr, EECONTEXT_VIEWER, 0x01000002, 0x000D0C10, E_FAIL, S_FALSE, kNoElementaryInfo},  // every time
        {"33554432", EECONTEXT_VIEWER, 0x02000001, 0x000D0000, S_OK, S_OK, nullptr},
        {"33554432", EECONTEXT_VIEWER, 0x01000001, 0x000D0000, S_OK, S_FALSE, nullptr},
    };
    // The step index feeds SCOPED_TRACE so a failure names the table row.
    int step = 0;
    // All steps run in one process and in table order. Step 4's unsupported warning is what keeps
    // step 5 silent, so reordering rows changes which boxes are expected.
    for (const auto& s : steps) {
        SCOPED_TRACE(step++);
        // A null string deletes the key under the Win32 private-profile API, so the unconfigured
        // rows really have no ProductVer set.
        WritePrivateProfileStringA("Exchange Settings", "ProductVer", s.productVer, "ovprog.ini");
        // Cleared each step so a box left from the previous step is not counted against this one.
        ov::ClearShownMessageBoxes();
        LPEXCHEXT extension = NewExtension();
        // Set after NewExtension because NewExtension creates host_ on its first call; writing
        // these fields earlier would dereference a null host in step 0.
        host_->presentedVersion = s.presented;
        host_->buildVersion = s.build;
        host_->versionResult = s.versionResult;
        EXPECT_EQ(Install(extension, s.context), s.expected);
        const auto boxes = ov::ShownMessageBoxes();
        if (s.box == nullptr) {
            EXPECT_TRUE(boxes.empty());
        } else {
            // ASSERT rather than EXPECT, so boxes[0] is never read from an empty list.
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, s.box);
            EXPECT_EQ(boxes[0].caption, "Send FAX");
            EXPECT_EQ(boxes[0].style, MB_OK | MB_ICONEXCLAMATION | MB_TASKMODAL | MB_SETFOREGROUND);
            // The version-gate box is owned by the desktop, unlike the Help box later on, which is
            // owned by the host window.
            EXPECT_EQ(boxes[0].owner, GetDesktopWindow());
        }
    }
}

TEST_F(ExtensionTest, ViewerGetsThreeCommandsAndTheButtonOnTheLastStandardToolbar) {
    // The fax form must be installed, or New FAX is left out; the read-note test shows that case.
    ASSERT_EQ(ovmapi::InstallForm("IPM.Note.OVFAX.SUBMIT", "Send FAX"), S_OK);
    LoadLibrary();
    NewExtension();
    host_->AddToolbar(2, 0);                            // not a standard toolbar
    HWND last = host_->AddToolbar(EETBID_STANDARD, 7);  // the last standard one
    // The extension takes one id per command from the base and advances it, so three commands move
    // 1000 to 1003. The ids assigned are 1000 for New FAX, 1001 for the contact command and 1002
    // for the report command.
    auto installed = InstallIn(EECONTEXT_VIEWER, 1000);
    ASSERT_EQ(installed.installResult, S_OK);
    EXPECT_EQ(installed.commandsResult, S_OK);
    EXPECT_EQ(installed.base, 1003u);

    // New FAX at the position the host reported (after New Message), New FAX
    // To Contact at the top of that menu, Open FAX Report after Open.
    struct Item {
        HMENU menu;
        int position;
        UINT id;
        const char* text;
    } expected[] = {
        {host_->composeMenu, 0, 1001, "New FAX To Contact"},
        {host_->composeMenu, 1, EECMDID_ComposeNewMessage, "New &Message"},
        {host_->composeMenu, 2, 1000, "New FA&X"},
        {host_->fileMenu, 0, EECMDID_FileOpen, "&Open"},
        {host_->fileMenu, 1, 1002, "Open FAX Report"},
    };
    // Both the command id and the label are checked at each position, so an item landing at the
    // wrong place fails twice.
    for (const auto& item : expected) {
        EXPECT_EQ(GetMenuItemID(item.menu, item.position), item.id) << item.text;
        EXPECT_EQ(MenuText(item.menu, item.position), item.text);
    }
    // The menu bar is redrawn once in total for all three insertions, not once per item.
    EXPECT_EQ(ov::DescribeWindow(host_->window)->menuBarDraws, 1);

    EXPECT_EQ(host_->toolbars[2].itbbBase, 8u);  // the button took index 7
    EXPECT_EQ(host_->toolbars[0].itbbBase, 3u);
    // Exactly one 16×16 image goes into the last standard toolbar's image list. The button's
    // iBitmap of 0 below refers to it, and the other toolbar receives none.
    const auto images = ov::ToolbarImages(last);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, 16);
    EXPECT_EQ(images[0].height, 16);
    EXPECT_TRUE(ov::ToolbarImages(host_->toolbars[0].hwnd).empty());

    TBBUTTON button{};
    char description[80] = {};
    // Button info is given only for the index the extension recorded, which is 7, so index 6 gets
    // S_FALSE.
    EXPECT_EQ(installed.commands->QueryButtonInfo(EETBID_STANDARD, 6, &button, description, sizeof description, 0),
              S_FALSE);
    // The toolbar id is not consulted: id 99 with index 7 still answers S_OK, so only the index
    // selects the button.
    ASSERT_EQ(installed.commands->QueryButtonInfo(99, 7, &button, description, sizeof description, 0), S_OK);
    EXPECT_EQ(button.iBitmap, 0);
    EXPECT_EQ(button.idCommand, 1000);
    EXPECT_EQ(button.fsState, TBSTATE_ENABLED);
    EXPECT_EQ(button.fsStyle, TBSTYLE_BUTTON);
    EXPECT_EQ(button.dwData, 0u);
    // iString -1 means the button has no text label; its description goes into the separate buffer
    // instead.
    EXPECT_EQ(button.iString, -1);
    EXPECT_STREQ(description, "Compose - New FAX");
    // Reset is accepted only for the standard toolbar id; any other id, here 2, gets S_FALSE.
    EXPECT_EQ(installed.commands->ResetToolbar(EETBID_STANDARD, 0), S_OK);
    EXPECT_EQ(installed.commands->ResetToolbar(2, 0), S_FALSE);
}

TEST_F(ExtensionTest, ReadNoteWindowGetsNewFaxOnlyAndWithoutAFormNothingOfIt) {
    // A form of this other class also lets the read-note window receive New FAX.
    ASSERT_EQ(ovmapi::InstallForm("IPM.Note.OrvaneNote", "Older fax form"), S_OK);
    auto note = InstallIn(EECONTEXT_READNOTEMESSAGE, 500);
    EXPECT_EQ(note.commandsResult, S_OK);
    // Only one command goes into a read-note window, so the base advances from 500 to 501.
    EXPECT_EQ(note.base, 501u);
    EXPECT_EQ(GetMenuItemCount(host_->composeMenu), 3);
    EXPECT_EQ(GetMenuItemCount(host_->fileMenu), 3);
    // New FAX takes position 1, after the host's first compose item, and the contact command is
    // not added here.
    EXPECT_EQ(GetMenuItemID(host_->composeMenu, 1), 500u);

    // No fax form: New FAX stays out; in a note window nothing is added.
    ASSERT_EQ(ovmapi::RemoveForm("IPM.Note.OrvaneNote"), S_OK);
    // A fresh host so the menus come back as the host creates them before the second install.
    host_ = std::make_unique<TestHost>(session_.get(), store_.get(), folder_.get());
    auto bare = InstallIn(EECONTEXT_READNOTEMESSAGE, 500);
    // S_FALSE with the base left at 500 means no command was installed at all.
    EXPECT_EQ(bare.commandsResult, S_FALSE);
    EXPECT_EQ(bare.base, 500u);
    // In the viewer the other two still go in; no session means no New FAX.
    host_->sessionResult = MAPI_E_LOGON_FAILED;
    auto viewer = InstallIn(EECONTEXT_VIEWER, 600);
    EXPECT_EQ(viewer.commandsResult, S_OK);
    EXPECT_EQ(viewer.base, 602u);
    EXPECT_EQ(GetMenuItemID(host_->composeMenu, 0), 600u);
    EXPECT_TRUE(ov::ShownMessageBoxes().empty());
}

// Expected localized texts, as UTF-8, for one language setting.
struct LanguageCase {
    const char* language;
    const char* newFaxStatus;
    const char* contactTooltip;
    const char* reportStatus;
    const char* reportMenu;
    const char* help;
};

// The language is read once, when the library loads, so each language is a
// test of its own (each test runs in its own process).
class ExtensionLanguageTest : public ExtensionTest {
protected:
    // Loads the library with the given language, installs into the viewer, then checks the status
    // and tooltip texts, the report menu label, the edge cases of QueryHelpText and the Help box
    // against the case.
    void Check(const LanguageCase& c) {
        ASSERT_EQ(ovmapi::InstallForm("IPM.Note.OVFAX.SUBMIT", "Send FAX"), S_OK);
        // This must come before InstallIn; otherwise NewExtension would load the library without
        // the language being written.
        LoadLibrary(c.language);
        auto installed = InstallIn(EECONTEXT_VIEWER, 1000);
        ASSERT_EQ(installed.commandsResult, S_OK);
        char text[256] = {};
        ASSERT_EQ(installed.commands->QueryHelpText(1000, EECQHT_STATUS, text, sizeof text), S_OK);
        EXPECT_EQ(ov::AnsiToUtf8(text), c.newFaxStatus);
        ASSERT_EQ(installed.commands->QueryHelpText(1001, EECQHT_TOOLTIP, text, sizeof text), S_OK);
        EXPECT_EQ(ov::AnsiToUtf8(text), c.contactTooltip);
        ASSERT_EQ(installed.commands->QueryHelpText(1002, EECQHT_STATUS, text, sizeof text), S_OK);
        EXPECT_EQ(ov::AnsiToUtf8(text), c.reportStatus);
        EXPECT_EQ(MenuText(host_->fileMenu, 1), c.reportMenu);
        // Kind 3 answers S_OK and leaves the buffer alone; an unknown id S_FALSE.
        std::strcpy(text, "untouched");
        EXPECT_EQ(installed.commands->QueryHelpText(1000, 3, text, sizeof text), S_OK);
        EXPECT_STREQ(text, "untouched");
        EXPECT_EQ(installed.commands->QueryHelpText(4242, EECQHT_STATUS, text, sizeof text), S_FALSE);
        // A small buffer gets the start of the text.
        char small[5] = {};
        ASSERT_EQ(installed.commands->QueryHelpText(1001, EECQHT_TOOLTIP, small, sizeof small), S_OK);
        // Five bytes hold four characters plus the terminator, so only the first four characters
        // of the tooltip are expected.
        EXPECT_EQ(std::string(small), std::string(c.contactTooltip).substr(0, 4));

        // An unknown id gets S_FALSE and shows no box, which is why exactly one box is expected
        // after the known id.
        EXPECT_EQ(installed.commands->Help(host_.get(), 4242), S_FALSE);
        EXPECT_EQ(installed.commands->Help(host_.get(), 1002), S_OK);
        const auto boxes = ov::ShownMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(ov::AnsiToUtf8(boxes[0].text), c.help);
        // The Help box is owned by the host window, whereas the version-gate boxes are owned by
        // the desktop.
        EXPECT_EQ(boxes[0].owner, host_->window);
        EXPECT_EQ(boxes[0].caption, "Send FAX");  // string 20 is the same in every language
    }
};

// Mixed letter case still selects German. The umlauts are compared after ANSI-to-UTF-8 conversion.
TEST_F(ExtensionLanguageTest, GermanInAnyLetterCase) {
    Check({"gErMaN", "Neues FAX senden", "FAX senden", "Orvane FAX-Bericht öffnen.", "FAX-Bericht öffnen",
           "Die Orvane Send FAX-Erweiterung enthält keine weiterführende Hilfe."});
}

// French has no texts of its own, so it falls back to the English ones.
TEST_F(ExtensionLanguageTest, FrenchGivesTheEnglishTexts) {
    Check({"French", "Send a new FAX", "Send FAX", "Open Orvane FAX report.", "Open FAX Report",
           "The Orvane Send FAX extension has no further help available."});
}

TEST_F(ExtensionLanguageTest, AnyOtherNameGivesEnglish) {
    Check({"Klingon", "Send a new FAX", "Send FAX", "Open Orvane FAX report.", "Open FAX Report",
           "The Orvane Send FAX extension has no further help available."});
}

TEST_F(ExtensionTest, SelectionEnablesTheContactAndReportCommands) {
    ASSERT_EQ(ovmapi::InstallForm("IPM.Note.OVFAX.SUBMIT", "Send FAX"), S_OK);
    auto installed = InstallIn(EECONTEXT_VIEWER, 1000);
    ASSERT_EQ(installed.commandsResult, S_OK);
    // The host shows the button the extension described, greyed for now.
    TBBUTTON button{};
    char description[80] = {};
    ASSERT_EQ(installed.commands->QueryButtonInfo(EETBID_STANDARD, 3, &button, description, sizeof description, 0),
              S_OK);
    // The state is cleared so the button starts disabled; the loop then proves the extension
    // itself enables New FAX on the toolbar.
    button.fsState = 0;
    HWND toolbar = host_->toolbars[0].hwnd;
    // A count of 1 adds the single button described above; a zero return means the add failed.
    ASSERT_TRUE(SendMessageA(toolbar, TB_ADDBUTTONSA, 1, reinterpret_cast<LPARAM>(&button)));

    // One contact carries a fax address group in slot kFax1. The special, class-only contact and
    // the other saved items carry no address data.
    const auto contact = SaveContact("IPM.Contact", {{kFax1, {"Anna Berg", "FAX", "+49 30 5555", {1, 2, 3}}}});
    const auto special = SaveContact("ipm.contact.Special", {});
    const auto notContact = SaveContact("IPM.Contactless", {});
    const auto report = SaveReport("IPM.Document.Kestrin_Report", "Sent to +49 30 5555: OK");
    const auto plainDocument = SaveReport("ipm.document", "text");
    const auto wrongStatus = SaveReport("IPM.Document.Kestrin_Report", "text", 5);
    const auto negativePages = SaveReport("IPM.Document.Kestrin_Report", "text", 6, -1);
    const auto note = SaveSimpleMessage(folder_.get(), "hello");

    // The rules shown by the cases are these. Contact needs the class IPM.Contact, or a class
    // beginning IPM.Contact. in any case. Report needs the report class or a plain document with a
    // matching status and a non-negative count. Both need exactly one item that opens.
    struct Case {
        const char* what;
        std::vector<std::vector<BYTE>> selection;
        bool contactEnabled;
        bool reportEnabled;
    } cases[] = {
        {"a contact", {contact}, true, false},
        {"any class behind IPM.Contact.", {special}, true, false},
        {"a class that only starts like a contact's", {notContact}, false, false},
        {"a fax report", {report}, false, true},
        {"a document", {plainDocument}, false, true},
        {"a report of another status", {wrongStatus}, false, false},
        {"a report with a negative count", {negativePages}, false, false},
        {"a note", {note}, false, false},
        {"two items", {contact, report}, false, false},
        {"nothing", {}, false, false},
        {"an entry id that opens nothing", {{0x01, 0x02}}, false, false},
    };
    // OnSelectionChange evaluates the selection and InitMenu applies it, so the states are read
    // only after both calls.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Select(c.selection);
        installed.events->OnSelectionChange(host_.get());
        installed.commands->InitMenu(host_.get());
        // GetMenuState with MF_BYCOMMAND searches the submenus too, so ids placed in the compose
        // and file menus are found through the menu bar.
        EXPECT_EQ(GetMenuState(host_->menuBar, 1001, MF_BYCOMMAND), c.contactEnabled ? MF_ENABLED : MF_GRAYED);
        EXPECT_EQ(GetMenuState(host_->menuBar, 1002, MF_BYCOMMAND), c.reportEnabled ? MF_ENABLED : MF_GRAYED);
        EXPECT_EQ(GetMenuState(host_->menuBar, 1000, MF_BYCOMMAND), MF_ENABLED);
        EXPECT_NE(SendMessageA(toolbar, TB_ISBUTTONENABLED, 1000, 0), 0);  // New FAX is always enabled
    }
    // Outside the viewer the selection is not looked at.
    host_->selection.clear();
    // An object change with an empty selection must not fail. DoCommand on an id the extension
    // never added answers S_FALSE, meaning not handled.
    installed.events->OnObjectChange(host_.get());
    EXPECT_EQ(installed.commands->DoCommand(host_.get(), 4242), S_FALSE);
}

TEST_F(ExtensionTest, RegistrationEntersTheLibraryInTheExtensionList) {
    const std::string path = "/opt/orvane mail/lib/faxext.so";  // blanks are kept
    // The written value has the form version;library path;entry point, with the path stored
    // exactly as given.
    ASSERT_EQ(faxext::RegisterExtension(path), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Mail Client\\Extensions", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char data[512] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExA(key, "Orvane Send FAX", nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_STREQ(data, "4.0;/opt/orvane mail/lib/faxext.so;ExchEntryPoint");

    // The library registers itself under its own path.
    LoadLibrary();
    using Register = HRESULT (*)();
    // These exports write and remove the same value, using the module's own path in place of a
    // given one.
    auto registerServer = reinterpret_cast<Register>(GetProcAddress(module_, "DllRegisterServer"));
    auto unregisterServer = reinterpret_cast<Register>(GetProcAddress(module_, "DllUnregisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), S_OK);
    size = sizeof data;
    ASSERT_EQ(RegQueryValueExA(key, "Orvane Send FAX", nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(data), "4.0;" + (ovtest::BinaryDirectory() / "faxext.so").string() + ";ExchEntryPoint");
    // Unregistering removes the value, so the following query reports ERROR_FILE_NOT_FOUND.
    ASSERT_EQ(unregisterServer(), S_OK);
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key, "Orvane Send FAX", nullptr, &type, reinterpret_cast<BYTE*>(data), &size),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(faxext::UnregisterExtension(), ERROR_SUCCESS);  // already gone
    RegCloseKey(key);
}

TEST_F(ExtensionTest, RegisterProgramChecksTheLibraryAndWritesOrRemovesTheEntry) {
    // Quoted because the build directory may contain blanks.
    const std::string program = ovtest::ShellQuote((ovtest::BinaryDirectory() / "faxext-register").string());
    // Returns the registered value, or an empty string when the key or the value is missing. That
    // way "no entry" compares equal to an empty expectation.
    auto entry = []() -> std::string {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, faxext::kExtensionsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
        char data[1024] = {};
        DWORD size = sizeof data;
        const LONG status = RegQueryValueExA(key, faxext::kExtensionValueName, nullptr, nullptr,
                                             reinterpret_cast<BYTE*>(data), &size);
        RegCloseKey(key);
        return status == ERROR_SUCCESS ? data : "";
    };
    struct Case {
        std::string arguments;
        int exitCode;
        std::string entryAfter;
    } cases[] = {
        {"--library /nonexistent/faxext.so", 1, ""},
        {"--library " + ovtest::ShellQuote((ovtest::BinaryDirectory() / "platform_test_module.so").string()), 1, ""},
        {"--bogus", 2, ""},
        {"", 0, "4.0;" + (ovtest::BinaryDirectory() / "faxext.so").string() + ";ExchEntryPoint"},
        {"--unregister", 0, ""},
        {"--unregister", 0, ""},
    };
    // The cases run in order against shared registry state. The failing cases leave no entry, the
    // argument-less run registers the faxext.so that sits next to the program, and unregistering
    // twice still exits 0.
    for (const auto& c : cases) {
        // 2>&1 folds stderr into the output so a failure message shows up in the assertion.
        const auto result = ovtest::Shell(program + " " + c.arguments + " 2>&1");
        EXPECT_EQ(result.exitCode, c.exitCode) << c.arguments << ": " << result.output;
        EXPECT_EQ(entry(), c.entryAfter) << c.arguments;
    }
    const auto help = ovtest::Shell(program + " --help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.output.find("usage: faxext-register"), std::string::npos);
}

}  // namespace
}  // namespace faxtest
