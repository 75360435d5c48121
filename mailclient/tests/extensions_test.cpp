// The client-extension contract, proved with the test extension: contexts,
// menu insertion at GetMenuPos, enabling on selection change, help texts,
// toolbar button info, DoCommand routing and a form opened through
// GetNewMessageSite, unloading on S_FALSE, and libraries that are passed over
// with their reasons.
#include <gtest/gtest.h>

#include <algorithm>

#include "mailclient/client.h"
#include "mailclient/extensions.h"
#include "mailclient/registration.h"
#include "ovplatform/platform.h"
#include "ovplatform/ui.h"
#include "ovtest/temp_prefix.h"

namespace {

namespace fs = std::filesystem;

// Writes one REG_SZ value under the extension key in HKEY_LOCAL_MACHINE. The size counts the
// terminating NUL, which REG_SZ data includes. A valid value has the form "4.0;<library>;<entry>",
// the form the garbled entry's reason quotes.
void Register(const char* name, const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, mailclient::kExtensionsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>(data.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Reads the test extension's running log through its exported TestExtensionLog function; a missing
// export gives an empty string, which fails every find below. FreeLibrary balances this
// LoadLibrary, so the host's own load of the module stays in place.
std::string ExtensionLog(const fs::path& module) {
    HMODULE held = LoadLibraryA(module.c_str());
    auto log = reinterpret_cast<const char* (*)()>(GetProcAddress(held, "TestExtensionLog"));
    std::string text = log ? log() : "";
    FreeLibrary(held);
    return text;
}

// Returns the first top-level menu whose text matches exactly, mnemonic ampersand included, or
// null if there is none.
const mailclient::MenuView* MenuNamed(const std::vector<mailclient::MenuView>& menus, const char* text) {
    for (const auto& menu : menus)
        if (menu.text == text) return &menu;
    return nullptr;
}

// Flattens a menu to its item texts, with "-" for each separator, so a whole menu can be compared
// in one EXPECT_EQ.
std::vector<std::string> Texts(const mailclient::MenuView& menu) {
    std::vector<std::string> texts;
    for (const auto& item : menu.items) texts.push_back(item.separator ? "-" : item.text);
    return texts;
}

class ExtensionTest : public ovtest::PrefixTest {
protected:
    void SetUp() override {
        // The module sits in a directory whose name has a blank, so the registered path must be
        // split only at its semicolons.
        module_ = prefix_.path() / "extension dir" / "test_extension.so";
        fs::create_directories(module_.parent_path());
        fs::copy_file(ovtest::BinaryDirectory() / "test_extension.so", module_);
        // One good registration and four that must be passed over: a library that does not exist,
        // an entry point the library lacks, an entry point that returns no extension, and text
        // that is not in the three-field form.
        Register("Test", "4.0;" + module_.string() + ";ExchEntryPoint");
        Register("Missing", "4.0;" + (prefix_.path() / "gone.so").string() + ";ExchEntryPoint");
        Register("No Entry", "4.0;" + module_.string() + ";NoSuchEntry");
        Register("Null", "4.0;" + module_.string() + ";NullEntry");
        Register("Garbled", "not a registration");
        // The scripted presenter records message boxes instead of showing them, and clearing it
        // keeps boxes from earlier tests out of ShownMessageBoxes.
        ov::SetMessageBoxPresenter(ov::MakeScriptedPresenter());
        ov::ClearShownMessageBoxes();
        std::string error;
        client_ = mailclient::Client::LogOn(error);
        ASSERT_TRUE(client_) << error;
        // Two saved drafts to select.
        for (const char* subject : {"first", "second"}) {
            ASSERT_FALSE(client_->Compose("IPM.Note"));
            int form = client_->OpenForms().back().id;
            ASSERT_FALSE(client_->SetFormField(form, "subject", subject));
            ASSERT_FALSE(client_->FormCommand(form, "save"));
            ASSERT_FALSE(client_->FormCommand(form, "close"));
        }
        // The folder is opened before the extensions start, so the selection tests can pick from
        // its two drafts.
        ASSERT_FALSE(client_->OpenFolder("Drafts"));
        client_->StartExtensions();
        host_ = client_->Extensions();
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override {
        // The client is released first, so anything shown while it and its extensions shut down
        // still reaches the scripted presenter.
        client_.reset();
        ov::SetMessageBoxPresenter(nullptr);
    }

    fs::path module_;
    std::unique_ptr<mailclient::Client> client_;
    mailclient::ExtensionHost* host_ = nullptr;
};

TEST_F(ExtensionTest, LoadsWhatLoadsAndSaysWhyTheOthersWerePassedOver) {
    struct Expected {
        const char* name;
        bool installed;
        const char* reason;
    } expected[] = {
        {"Test", true, ""},
        {"Missing", false, "is missing"},
        {"No Entry", false, "no entry point NoSuchEntry"},
        {"Null", false, "returned no extension"},
        {"Garbled", false, "4.0;<library>;<entry>"},
    };
    // Every registered name appears in Loads, installed or not, each for the viewer context, with
    // a reason that contains the expected fragment. The empty fragment expected for the loaded
    // extension always matches.
    const auto& loads = host_->Loads();
    for (const Expected& e : expected) {
        auto found = std::find_if(loads.begin(), loads.end(), [&](const auto& l) { return l.name == e.name; });
        ASSERT_NE(found, loads.end()) << e.name;
        EXPECT_EQ(found->installed, e.installed) << e.name;
        EXPECT_EQ(found->context, EECONTEXT_VIEWER) << e.name;
        EXPECT_NE(found->reason.find(e.reason), std::string::npos) << e.name << ": " << found->reason;
    }
    std::string log = ExtensionLog(module_);
    // The extension logs its own install and reset calls, and the test looks only for those
    // entries as text.
    EXPECT_NE(log.find("install 2 01000003 000D0B5C"), std::string::npos) << log;
    EXPECT_NE(log.find("reset 1"), std::string::npos) << log;
}

TEST_F(ExtensionTest, ItemsGoWhereTheHostSaysAndFollowTheSelection) {
    auto menus = host_->Menus();
    const auto* compose = MenuNamed(menus, "&Compose");
    ASSERT_NE(compose, nullptr);
    // The extension puts "Test Top" before the host's first item and "Test &Item" after New
    // Message, the positions the host offers through GetMenuPos.
    EXPECT_EQ(Texts(*compose), (std::vector<std::string>{"Test Top", "New &Message", "Test &Item", "-",
                                                         "&Reply to Sender", "Reply to &All", "&Forward"}));
    const auto& top = compose->items[0];
    const auto& item = compose->items[2];
    EXPECT_GE(item.command, mailclient::kFirstExtensionCommand);
    // Top is greyed with nothing selected while the item stays enabled; the status and tooltip
    // texts come from the extension's help answers.
    EXPECT_FALSE(top.enabled);  // nothing selected
    EXPECT_TRUE(item.enabled);
    EXPECT_EQ(item.status, "Compose a test item");
    EXPECT_EQ(item.tooltip, "Test");

    auto buttons = host_->Buttons();
    ASSERT_FALSE(buttons.empty());
    // The host's own button comes first and the extension's comes last with the item's command;
    // its image is index 0 of a toolbar bitmap holding one 16 × 16 image.
    EXPECT_EQ(buttons.front().command, EECMDID_ComposeNewMessage);
    EXPECT_EQ(buttons.back().command, item.command);
    EXPECT_EQ(buttons.back().image, 0);
    EXPECT_EQ(buttons.back().description, "Compose - Test Item");
    auto images = ov::ToolbarImages(host_->Toolbar());
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].width, 16);
    EXPECT_EQ(images[0].height, 16);

    auto page = client_->Items(0, 10);
    ASSERT_EQ(page.items.size(), 2u);
    // Selecting one draft enables Top and is reported to the extension with the count and message
    // class. Selecting two greys Top again, and the button follows.
    ASSERT_FALSE(client_->Select({page.items[0].entryId}));
    EXPECT_TRUE(MenuNamed(host_->Menus(), "&Compose")->items[0].enabled);
    EXPECT_NE(ExtensionLog(module_).find("selection 1 type 5 IPM.Note"), std::string::npos) << ExtensionLog(module_);
    ASSERT_FALSE(client_->Select({page.items[0].entryId, page.items[1].entryId}));
    EXPECT_FALSE(MenuNamed(host_->Menus(), "&Compose")->items[0].enabled);
    EXPECT_FALSE(host_->Buttons().back().enabled);
    // Invoking a greyed item by its text is refused, with a reason that says so.
    auto greyed = host_->Invoke("Test Top");
    ASSERT_TRUE(greyed);
    EXPECT_NE(greyed->text.find("greyed"), std::string::npos);
}

TEST_F(ExtensionTest, CommandsHelpAndFormsReachTheRightSide) {
    // For its own item the extension answers help by showing one message box. For a host item no
    // extension answers and Help returns an error, as Invoke does for an unknown path.
    ASSERT_FALSE(host_->Help("Compose/Test Item"));
    auto boxes = ov::ShownMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "The test extension has no further help.");
    EXPECT_TRUE(host_->Help("New Message"));  // the host's own: no extension answers
    EXPECT_TRUE(host_->Invoke("Compose/No Such Item"));

    // The extension's command: a new message through GetNewMessageSite in its
    // form, whose note window (context 6) the extension declines.
    ASSERT_FALSE(host_->Invoke("Test Item"));
    // The log shows the compose result, and the note window's context 6 being installed and then
    // released after the extension declined it.
    std::string log = ExtensionLog(module_);
    EXPECT_NE(log.find("composed 00000000"), std::string::npos) << log;
    EXPECT_NE(log.find("install 6"), std::string::npos) << log;
    EXPECT_NE(log.find("released 6"), std::string::npos) << log;
    auto forms = client_->OpenForms();
    ASSERT_EQ(forms.size(), 1u);
    EXPECT_EQ(forms[0].item.messageClass, "IPM.Note.Test");
    // The decline is recorded in Loads as a separate, uninstalled entry for the send-note context,
    // with "declined" in its reason.
    const auto& loads = host_->Loads();
    EXPECT_TRUE(std::any_of(loads.begin(), loads.end(), [](const auto& l) {
        return l.name == "Test" && l.context == EECONTEXT_SENDNOTEMESSAGE && !l.installed &&
               l.reason.find("declined") != std::string::npos;
    }));
    // Closing this form leaves none open, so the count after New Message checks only the host's
    // own compose.
    ASSERT_FALSE(client_->FormCommand(forms[0].id, "close"));

    // The host's command: New Message composes through the client.
    ASSERT_FALSE(host_->Invoke("Compose/New Message"));
    ASSERT_EQ(client_->OpenForms().size(), 1u);
    ASSERT_FALSE(client_->FormCommand(client_->OpenForms()[0].id, "close"));

    // Opening an item: a read-note window (context 7) where the extension
    // adds its item and button but no top item.
    auto page = client_->Items(0, 1);
    // FileOpen is invoked by its command number as text; it opens the selected draft in a
    // read-note form whose own menus Menus(id) returns.
    ASSERT_FALSE(client_->Select({page.items[0].entryId}));
    ASSERT_FALSE(host_->Invoke(std::to_string(EECMDID_FileOpen)));
    forms = client_->OpenForms();
    ASSERT_EQ(forms.size(), 1u);
    auto noteMenus = host_->Menus(forms[0].id);
    const auto* compose = MenuNamed(noteMenus, "&Compose");
    ASSERT_NE(compose, nullptr);
    // In the note window the Compose menu starts with New Message, so no top item was added there,
    // and the extension's item follows it.
    EXPECT_EQ(Texts(*compose)[0], "New &Message");
    EXPECT_EQ(Texts(*compose)[1], "Test &Item");
    EXPECT_NE(ExtensionLog(module_).find("install 7"), std::string::npos);
    // File/Close in the note window closes its form, and Window returns null once that window has
    // gone.
    ASSERT_FALSE(host_->Invoke("File/Close", forms[0].id));
    EXPECT_TRUE(client_->OpenForms().empty());
    EXPECT_EQ(host_->Window(forms[0].id), nullptr);  // the note window went with its form
}

}  // namespace
